// The program end to end in a real terminal (tmux): the loopback build fetches its catalogue
// from the test server on port 18580 and downloads a file into the folder it was copied to
// (under the build tree, so the system's temporary folder may be mounted noexec).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixed_port.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "tmux_session.hpp"

namespace velmora {
namespace {

using namespace wizard_test;
namespace fs = std::filesystem;

constexpr std::string_view CATALOGUE_PATH = "/api/velmora580publicdownloads/v1/downloads";

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(580);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

using test_support::read_file;

class WizardEndToEnd : public ::testing::Test {
protected:
    WizardEndToEnd() {
        // Short: the screens show this path in full.
        dir_ = fs::path(WIZARD_E2E_WORK_DIR) / ("wizard-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        program_ = dir_ / "velmora580-downloader";
        fs::copy_file(WIZARD_PROGRAM, program_);
    }

    void serve(const std::string& content, test_support::FileOptions options = {}) {
        server_.set_file("/files/Velmora580_Workstation.exe", content, options);
        const std::string catalogue = R"([{"application_code":"V580W","filename":"Velmora580_Workstation.exe",)"
                                      R"("product_grpoup":"Velmora 580","description":"Workstation installer",)"
                                      R"("date":null,"size":)" +
                                      std::to_string(content.size()) + R"(,"version":"3.0.28.1","uri_azure_us1":")" +
                                      server_.url("/files/Velmora580_Workstation.exe") + R"(","hash_sha256":")" +
                                      sha256_hex(content) + R"("}])";
        server_.set_response(std::string(CATALOGUE_PATH),
                             {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = catalogue});
    }

    // What is left of the test's time for waiting on screens (all its sessions share it).
    std::chrono::seconds budget() const {
        return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(
                                                     budget_end_ - std::chrono::steady_clock::now()));
    }

    // A shell script in a fresh tmux session of the given size.
    std::unique_ptr<TmuxSession> run(const std::string& script, int cols, int rows) const {
        return std::make_unique<TmuxSession>("sh -c " + shell_quote(script), cols, rows, budget());
    }
    // The program in this test's folder.
    std::unique_ptr<TmuxSession> start(int cols, int rows) const {
        return run("cd " + shell_quote(dir_.string()) + " && exec ./velmora580-downloader", cols, rows);
    }

    fs::path dir_;
    fs::path program_;
    // The program is built for this port: held against every other test run of this machine.
    test_support::FixedPort port_{18580};
    std::unique_ptr<test_support::TestServer> server_holder_ = port_.serve();
    test_support::TestServer& server_ = *server_holder_;
    // Within the ctest TIMEOUT, after the port's wait.
    std::chrono::steady_clock::time_point budget_end_ = std::chrono::steady_clock::now() + std::chrono::seconds(90);
};

TEST_F(WizardEndToEnd, DownloadsTheChosenFileNextToTheProgram) {
    const std::string content = random_bytes(3 * 1024 * 1024 + 12345);
    serve(content);
    auto session = start(100, 40);
    TmuxSession& tmux = *session;

    ASSERT_TRUE(tmux.wait_for("Press Enter to skip splash")) << tmux.screen();
    // The splash ends by itself.
    ASSERT_TRUE(tmux.wait_for("Select Product")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("> Velmora 580 Workstation"), std::string::npos);
    tmux.send("Enter");
    ASSERT_TRUE(tmux.wait_for("Select Download Source")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("> Microsoft Azure Blob"), std::string::npos);
    tmux.send("Enter");
    ASSERT_TRUE(tmux.wait_for("Select Download Method")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("> HTTP"), std::string::npos);
    EXPECT_EQ(tmux.screen().find("Azure Blob SDK"), std::string::npos);  // loopback host
    tmux.send("Enter");
    ASSERT_TRUE(tmux.wait_for("Confirm Download")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("Size: 3158073 bytes  (3.0 MB)"), std::string::npos) << tmux.screen();
    EXPECT_NE(tmux.screen().find("Save dir: " + dir_.string()), std::string::npos);
    // Unthrottled, the transfer screen may last only a moment: wait for the lasting result
    // (the transfer screen itself is checked with a slow file below).
    tmux.send("Enter");
    ASSERT_TRUE(tmux.wait_for("Download finished. Press q to quit.", std::chrono::seconds(60))) << tmux.screen();
    EXPECT_NE(tmux.screen().find("OK Completed"), std::string::npos);

    tmux.send("q");
    const fs::path file = dir_ / "Velmora580_Workstation.exe";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(read_file(file) == content) << "downloaded file differs";
}

