// Whole downloads against servers that misbehave in ways that used to end with wrong bytes under
// the installer's name: the file changing between runs, wrong Content-Range, an error page
// served with 200, a redirect to plain http; and two jobs on one file, a file already there.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "downloader/engine.hpp"
#include "downloader/parts/resume_state.hpp"
#include "engine_fixture.hpp"

namespace velmora::enginetest {
namespace {

class IntegrityTest : public EngineTest {
protected:
    // An earlier run of `name` that stopped with the first `kept` bytes of each chunk of `old`
    // on disk, under a record naming the server's validator of that time.
    void earlier_run(const std::string& name, const std::string& old, std::size_t kept, const std::string& validator) {
        write_file(dir / (name + ".download_info"), resume_record_text({name, old.size(), validator}));
        const auto plan = plan_chunks(old.size(), true);
        for (std::size_t i = 0; i < plan.size(); ++i) {
            write_file(dir / (name + ".part" + std::to_string(i)), old.substr(plan[i].start, kept));
        }
    }
    static std::string message_of(const ProgressSnapshot& s) { return s.message.value_or(""); }
};

// The server's file is replaced between two runs. Row by row: the new version announced with a
// new ETag on the probe, or only noticed through If-Range (a stale HEAD); with and without a
// digest. The result is always the new file, never old bytes followed by new ones.
TEST_F(IntegrityTest, FileChangedOnTheServerBetweenRunsStartsOver) {
    const std::string old_file = random_bytes(100000, 1);
    const std::string new_file = random_bytes(100000, 2);
    struct Case {
        const char* name;
        bool stale_head;  // HEAD still names the old version
        bool digest;
    };
    const Case cases[] = {{"new-etag", false, true},
                          {"new-etag-nodigest", false, false},
                          {"if-range", true, true},
                          {"if-range-nodigest", true, false}};
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) + ".bin";
        const std::string path = "/" + name;
        auto heads = std::make_shared<std::atomic<int>>(0);
        server.set_handler(path, [&new_file, c, heads](const test_support::RecordedRequest& q) {
            const bool old_head = q.method == "HEAD" && c.stale_head && heads->fetch_add(1) == 0;
            const std::string etag = old_head ? "\"v1\"" : "\"v2\"";
            auto if_range = q.header("If-Range");
            test_support::RecordedRequest asked = q;
            if (if_range && *if_range != "\"v2\"") {
                // If-Range that no longer matches: the whole current file, as a server does.
                asked.headers.erase(std::remove_if(asked.headers.begin(), asked.headers.end(),
                                                   [](const auto& h) { return h.first == "Range"; }),
                                    asked.headers.end());
            }
            auto resp = test_support::file_response(asked, new_file, {});
            resp.headers.emplace_back("ETag", etag);
            return resp;
        });
        earlier_run(name, old_file, 7000, "\"v1\"");
        auto r =
            start(record(name, 0, c.digest ? std::optional(sha512_hex(new_file)) : std::nullopt), server.url(path));
        ASSERT_TRUE(r->wait_final()) << c.name;
        EXPECT_EQ(r->job->snapshot().status, Tag::Done) << c.name << ": " << message_of(r->job->snapshot());
        EXPECT_TRUE(read_file(dir / name) == new_file) << c.name;
        if (c.stale_head) {
            EXPECT_EQ(
                retry_messages(*r),
                std::vector<std::string>{"Network error: the file on the server has changed since the download began"})
                << c.name;
        }
        fs::remove(dir / name);
    }
    EXPECT_TRUE(files_in_dir().empty());
}

