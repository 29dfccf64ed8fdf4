// The command line end to end: the loopback build of the program, run as a child process against
// the test server on port 18580 (its catalogue base URL), with standard error going to a file as
// in a log or a CI job; and in tmux where a terminal matters (the line in place, the taskbar
// progress, the wizard that leaves a download for --get to finish).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixed_port.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "tmux_session.hpp"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::read_file;
using wizard_test::progress_sent;
using wizard_test::shell_quote;
using wizard_test::TmuxSession;

constexpr std::string_view CATALOGUE_PATH = "/api/velmora580publicdownloads/v1/downloads";
const std::string CATALOGUE_URL = "http://127.0.0.1:18580/api/velmora580publicdownloads/v1/downloads";
const std::string WORKSTATION = "Velmora580_Workstation.exe";
const std::string WORKSTATION_PATH = "/files/" + WORKSTATION;

std::string hex_digest(const std::string& data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < len; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

std::string random_bytes(std::size_t n, unsigned seed = 580) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The highest percent a log's progress lines have reached ("Downloading  42%  ..."), -1 before one.
int logged_percent(const std::string& log) {
    int best = -1;
    for (const std::string& line : lines_of(log)) {
        int percent = 0;
        if (std::sscanf(line.c_str(), "Downloading  %d%%", &percent) == 1) best = std::max(best, percent);
    }
    return best;
}

// Polls `done` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The environment without proxy variables: nothing may send the loopback traffic elsewhere.
std::vector<std::string> clean_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "http_proxy" || lower == "https_proxy" || lower == "all_proxy" || lower == "no_proxy") continue;
        env.push_back(entry);
    }
    return env;
}

// The program as a child process: standard input /dev/null, standard output and error into files.
// A child still running when this goes is killed.
class Child {
public:
    Child(const fs::path& program, const std::vector<std::string>& args, const fs::path& logs)
        : out_(logs / "stdout.txt"), err_(logs / "stderr.txt") {
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = clean_environment();
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        for (const int fd : {in, out, err}) ::close(fd);
    }
    ~Child() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void send(int sig) const { ::kill(pid_, sig); }
    // Stops the program and waits (bounded) until the system shows it stopped.
    bool stop(std::chrono::milliseconds limit = 5s) const {
        send(SIGSTOP);
        return wait_until(
            [this] {
                const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
                const auto after_name = stat.rfind(')');
                return after_name != std::string::npos && stat.compare(after_name, 3, ") T") == 0;
            },
            limit);
    }

    // Waits for the end within `limit`; false when the program still runs.
    bool wait(std::chrono::milliseconds limit = 60s) {
        return wait_until(
            [this] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                ended_ = true;
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
                return true;
            },
            limit);
    }
    // The exit status, or 1000 + the signal that ended the program; -1 while it runs.
    int exit_status() const { return exit_status_; }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int exit_status_ = -1;
};

struct Finished {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// One installer the test server offers.
struct Offer {
    std::string code;
    std::string file;
    std::string content;
    enum class Digest { Sha256, Sha512, None, Wrong } digest = Digest::Sha256;
};

class CommandLine : public ::testing::Test {
protected:
    CommandLine() {
        // Under the build tree: a copy of the program must be able to run there (the temporary
        // folder may be mounted noexec), and it saves next to itself by default.
        work_ = fs::path(CLI_E2E_WORK_DIR) / ("cli-" + std::to_string(::getpid()));
        fs::remove_all(work_);
        fs::create_directories(work_ / "logs");
        fs::create_directories(work_ / "save");
    }
    ~CommandLine() override { fs::remove_all(work_); }

    test_support::TestServer& serve() {
        if (!server_) server_ = port_.serve();
        return *server_;
    }