// A record whose us1 refuses connections and whose eu1 serves (slowly, so the transfer screen
// stays): the download falls over at once, the Runtime line names the mirror in use and the
// notice says why; the file arrives whole.
TEST_F(WizardEndToEnd, FallsOverToTheNextMirrorAndSaysSo) {
    const std::string content = random_bytes(2 * 1024 * 1024);
    test_support::FileOptions slow;  // some six seconds in five ranges
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    server_.set_file("/files/Velmora580_Workstation.exe", content, slow);
    std::string refused;
    {
        test_support::TestServer gone;
        refused = gone.url("/files/Velmora580_Workstation.exe");
    }
    const std::string catalogue = R"([{"application_code":"V580W","filename":"Velmora580_Workstation.exe",)"
                                  R"("product_grpoup":"Velmora 580","description":"Workstation installer",)"
                                  R"("date":null,"size":)" +
                                  std::to_string(content.size()) + R"(,"version":"3.0.28.1","uri_azure_us1":")" +
                                  refused + R"(","uri_azure_eu1":")" +
                                  server_.url("/files/Velmora580_Workstation.exe") + R"(","hash_sha256":")" +
                                  sha256_hex(content) + R"("}])";
    server_.set_response(std::string(CATALOGUE_PATH),
                         {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = catalogue});
    auto session = start(100, 40);
    TmuxSession& tmux = *session;
    ASSERT_TRUE(tmux.wait_for("Select Product")) << tmux.screen();
    for (const char* next : {"Select Download Source", "Select Download Method", "Confirm Download"}) {
        tmux.send("Enter");
        ASSERT_TRUE(tmux.wait_for(next)) << tmux.screen();
    }
    tmux.send("Enter");
    const std::string first = refused.substr(7, refused.find('/', 7) - 7);
    ASSERT_TRUE(tmux.wait_for("failed, switched to mirror 2 (127.0.0.1:18580)")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("Downloading with HTTP from Microsoft Azure Blob (mirror 2 of 2: 127.0.0.1:18580)"),
              std::string::npos)
        << tmux.screen();
    EXPECT_NE(tmux.screen().find("Mirror 1 of 2 (" + first + ") failed, switched to mirror 2"), std::string::npos)
        << tmux.screen();
    // The reason, cut at the panel's edge: the URL is long.
    EXPECT_NE(tmux.screen().find("│Network error: error sending request for url (http://" + first + "/"),
              std::string::npos)
        << tmux.screen();
    ASSERT_TRUE(tmux.wait_for("Download finished. Press q to quit.", std::chrono::seconds(60))) << tmux.screen();
    tmux.send("q");
    EXPECT_TRUE(read_file(dir_ / "Velmora580_Workstation.exe") == content) << "downloaded file differs";
}