// Answers to range requests that are not the bytes asked for: nothing of them is written, the
// attempt is retried with a clear message, and the file ends exact (no digest to catch it).
TEST_F(IntegrityTest, AnswersThatAreNotTheAskedBytesAreNeverWritten) {
    const std::string content = random_bytes(100000, 4);  // chunks of 20000
    const std::string page = "<html><body>Service temporarily unavailable</body></html>";
    struct Case {
        const char* name;
        std::function<void(test_support::Response&)> spoil;  // applied to the first answer for chunk 0
        std::string message;                                 // the one retry it causes; empty: accepted at once
    };
    const Case cases[] = {
        {"shifted-range",  // says which bytes it sends, but not the ones asked for
         [&content](test_support::Response& resp) {
             for (auto& h : resp.headers) {
                 if (h.first == "Content-Range") h.second = "bytes 5-20004/100000";
             }
             resp.body = content.substr(5, 20000);
         },
         "Network error: the server sent Content-Range \"bytes 5-20004/100000\" for a request for bytes 0-19999 of "
         "100000"},
        {"other-total",
         [](test_support::Response& resp) {
             for (auto& h : resp.headers) {
                 if (h.first == "Content-Range") h.second = "bytes 0-19999/100001";
             }
         },
         "Network error: the server sent Content-Range \"bytes 0-19999/100001\" for a request for bytes 0-19999 of "
         "100000"},
        {"html-200",
         [&page](test_support::Response& resp) {
             resp = test_support::Response{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = page};
         },
         "Network error: the server sent " + std::to_string(page.size()) +
             " bytes with status 200 where the file has 100000"},
        {"html-200-chunked",
         [&page](test_support::Response& resp) {
             resp = test_support::Response{
                 .status = 200, .headers = {{"Content-Type", "text/html"}}, .body = page, .chunked = true};
         },
         "Network error: the server answered 200 instead of 206 to a request for bytes 0-19999 of 100000"},
        // Usable answers that carry more than the chunk: only the chunk's bytes may be kept.
        {"206-running-past-the-chunk",  // no length, so the body's end is only known when it comes
         [&content](test_support::Response& resp) {
             resp.body = content.substr(0, 20000) + "trailing bytes that belong to nobody";
             resp.chunked = true;
         },
         ""},
        {"whole-file-200",
         [&content](test_support::Response& resp) { resp = test_support::Response{.status = 200, .body = content}; },
         ""},
    };
    for (const auto& c : cases) {
        const std::string name = std::string(c.name) + ".bin";
        auto spoilt = std::make_shared<std::atomic<bool>>(false);
        server.set_handler("/" + name, [&content, &c, spoilt](const test_support::RecordedRequest& q) {
            auto resp = test_support::file_response(q, content, {});
            if (q.header("Range") == "bytes=0-19999" && !spoilt->exchange(true)) c.spoil(resp);
            return resp;
        });
        auto r = start(record(name, 0, std::nullopt), server.url("/" + name));
        ASSERT_TRUE(r->wait_final()) << c.name;
        EXPECT_EQ(r->job->snapshot().status, Tag::Done) << c.name << ": " << message_of(r->job->snapshot());
        EXPECT_TRUE(read_file(dir / name) == content) << c.name;
        const auto expected_retries =
            c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
        EXPECT_EQ(retry_messages(*r), expected_retries) << c.name;
        fs::remove(dir / name);
    }
}

// A roll-out behind a load balancer: during the first attempt, chunks 0-2 come from version A
// and chunks 3-4 from version B of the same size; from the next HEAD on, only B is served. The
// probe saw A, so every range request carries If-Range "a": a server that honours it answers the
// B chunks with the whole new file (200), one that ignores it with a 206 under ETag "b". Both
// must be taken as a change of the file, never joined, with or without a digest; the result is
// B alone. With `stall`, A's answers hang after their head: the change must stop those workers
// at once (the client here waits a minute for data) instead of letting them run out.
TEST_F(IntegrityTest, TwoVersionsBehindOneUrlAreNeverJoined) {
    const std::string a = random_bytes(100000, 21);  // chunks of 20000
    const std::string b = random_bytes(100000, 22);
    struct Case {
        const char* name;
        bool honours_if_range;
        bool digest;
        bool stall;
    };
    const Case cases[] = {
        {"honours", true, false, false},
        {"ignores", false, false, false},
        {"honours-digest", true, true, false},
        {"ignores-digest", false, true, false},
        {"stalled-old-version", false, false, true},
    };
    EngineSettings patient = settings();
    patient.client = patient_client();
    ASSERT_TRUE(patient.client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        auto heads = std::make_shared<std::atomic<int>>(0);
        server.set_handler("/" + name, [&a, &b, c, heads](const test_support::RecordedRequest& q) {
            if (q.method == "HEAD") heads->fetch_add(1);
            const bool rolled_out = heads->load() > 1;
            const auto range = q.header("Range").value_or("");
            const bool early_chunk = range.rfind("bytes=0-", 0) == 0 || range.rfind("bytes=20000-", 0) == 0 ||
                                     range.rfind("bytes=40000-", 0) == 0;
            const bool old_version = !rolled_out && (q.method == "HEAD" || early_chunk);
            test_support::RecordedRequest asked = q;
            const auto if_range = q.header("If-Range");
            if (!old_version && c.honours_if_range && if_range && *if_range != "\"b\"") {
                std::erase_if(asked.headers, [](const auto& h) { return h.first == "Range"; });
            }
            test_support::FileOptions o;
            if (old_version && c.stall && q.method == "GET" && range != "bytes=0-0") {
                o.behaviour = {.stall_in_body = 100s, .stall_at_body_byte = 0};
            }
            auto resp = test_support::file_response(asked, old_version ? a : b, o);
            resp.headers.emplace_back("ETag", old_version ? "\"a\"" : "\"b\"");
            return resp;
        });
        auto r = start(record(name, 0, c.digest ? std::optional(sha512_hex(b)) : std::nullopt), server.url("/" + name),
                       false, {}, patient);
        ASSERT_TRUE(r->wait_final());
        EXPECT_EQ(r->job->snapshot().status, Tag::Done) << message_of(r->job->snapshot());
        EXPECT_TRUE(read_file(dir / name) == b);
        EXPECT_EQ(
            retry_messages(*r),
            std::vector<std::string>{"Network error: the file on the server has changed since the download began"});
        // Fresh chunks too: every range request names the version it was planned for.
        for (const auto& q : server.requests_for("/" + name)) {
            if (q.method == "GET" && q.header("Range") != "bytes=0-0") {
                EXPECT_TRUE(q.header("If-Range").has_value()) << q.header("Range").value_or("");
            }
        }
        // No part of either version is left behind. (The record is not looked at: on Windows its
        // name may stay until the job lets go of it, a moment after Done.)
        for (const auto& f : files_in_dir()) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
        fs::remove(dir / name);
    }
}