    std::string record_json(const Offer& o) {
        std::string digest;
        switch (o.digest) {
            case Offer::Digest::Sha256:
                digest = R"("hash_sha256":")" + hex_digest(o.content, EVP_sha256()) + "\"";
                break;
            case Offer::Digest::Sha512:
                digest = R"("hash_sha512":")" + hex_digest(o.content, EVP_sha512()) + "\"";
                break;
            case Offer::Digest::None: digest = R"("hash_sha256":null)"; break;
            case Offer::Digest::Wrong: digest = R"("hash_sha512":")" + std::string(128, '0') + "\""; break;
        }
        return R"({"application_code":")" + o.code + R"(","filename":")" + o.file +
               R"(","product_grpoup":"Velmora 580","description":"installer","date":"2026-12-01","size":)" +
               std::to_string(o.content.size()) + R"(,"version":"3.0.28","uri_azure_us1":")" +
               serve().url("/files/" + o.file) + R"(",)" + digest + "}";
    }

    // The catalogue of `offers`, each file served from /files/<name> with `options`.
    void offer(const std::vector<Offer>& offers, test_support::FileOptions options = {}) {
        std::string body = "[";
        for (const Offer& o : offers) {
            serve().set_file("/files/" + o.file, o.content, options);
            body += (body.size() > 1 ? "," : "") + record_json(o);
        }
        serve().set_response(std::string(CATALOGUE_PATH), {.body = body + "]"});
    }

    Offer workstation(std::size_t size = 3 * 1024 * 1024 + 12345, Offer::Digest digest = Offer::Digest::Sha256) const {
        return Offer{"V580W", WORKSTATION, random_bytes(size), digest};
    }

    std::unique_ptr<Child> start(const std::vector<std::string>& args, const fs::path& program = CLI_PROGRAM) const {
        return std::make_unique<Child>(program, args, work_ / "logs");
    }

    Finished run(const std::vector<std::string>& args, const fs::path& program = CLI_PROGRAM) const {
        auto child = start(args, program);
        EXPECT_TRUE(child->wait()) << "the program did not end: " << child->err();
        return Finished{child->exit_status(), child->out(), child->err()};
    }

    // The names in the save folder.
    std::vector<std::string> saved() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work_ / "save")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::uint64_t part_bytes(const fs::path& dir, const std::string& file) const {
        std::uint64_t sum = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().rfind(file + ".part", 0) == 0) sum += fs::file_size(e.path());
        }
        return sum;
    }

    // The bytes the server was asked for in ranged GETs, the one-byte probe left out.
    std::uint64_t ranged_bytes_asked(const std::string& path) const {
        std::uint64_t sum = 0;
        for (const auto& r : server_->requests_for(path)) {
            const auto range = r.header("Range");
            if (r.method != "GET" || !range || *range == "bytes=0-0") continue;
            std::uint64_t first = 0, last = 0;
            EXPECT_EQ(std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last), 2) << *range;
            sum += last - first + 1;
        }
        return sum;
    }

    fs::path save() const { return work_ / "save"; }

    fs::path work_;
    test_support::FixedPort port_{18580};
    std::unique_ptr<test_support::TestServer> server_;
};

TEST_F(CommandLine, ListsTheCatalogueAsATableAndAsJson) {
    const std::vector<Offer> offers{workstation(1000),
                                    Offer{"DB580", "Velmora580_Database.exe", random_bytes(2500), Offer::Digest::None}};
    offer(offers);
    const Finished table = run({"--list"});
    EXPECT_EQ(table.exit_status, 0);
    EXPECT_EQ(table.err, "");
    const auto lines = lines_of(table.out);
    ASSERT_EQ(lines.size(), 3u) << table.out;
    EXPECT_EQ(lines[0].rfind("PRODUCT ", 0), 0u);
    EXPECT_EQ(lines[1],
              "Velmora 580 Workstation  V580W  3.0.28   2026-12-01   1000  0.0  SHA-256  Velmora580_Workstation.exe");
    EXPECT_EQ(lines[2],
              "Velmora 580 Database     DB580  3.0.28   2026-12-01   2500  0.0  none     Velmora580_Database.exe");

    const Finished json = run({"--list", "--json"});
    EXPECT_EQ(json.exit_status, 0);
    EXPECT_EQ(json.err, "");
    boost::system::error_code ec;
    const boost::json::value listed = boost::json::parse(json.out, ec);
    ASSERT_FALSE(ec) << json.out;
    // Each object holds what the catalogue says of its record.
    ASSERT_EQ(listed.as_array().size(), offers.size());
    const char* names[] = {"Velmora 580 Workstation", "Velmora 580 Database"};
    for (std::size_t i = 0; i < offers.size(); ++i) {
        const boost::json::object& o = listed.as_array()[i].as_object();
        EXPECT_EQ(o.at("product").as_string(), names[i]);
        EXPECT_EQ(o.at("application_code").as_string(), offers[i].code);
        EXPECT_EQ(o.at("version").as_string(), "3.0.28");
        EXPECT_EQ(o.at("date").as_string(), "2026-12-01");
        EXPECT_EQ(o.at("size").to_number<std::uint64_t>(), offers[i].content.size());
        EXPECT_EQ(o.at("filename").as_string(), offers[i].file);
        EXPECT_EQ(o.at("sha512").as_bool(), false);
        EXPECT_EQ(o.at("sha256").as_bool(), offers[i].digest == Offer::Digest::Sha256);
    }
    // Listing fetched nothing but the catalogue, once per run.
    EXPECT_EQ(serve().requests_for(CATALOGUE_PATH).size(), 2u);
    EXPECT_EQ(serve().request_count(), 2u);
}