// q ends the program at once from every state a running download can be in (a frozen quit once
// waited for good for what the HTTP client had parked; one sync of the finished file on a slow
// device held it for seconds; the finishing step is held by slow_finishing.cpp), gives the
// terminal back as it was, and leaves the save folder so that the next run finishes the download
// and the file verifies. On a disk so slow that the workers' last sync of their parts outlasts
// the quit's wait for the download, the program still ends within 5 s, without that sync.
TEST_F(WizardEndToEnd, QuitEndsTheProgramAtOnceAndTheNextRunFinishesTheDownload) {
    const std::string content = random_bytes(8 * 1024 * 1024);
    // Big enough that one sync of it on the slow device takes seconds.
    const std::string large_content = random_bytes(64 * 1024 * 1024);
    const std::string file_path = "/files/Velmora580_Workstation.exe";
    test_support::FileOptions slow;  // keeps the transfer running while the user quits
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    struct Case {
        const char* name;
        const char* status;  // shown when q is pressed
        bool pause;          // p first
        bool unavailable;    // every ranged GET answers 503: a retry wait
        bool assembling;     // fetched at full speed, then combining held for seconds
        bool syncing;        // the same, then the combined file's sync waits for a slow device
        bool slow_parts;     // a transfer whose part files sync for longer than quitting waits
    };
    const Case cases[] = {
        {"active transfer", "Status: Downloading", false, false, false, false, false},
        {"paused", "Paused", true, false, false, false, false},
        {"retry wait", "Status: Retrying attempt", false, true, false, false, false},
        {"assembling", "Status: Assembling", false, false, true, false, false},
        {"syncing", "Active transfer", false, false, true, true, false},
        {"slow part sync", "Status: Downloading", false, false, false, false, true},
    };
    // The interposer loads first; the sanitizer build's runtime would otherwise refuse to start.
    const std::string held = "LD_PRELOAD=" + shell_quote(SLOW_FINISHING) +
                             " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
    for (const Case& c : cases) {
        const fs::path sync_mark = dir_.parent_path() / "syncing.mark";
        fs::remove(sync_mark);
        const std::string script =
            "cd " + shell_quote(dir_.string()) + " && stty -a > before.txt && " +
            (c.syncing ? "SLOW_SYNC_MARK=" + shell_quote(sync_mark.string()) + " " : "") +
            (c.slow_parts ? "SLOW_PART_SYNC_MARK=" + shell_quote(sync_mark.string()) + " " : "") +
            (c.assembling || c.slow_parts ? held : "") +
            "./velmora580-downloader; echo \"exit=$?\" > status.txt;"
            " stty -a > after.txt; echo WIZARD-ENDED; read line";
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path() != program_) fs::remove_all(e.path());
        }
        const std::string& served = c.syncing ? large_content : content;
        serve(served, c.assembling ? test_support::FileOptions{} : slow);
        if (c.unavailable) {
            server_.set_handler(file_path, [&content](const test_support::RecordedRequest& r) {
                if (r.method == "GET") return test_support::Response{.status = 503};
                return test_support::file_response(r, content, {});
            });
        }
        {
            auto session = run(script, 100, 40);
            TmuxSession& tmux = *session;
            ASSERT_TRUE(tmux.wait_for("Select Product")) << tmux.screen();
            EXPECT_EQ(tmux.pane_format("#{alternate_on}"), "1");
            EXPECT_EQ(tmux.pane_format("#{cursor_flag}"), "0");
            ASSERT_TRUE(start_the_download(tmux));
            if (c.pause) tmux.send("p");
            ASSERT_TRUE(tmux.wait_for(c.status)) << tmux.screen();
            if (c.syncing) {
                ASSERT_TRUE(tmux.wait_until([&] { return fs::exists(sync_mark); })) << tmux.screen();
            }
            tmux.send("q");
            // Ended within two seconds: the quit rule wants it at once, a hang never ends. With
            // the parts' last sync outlasting the quit's wait for the download, within 5 s.
            ASSERT_TRUE(tmux.wait_for("WIZARD-ENDED", std::chrono::seconds(c.slow_parts ? 5 : 2))) << tmux.screen();
            if (c.slow_parts) {
                EXPECT_TRUE(fs::exists(sync_mark)) << "no part file was synced on the slow disk";
            }
            EXPECT_EQ(read_file(dir_ / "status.txt"), "exit=0\n");
            EXPECT_EQ(read_file(dir_ / "before.txt"), read_file(dir_ / "after.txt"));
            EXPECT_EQ(tmux.pane_format("#{alternate_on}"), "0");
            EXPECT_EQ(tmux.pane_format("#{cursor_flag}"), "1");
            EXPECT_FALSE(fs::exists(dir_ / "Velmora580_Workstation.exe"));
            // Bytes already fetched are kept for the next run.
            if (!c.unavailable) {
                EXPECT_TRUE(fs::exists(dir_ / "Velmora580_Workstation.exe.download_info"));
            }
        }
        serve(served);
        server_.clear_log();
        auto next = start(100, 40);
        ASSERT_TRUE(start_the_download(*next));
        ASSERT_TRUE(next->wait_for("Download finished. Press q to quit.", std::chrono::seconds(60))) << next->screen();
        next->send("q");
        EXPECT_TRUE(read_file(dir_ / "Velmora580_Workstation.exe") == served) << "downloaded file differs";
        // Every byte was on disk already: the next run only finishes (a probe GET asks for one byte).
        if (c.assembling) {
            for (const auto& r : server_.requests_for(file_path)) {
                if (r.method == "GET") {
                    EXPECT_EQ(r.header("Range").value_or("none"), "bytes=0-0");
                }
            }
        }
    }
}

// The text of a styled capture: its escape sequences (ESC [ ... letter) left out.
std::string screen_text(const std::string& styled) {
    std::string text;
    for (std::size_t i = 0; i < styled.size(); ++i) {
        if (styled[i] != '\x1b') {
            text += styled[i];
            continue;
        }
        while (i + 1 < styled.size() && !std::isalpha(static_cast<unsigned char>(styled[i + 1]))) ++i;
        ++i;  // the final letter
    }
    return text;
}

std::vector<std::string> rows_of(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    return rows;
}