// A server that answers every range request with a 206 covering only the first half of what was
// asked (at least a byte), and no Content-Length: the bytes after the promised ones are not the
// file's. Only what Content-Range covers is written, the rest is asked for again, and the file
// ends exact without any retry. A 206 that promises the whole range but sends only half of it
// (once per chunk) still fails its attempt, and the next one resumes from what did arrive.
TEST_F(IntegrityTest, ShortRangeAnswersAreWrittenOnlyAsFarAsTheyPromise) {
    const std::string content = random_bytes(100000, 23);
    struct Case {
        const char* name;
        bool claims_all;  // Content-Range claims the whole request, the body holds half of it
        std::size_t retries;
    };
    const Case cases[] = {{"short-promise", false, 0}, {"broken-promise", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bin";
        auto lied = std::make_shared<std::set<std::uint64_t>>();
        server.set_handler("/" + name, [&content, c, lied](const test_support::RecordedRequest& q) {
            auto resp = test_support::file_response(q, content, {});
            const auto range = q.header("Range").value_or("");
            if (q.method != "GET" || resp.status != 206 || range == "bytes=0-0") return resp;
            const auto dash = range.find('-');
            const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
            const std::uint64_t last = std::stoull(range.substr(dash + 1));
            const std::uint64_t half = (last - first + 2) / 2;                     // at least one byte
            if (c.claims_all && !lied->insert(first / 20000).second) return resp;  // once per chunk
            resp.omit_content_length = true;
            std::erase_if(resp.headers, [](const auto& h) { return h.first == "Content-Range"; });
            if (c.claims_all) {
                resp.body = content.substr(first, half);
                resp.headers.emplace_back("Content-Range",
                                          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/100000");
            } else {
                resp.body = content.substr(first, half) + std::string(last - first + 1 - half, 'G');
                resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                               std::to_string(first + half - 1) + "/100000");
            }
            return resp;
        });
        auto r = start(record(name, 0, std::nullopt), server.url("/" + name));
        ASSERT_TRUE(r->wait_final());
        EXPECT_EQ(r->job->snapshot().status, Tag::Done) << message_of(r->job->snapshot());
        EXPECT_TRUE(read_file(dir / name) == content);
        const auto retries = retry_messages(*r);
        EXPECT_EQ(retries.size(), c.retries);
        for (const auto& m : retries) EXPECT_EQ(m, "Network error: error decoding response body");
        fs::remove(dir / name);
    }
}

TEST_F(IntegrityTest, RedirectFromHttpsToHttpIsRefused) {
    if (!test_support::TestServer::tls_available())
        GTEST_SKIP() << "the test server has no TLS here (under wine: no TLS front end)";
    test_support::TestServer tls({.tls = true});
    http::ClientSettings cs;
    cs.connect_timeout = 2s;
    cs.read_timeout = 1s;
    cs.extra_ca_file = test_support::TestServer::ca_file();
    auto built = http::build_http_client(cs);
    ASSERT_TRUE(built.has_value());
    EngineSettings s = settings();
    s.client = std::move(built).value();
    server.set_file("/plain.bin", random_bytes(1000, 5));
    tls.set_redirect("/setup.bin", server.url("/plain.bin"));
    auto r = start(record("setup.bin", 1000, std::nullopt), tls.url("/setup.bin"), false, {}, s);
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    EXPECT_EQ(message_of(last).rfind("Network error: error following redirect for url (", 0), 0u) << message_of(last);
    EXPECT_TRUE(server.requests_for("/plain.bin").empty());
    EXPECT_FALSE(fs::exists(dir / "setup.bin"));
    EXPECT_FALSE(fs::exists(dir / "setup.bin.part0"));
}

TEST_F(IntegrityTest, SecondJobOnTheSameFileFailsAtOnce) {
    const std::string content = random_bytes(400000, 6);
    // Slow enough that the first job is still transferring when the second starts.
    server.set_file("/one.bin", content, {.behaviour = {.body_bytes_per_second = 200000}});
    auto first = start(record("one.bin", 0, sha512_hex(content)), server.url("/one.bin"));
    ASSERT_TRUE(
        first->wait_for([](const auto& seen) { return !seen.empty() && seen.back().status == Tag::Downloading; }));

    auto second = start(record("one.bin", 0, sha512_hex(content)), server.url("/one.bin"));
    ASSERT_TRUE(second->wait_final());
    const auto refused = second->job->snapshot();
    EXPECT_EQ(refused.status, Tag::Failed);
    EXPECT_EQ(refused.message, "Another copy of the program is already downloading one.bin into this folder");
    EXPECT_TRUE(retry_messages(*second).empty());

    ASSERT_TRUE(first->wait_final(60s));
    EXPECT_EQ(first->job->snapshot().status, Tag::Done) << message_of(first->job->snapshot());
    EXPECT_TRUE(read_file(dir / "one.bin") == content);
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"one.bin"});
}