// --get into a folder: the file with each kind of digest, a mismatch (status 4, nothing under the
// name), standard output empty, standard error a log of plain lines without escape sequences.
TEST_F(CommandLine, GetsTheInstallerIntoTheFolderAndSaysWhereItIs) {
    struct Case {
        const char* name;
        Offer::Digest digest;
        int exit_status;
        std::string last_line;  // after the file's path
    };
    const std::string file = (save() / WORKSTATION).string();
    const Case cases[] = {
        {"SHA-256", Offer::Digest::Sha256, 0,
         "Done: " + file + " (3158073 bytes, verified against the catalogue's digest)"},
        {"SHA-512", Offer::Digest::Sha512, 0,
         "Done: " + file + " (3158073 bytes, verified against the catalogue's digest)"},
        {"no digest", Offer::Digest::None, 0,
         "Done: " + file + " (3158073 bytes; the catalogue publishes no digest to verify it against)"},
        {"wrong digest", Offer::Digest::Wrong, 4,
         "Download failed: Hash mismatch \u2014 expected " + std::string(128, '0') + ", got "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(save());
        fs::create_directories(save());
        const Offer o = workstation(3 * 1024 * 1024 + 12345, c.digest);
        offer({o});
        const Finished r = run({"--get", "v580w", "--dir", save().string()});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
        const auto lines = lines_of(r.err);
        ASSERT_GE(lines.size(), 3u) << r.err;
        EXPECT_EQ(lines.front(),
                  "Downloading Velmora 580 Workstation 3.0.28 (Velmora580_Workstation.exe, 3158073 "
                  "bytes) with HTTP from Microsoft Azure Blob into " +
                      save().string());
        EXPECT_EQ(lines.back().rfind(c.last_line, 0), 0u) << lines.back();
        // A plain line at each change of status; a fast download has no time for more.
        EXPECT_LE(lines.size(), 20u) << r.err;
        // In between, progress lines only: the transfer, then the finishing step.
        bool downloading = false, finishing = false;
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
            const std::string& l = lines[i];
            downloading = downloading || l.rfind("Downloading  ", 0) == 0;
            finishing = finishing || l.rfind("Assembling  ", 0) == 0 || l.rfind("Verifying  ", 0) == 0;
            EXPECT_NE(l.find(" / 3158073 bytes"), std::string::npos) << l;
        }
        EXPECT_TRUE(downloading && finishing) << r.err;
        if (c.exit_status == 0) {
            EXPECT_TRUE(read_file(save() / WORKSTATION) == o.content);
            EXPECT_EQ(saved(), std::vector<std::string>{WORKSTATION});  // no parts, no record
        } else {
            EXPECT_EQ(lines.back().find("; nothing was saved as " + file), lines.back().size() - 23 - file.size());
            EXPECT_TRUE(saved().empty()) << ::testing::PrintToString(saved());
        }
    }
}