TEST_F(WizardEndToEnd, ResizingRedrawsTheWholeFrameInTheNewSize) {
    serve("tiny");
    // The product list drawn from scratch at 120 x 45 (it has no animation): what the resized
    // console must show, every row, colours included.
    std::string expected;
    {
        auto fresh = start(120, 45);
        ASSERT_TRUE(fresh->wait_for("Select Product")) << fresh->screen();
        ASSERT_TRUE(fresh->wait_for("Use arrows and Enter to navigate")) << fresh->screen();
        expected = fresh->styled_screen();
        fresh->send("q");
    }
    EXPECT_NE(screen_text(expected).find("Path: Intro > Product  | Save dir: " + dir_.string()), std::string::npos)
        << expected;
    EXPECT_NE(screen_text(expected).find("  Done  │  Error  "), std::string::npos) << expected;

    auto tmux = start(85, 30);
    ASSERT_TRUE(tmux->wait_for("Select Product")) << tmux->screen();
    EXPECT_EQ(tmux->screen().find("Path: Intro"), std::string::npos);  // no room at 30 rows
    EXPECT_EQ(tmux->screen().find("Error"), std::string::npos);        // 89 columns needed

    tmux->resize(120, 45);
    // Any cell of the old frame left standing (its borders, its shorter tabs) makes a row
    // differ, wherever the new frame happens not to write.
    tmux->wait_until([&] { return tmux->styled_screen() == expected; });
    const auto want = rows_of(expected);
    const auto got = rows_of(tmux->styled_screen());
    ASSERT_EQ(got.size(), want.size()) << tmux->screen();
    for (std::size_t y = 0; y < want.size(); ++y) EXPECT_EQ(got[y], want[y]) << "row " << y;
    tmux->send("q");
}

TEST_F(WizardEndToEnd, ControlCQuitsFromTheSplash) {
    serve("tiny");
    const std::string script = "cd " + shell_quote(dir_.string()) +
                               " && stty -a > before.txt && ./velmora580-downloader; echo \"exit=$?\" > status.txt;"
                               " stty -a > after.txt; echo WIZARD-ENDED; read line";
    auto session = run(script, 100, 40);
    TmuxSession& tmux = *session;
    ASSERT_TRUE(tmux.wait_for("Boot sequence")) << tmux.screen();
    tmux.send("C-c");
    ASSERT_TRUE(tmux.wait_for("WIZARD-ENDED")) << tmux.screen();
    EXPECT_EQ(read_file(dir_ / "status.txt"), "exit=0\n");
    EXPECT_EQ(read_file(dir_ / "before.txt"), read_file(dir_ / "after.txt"));
    EXPECT_EQ(tmux.pane_format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.pane_format("#{cursor_flag}"), "1");
}

// The title and the taskbar progress a download shows are taken back on every way out: the
// user's title comes back (tmux keeps it on the pane's title stack) and the last progress the
// terminal got is "cleared", also when the program is killed or crashes.
TEST_F(WizardEndToEnd, TheUsersTitleComesBackOnEveryWayOut) {
    test_support::FileOptions slow;  // keeps the transfer running while the user quits
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    struct Case {
        const char* name;
        const char* keys;    // sent to the pane, or
        const char* signal;  // sent to the program
        const char* status;
    };
    const Case cases[] = {
        {"q", "q", nullptr, "exit=0\n"},
        {"Ctrl+C", "C-c", nullptr, "exit=0\n"},
        {"SIGTERM", nullptr, "TERM", "exit=143\n"},
        {"crash", nullptr, "SEGV", "exit=139\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path() != program_) fs::remove_all(e.path());
        }
        serve(random_bytes(8 * 1024 * 1024), slow);
        // The inner shell becomes the program, so pid.txt names it.
        const std::string script = "cd " + shell_quote(dir_.string()) +
                                   " && ulimit -c 0 && printf '\\033]2;user title\\007' &&"
                                   " sh -c 'echo $$ > pid.txt; exec ./velmora580-downloader';"
                                   " echo \"exit=$?\" > status.txt; echo WIZARD-ENDED; read line";
        auto session = run(script, 100, 40);
        TmuxSession& tmux = *session;
        const std::string output = (dir_ / "output.bin").string();
        tmux.copy_output_to(output);
        ASSERT_TRUE(tmux.wait_for("Select Product")) << tmux.screen();
        // Sent right after the frame, so it may follow the text by a moment.
        EXPECT_TRUE(tmux.wait_until([&] { return tmux.pane_format("#{pane_title}") == "Velmora 580 Downloader"; }))
            << tmux.pane_format("#{pane_title}");
        ASSERT_TRUE(start_the_download(tmux));
        const std::string running_title = " \u00b7 Velmora580_Workstation.exe \u2014 Velmora 580 Downloader";
        ASSERT_TRUE(tmux.wait_until([&] {
            const std::string title = tmux.pane_format("#{pane_title}");
            return title.size() > running_title.size() && title.find("% ") != std::string::npos &&
                   title.compare(title.size() - running_title.size(), running_title.size(), running_title) == 0;
        })) << tmux.pane_format("#{pane_title}");

        if (c.keys != nullptr) {
            tmux.send(c.keys);
        } else {
            const std::string pid = read_file(dir_ / "pid.txt");
            ASSERT_EQ(std::system(("kill -" + std::string(c.signal) + " " + pid).c_str()), 0);
        }
        ASSERT_TRUE(tmux.wait_for("WIZARD-ENDED")) << tmux.screen();
        EXPECT_EQ(read_file(dir_ / "status.txt"), c.status);
        EXPECT_EQ(tmux.pane_format("#{pane_title}"), "user title");
        // The progress went out while the transfer ran, and the last word was "cleared".
        std::vector<std::string> sent;
        EXPECT_TRUE(tmux.wait_until([&] {
            sent = progress_sent(read_file(output));
            return !sent.empty() && sent.back() == "0;0";
        })) << (sent.empty() ? std::string("no progress sent") : "last progress " + sent.back());
        EXPECT_TRUE(!sent.empty() && sent.front().rfind("1;", 0) == 0);
    }
}