// The final file is there before the job starts. Matching the digest: Done with a message and
// no transfer. Not matching (or a size the catalogue contradicts): downloaded as usual.
TEST_F(IntegrityTest, FileAlreadyThere) {
    const std::string content = random_bytes(300000, 7);
    server.set_file("/there.bin", content);
    struct Case {
        const char* name;
        std::string on_disk;
        std::int64_t catalogue_size;
        bool skipped;
    };
    const Case cases[] = {
        {"verified", content, 300000, true},
        {"verified-no-size", content, 0, true},
        {"wrong-bytes", random_bytes(300000, 8), 300000, false},
        {"other-size", content.substr(0, 1000), 300000, false},
    };
    for (const auto& c : cases) {
        write_file(dir / "there.bin", c.on_disk);
        // Left by a run killed after the final rename: gone once the file is known good.
        write_file(dir / "there.bin.part4", content.substr(240000, 4));
        write_file(dir / "there.bin.download_info", resume_record_text({"there.bin", content.size(), ""}));
        server.clear_log();
        auto r = start(record("there.bin", c.catalogue_size, sha512_hex(content)), server.url("/there.bin"));
        ASSERT_TRUE(r->wait_final()) << c.name;
        const auto last = r->job->snapshot();
        EXPECT_EQ(last.status, Tag::Done) << c.name;
        EXPECT_TRUE(read_file(dir / "there.bin") == content) << c.name;
        EXPECT_EQ(files_in_dir(), std::set<std::string>{"there.bin"}) << c.name;
        if (c.skipped) {
            EXPECT_EQ(last.message, ALREADY_THERE_MESSAGE) << c.name;
            EXPECT_TRUE(server.requests_for("/there.bin").empty()) << c.name;
            EXPECT_EQ(r->phases(), (std::vector<Tag>{Tag::Verifying, Tag::Done})) << c.name;
        } else {
            EXPECT_NE(last.message, ALREADY_THERE_MESSAGE) << c.name;
            EXPECT_FALSE(ranges_seen("/there.bin").empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmora::enginetest