TEST_F(CommandLine, ACatalogueThatCannotBeHadIsStatusThree) {
    // Nothing listens on the port yet.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list"}, {"--list", "--json"}, {"--get", "V580W", "--dir", save().string()}}) {
        SCOPED_TRACE(args.back());
        const Finished r = run(args);
        EXPECT_EQ(r.exit_status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Failed to fetch downloads: Network error: error sending request for url (" + CATALOGUE_URL + ")\n");
    }
    struct Case {
        test_support::Response response;
        std::string err;
    };
    const Case cases[] = {
        {{.status = 404},
         "Failed to fetch downloads: Network error: HTTP status client error (404 Not Found) for url (" +
             CATALOGUE_URL + ")\n"},
        {{.body = "[{\"application_code\":"},
         "Failed to fetch downloads: Network error: error decoding response body\n"},
        {{.body = "[]"}, "No downloads returned by API\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        serve().set_response(std::string(CATALOGUE_PATH), c.response);
        const Finished r = run({"--get", "V580W", "--dir", save().string()});
        EXPECT_EQ(r.exit_status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(saved().empty());
}

// Wrong usage is one line and status 2, and leaves the folder and the servers alone: what can be
// told from the command line is refused before the catalogue is asked for.
TEST_F(CommandLine, WrongUsageTouchesNothing) {
    offer({workstation(1000)});
    test_support::write_file(save() / "kept.txt", "mine");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool asks_catalogue;
    };
    const std::string dir = save().string();
    const Case cases[] = {
        {{"--get", "V580W", "--dir", dir, "--verbose"},
         "Wrong usage: unknown option \"--verbose\" (see --help)\n",
         false},
        {{"--get", "V580W", "V580S", "--dir", dir},
         "Wrong usage: only one product at a time: \"V580W\" and then "
         "\"V580S\" (see --help)\n",
         false},
        {{"--get", "V580W", "--dir", dir + "/kept.txt"},
         "Wrong usage: \"" + dir +
             "/kept.txt\" is not a folder (see "
             "--help)\n",
         false},
        {{"--get", "V580W", "--dir", dir + "/new"},
         "Wrong usage: the folder \"" + dir +
             "/new\" does not exist (see "
             "--help)\n",
         false},
        {{"--get", "V580S", "--dir", dir}, "Selected product has no download entry: Velmora 580 Server\n", true},
        {{"--get", "V580W", "--source", "talvane", "--dir", dir},
         "Velmora 580 Workstation is not offered from Talvane Server (only from Microsoft Azure Blob)\n",
         true},
        {{"--get", "V580W", "--method", "sdk", "--dir", dir},
         "Microsoft Azure Blob offers Velmora 580 Workstation with HTTP only, not with Azure Blob SDK\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        serve().clear_log();
        const Finished r = run(c.args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(serve().request_count(), c.asks_catalogue ? 1u : 0u);
        EXPECT_TRUE(serve().requests_for(WORKSTATION_PATH).empty());
        EXPECT_EQ(saved(), std::vector<std::string>{"kept.txt"});
    }
    EXPECT_FALSE(fs::exists(save() / "new"));
}

// Ctrl+C (SIGINT) or SIGTERM: the download stops, its parts and record stay, the status is 130;
// the next --get asks the server only for the bytes that are missing. A second interrupt ends at
// once.
TEST_F(CommandLine, AnInterruptedGetIsFinishedByTheNextOneFromWhatItKept) {
    const Offer o = workstation(2 * 1024 * 1024);
    test_support::FileOptions slow;  // some six seconds in five ranges
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    offer({o}, slow);
    auto child = start({"--get", "V580W", "--dir", save().string()});
    // A tenth of the file has arrived once the log says so.
    ASSERT_TRUE(wait_until([&] { return logged_percent(child->err()) >= 10; }, 30s)) << child->err();
    child->send(SIGINT);
    ASSERT_TRUE(child->wait(10s)) << child->err();
    EXPECT_EQ(child->exit_status(), 130) << child->err();
    EXPECT_EQ(child->out(), "");
    const auto lines = lines_of(child->err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Interrupted: " + WORKSTATION + " is not finished; what was fetched stays in " +
                                save().string() + " for the next run");
    EXPECT_FALSE(fs::exists(save() / WORKSTATION));
    EXPECT_TRUE(fs::exists(save() / (WORKSTATION + ".download_info")));
    const std::uint64_t kept = part_bytes(save(), WORKSTATION);
    EXPECT_GE(kept, o.content.size() / 10);
    ASSERT_LT(kept, o.content.size());

    // SIGTERM (a service manager stopping the job) is an interrupt too.
    auto stopped = start({"--get", "V580W", "--dir", save().string()});
    ASSERT_TRUE(wait_until([&] { return logged_percent(stopped->err()) >= 0; }, 30s)) << stopped->err();
    stopped->send(SIGTERM);
    ASSERT_TRUE(stopped->wait(10s)) << stopped->err();
    EXPECT_EQ(stopped->exit_status(), 130) << stopped->err();
    EXPECT_EQ(lines_of(stopped->err()).back().rfind("Interrupted: " + WORKSTATION + " is not finished", 0), 0u);
    EXPECT_GE(part_bytes(save(), WORKSTATION), kept);

    // Two interrupts in a row (SIGINT and SIGTERM, which do not merge as two SIGINTs could): the
    // process ends at once, still with 130, and says so. Both are sent once the program is
    // stopped, so the second is there before the first can be acted on.
    auto twice = start({"--get", "V580W", "--dir", save().string()});
    ASSERT_TRUE(wait_until([&] { return logged_percent(twice->err()) >= 0; }, 30s)) << twice->err();
    ASSERT_TRUE(twice->stop());
    twice->send(SIGINT);
    twice->send(SIGTERM);
    twice->send(SIGCONT);
    ASSERT_TRUE(twice->wait(10s)) << twice->err();
    EXPECT_EQ(twice->exit_status(), 130) << twice->err();
    EXPECT_NE(twice->err().find("\nInterrupted again: stopped at once; what was fetched stays in " + save().string() +
                                " for the next run\n"),
              std::string::npos)
        << twice->err();
    EXPECT_TRUE(fs::exists(save() / (WORKSTATION + ".download_info")));

    const std::uint64_t before = part_bytes(save(), WORKSTATION);
    offer({o});  // at full speed
    serve().clear_log();
    const Finished r = run({"--get", "V580W", "--dir", save().string()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(read_file(save() / WORKSTATION) == o.content);
    EXPECT_EQ(ranged_bytes_asked(WORKSTATION_PATH), o.content.size() - before);
    EXPECT_EQ(saved(), std::vector<std::string>{WORKSTATION});
}

// The wizard in `app`, in a shell that says when it has ended.
std::string wizard_script(const fs::path& app) {
    return "sh -c " +
           shell_quote("cd " + shell_quote(app.string()) + " && ./velmora580-downloader; echo WIZARD-ENDED; read line");
}

// The wizard and --get share the save folder's files: a download quit in the wizard is finished by
// --get (which saves next to the program too), and one --get left is finished by the wizard.
TEST_F(CommandLine, TheWizardAndGetFinishWhatTheOtherLeft) {
    const fs::path app = work_ / "app";
    fs::create_directories(app);
    const fs::path program = app / "velmora580-downloader";
    fs::copy_file(CLI_PROGRAM, program);
    const Offer o = workstation(2 * 1024 * 1024);
    test_support::FileOptions slow;
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    offer({o}, slow);
    {
        TmuxSession tmux(wizard_script(app), 100, 40, 60s);
        ASSERT_TRUE(start_the_download(tmux));
        // Bytes have arrived once the transfer screen counts some.
        ASSERT_TRUE(tmux.wait_until([&] {
            const std::string s = tmux.screen();
            const auto at = s.find("Downloaded: ");
            return at != std::string::npos && s.compare(at, 14, "Downloaded: 0 ") != 0;
        })) << tmux.screen();
        tmux.send("q");
        ASSERT_TRUE(tmux.wait_for("WIZARD-ENDED", 10s)) << tmux.screen();
    }
    ASSERT_TRUE(fs::exists(app / (WORKSTATION + ".download_info")));
    const std::uint64_t kept = part_bytes(app, WORKSTATION);
    ASSERT_GT(kept, 0u);
    offer({o});
    serve().clear_log();
    const Finished r = run({"--get", "Velmora 580 Workstation"}, program);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lines_of(r.err).back(),
              "Done: " + (app / WORKSTATION).string() + " (2097152 bytes, verified against the catalogue's digest)");
    EXPECT_TRUE(read_file(app / WORKSTATION) == o.content);
    EXPECT_EQ(ranged_bytes_asked(WORKSTATION_PATH), o.content.size() - kept);

    // The other way round: --get interrupted, the wizard finishes it.
    fs::remove(app / WORKSTATION);
    offer({o}, slow);
    auto child = start({"--get", "V580W"}, program);
    ASSERT_TRUE(wait_until([&] { return logged_percent(child->err()) >= 10; }, 30s)) << child->err();
    child->send(SIGINT);
    ASSERT_TRUE(child->wait(10s));
    EXPECT_EQ(child->exit_status(), 130);
    const std::uint64_t left = part_bytes(app, WORKSTATION);
    ASSERT_GT(left, 0u);
    offer({o});
    serve().clear_log();
    TmuxSession tmux(wizard_script(app), 100, 40, 60s);
    ASSERT_TRUE(start_the_download(tmux));
    ASSERT_TRUE(tmux.wait_for("Download finished. Press q to quit.")) << tmux.screen();
    tmux.send("q");
    ASSERT_TRUE(tmux.wait_for("WIZARD-ENDED", 10s)) << tmux.screen();
    EXPECT_TRUE(read_file(app / WORKSTATION) == o.content);
    EXPECT_EQ(ranged_bytes_asked(WORKSTATION_PATH), o.content.size() - left);
}

// On a terminal the progress is one line that changes in place, the taskbar shows the percent,
// and Ctrl+C ends with the line kept, the taskbar cleared, the status 130 and the terminal as it
// was.
TEST_F(CommandLine, OnATerminalTheLineChangesInPlaceAndCtrlCGivesTheTerminalBack) {
    const Offer o = workstation(2 * 1024 * 1024);
    test_support::FileOptions slow;
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    offer({o}, slow);
    const fs::path logs = work_ / "logs";
    // The shell ignores Ctrl+C (as an interactive one would, with the program in front) and
    // lives on to tell the status; the program catches it whatever it inherited.
    const std::string script = "trap '' INT; cd " + shell_quote(logs.string()) + " && stty -a > before.txt; " +
                               shell_quote(CLI_PROGRAM) + " --get V580W --dir " + shell_quote(save().string()) +
                               "; echo \"exit=$?\" > status.txt; stty -a > after.txt; echo CLI-ENDED; read line";
    // Wide enough for the first line, which names the folder.
    TmuxSession tmux("sh -c " + shell_quote(script), 250, 20, 60s);
    tmux.copy_output_to((logs / "output.bin").string());
    // A few updates of the percent.
    ASSERT_TRUE(tmux.wait_until([&] { return progress_sent(read_file(logs / "output.bin")).size() >= 3; }))
        << tmux.screen();
    const auto rows = lines_of(tmux.screen());
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("Downloading Velmora 580 Workstation 3.0.28 (", 0), 0u) << tmux.screen();
    EXPECT_EQ(rows[1].rfind("Downloading  ", 0), 0u) << tmux.screen();
    EXPECT_NE(rows[1].find(" bytes  "), std::string::npos) << tmux.screen();
    // Still one progress line: the updates wrote over it.
    EXPECT_EQ(rows.size() > 2 ? rows[2] : "", "") << tmux.screen();
    tmux.send("C-c");
    ASSERT_TRUE(tmux.wait_for("CLI-ENDED", 10s)) << tmux.screen();
    EXPECT_EQ(read_file(logs / "status.txt"), "exit=130\n");
    EXPECT_EQ(read_file(logs / "before.txt"), read_file(logs / "after.txt"));
    EXPECT_NE(tmux.screen().find("Interrupted: " + WORKSTATION + " is not finished; what was fetched stays in"),
              std::string::npos)
        << tmux.screen();
    std::vector<std::string> sent;
    EXPECT_TRUE(tmux.wait_until([&] {
        sent = progress_sent(read_file(logs / "output.bin"));
        return !sent.empty() && sent.back() == "0;0";
    })) << (sent.empty() ? std::string("no progress sent") : "last progress " + sent.back());
    EXPECT_EQ(sent.front().rfind("1;", 0), 0u);
    EXPECT_EQ(tmux.pane_format("#{cursor_flag}"), "1");
    EXPECT_TRUE(fs::exists(save() / (WORKSTATION + ".download_info")));
}

}  // namespace
}  // namespace velmora