// The bells in a pane's output: BEL characters other than those that end an OSC sequence.
long bells_in(const std::string& out) {
    long bells = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 2, "\x1b]") == 0) {
            const std::size_t end = out.find_first_of("\x07\x1b", i + 2);
            if (end == std::string::npos) break;
            i = out[end] == '\x07' ? end : end - 1;  // an OSC ended by BEL is skipped whole
            continue;
        }
        if (out[i] == '\x07') ++bells;
    }
    return bells;
}

// A download that ends while the window is in the background rings once; one that ends in front
// of the user does not.
TEST_F(WizardEndToEnd, ADownloadThatEndsUnseenRingsTheBellOnce) {
    test_support::FileOptions slow;  // lasts long enough to look away
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    for (const bool away : {true, false}) {
        SCOPED_TRACE(away ? "away" : "in front");
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path() != program_) fs::remove_all(e.path());
        }
        serve(random_bytes(1024 * 1024), slow);
        auto session = start(100, 40);
        TmuxSession& tmux = *session;
        const std::string output = (dir_ / "output.bin").string();
        tmux.copy_output_to(output);
        ASSERT_TRUE(start_the_download(tmux));
        // The focus reports a terminal sends (ESC [ I, ESC [ O): a detached tmux has no focus of
        // its own to report. Away, another window goes in front, which tmux flags when this one
        // rings.
        tmux.command("send-keys -t w:0 -H 1b 5b 49");
        if (away) {
            tmux.command("send-keys -t w:0 -H 1b 5b 4f");
            tmux.command("new-window -t w");
        }
        const auto finished = [&] {
            return tmux.command("capture-pane -p -t w:0").find("Download finished") != std::string::npos;
        };
        ASSERT_TRUE(tmux.wait_until(finished, std::chrono::seconds(60))) << tmux.command("capture-pane -p -t w:0");
        if (away) {
            EXPECT_TRUE(
                tmux.wait_until([&] { return tmux.command("display -p -t w:0 '#{window_bell_flag}'") == "1\n"; }));
        }
        // The bell goes out in the tick that sees the end, with the taskbar cleared and the title
        // back, before the result screen is drawn. The pane's output reaches the file a moment
        // after the screen, so wait, as the progress checks do, until the file holds the result
        // screen after that end: any bell is in it by then.
        const std::string ended = "\x1b]9;4;0;0\x07\x1b]2;Velmora 580 Downloader\x07";
        std::string out;
        EXPECT_TRUE(tmux.wait_until([&] {
            out = read_file(output);
            const std::size_t end = out.find(ended);
            return end != std::string::npos && out.find("Download finished", end) != std::string::npos;
        })) << "the end of the job and the result screen did not reach the output file";
        EXPECT_EQ(bells_in(out), away ? 1 : 0);
        tmux.command("send-keys -t w:0 q");
    }
}

}  // namespace
}  // namespace velmora
