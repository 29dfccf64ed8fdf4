// The built program (a loopback variant) as users run it: its one stderr line and exit status
// for each way the catalogue fetch can end before the wizard would start, and when the wizard
// cannot take the console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fixed_port.hpp"
#include "test_server.hpp"

using namespace std::chrono_literals;
using velmora::test_support::FixedPort;
using velmora::test_support::Response;
using velmora::test_support::TestServer;

namespace {

constexpr std::uint16_t PORT = 18580;  // the loopback program is built for it
const std::string CATALOGUE_PATH = "/api/velmora580publicdownloads/v1/downloads";
const std::string CATALOGUE_URL = "http://127.0.0.1:18580" + CATALOGUE_PATH;

struct Run {
    int exit_status = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

// Runs the program with stdin on /dev/null (not a terminal), collecting stdout and stderr;
// killed after the deadline.
Run run_program(std::chrono::seconds deadline = 20s) {
    Run run;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in < 0 || dup2(null_in, STDIN_FILENO) < 0) _exit(126);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
            unsetenv(name);
        }
        execl(LOOPBACK_PROGRAM, LOOPBACK_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0 && std::chrono::steady_clock::now() < end) {
        if (poll(fds, 2, 200) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    if (open_fds > 0) kill(pid, SIGKILL);
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

// Every test holds the program's port, also against other test runs on this machine.
class Program : public ::testing::Test {
protected:
    FixedPort port_{PORT};
};

TEST_F(Program, UnreachableCatalogueService) {
    auto run = run_program();  // nothing listens on the port
    EXPECT_EQ(run.err,
              "Failed to fetch downloads: Network error: error sending request for url (" + CATALOGUE_URL + ")\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_status, 0);
}

TEST_F(Program, CatalogueAnswersThatEndTheProgram) {
    auto server = port_.serve();
    struct Case {
        const char* name;
        Response response;
        std::string err;
    };
    const Case cases[] = {
        {"404",
         {.status = 404},
         "Failed to fetch downloads: Network error: HTTP status client error (404 Not Found) for url (" +
             CATALOGUE_URL + ")\n"},
        {"reason phrase that would retitle the window and clear the screen",
         {.status = 410, .reason = "Gone\x1B]0;pwned\x07\x1B[2J Fishing"},
         "Failed to fetch downloads: Network error: HTTP status client error (410 Gone\xEF\xBF\xBD]0;pwned"
         "\xEF\xBF\xBD\xEF\xBF\xBD[2J Fishing) for url (" +
             CATALOGUE_URL + ")\n"},
        {"empty list", {.body = "[]"}, "No downloads returned by API\n"},
        {"invalid json",
         {.body = "[{\"application_code\":"},
         "Failed to fetch downloads: Network error: error decoding response body\n"},
        {"missing field",
         {.body =
              R"([{"application_code":"V580W","filename":"a.exe","product_grpoup":"g","description":"d","size":1}])"},
         "Failed to fetch downloads: Network error: error decoding response body\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->set_response(CATALOGUE_PATH, c.response);
        auto run = run_program();
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.err.find_first_of("\x1B\x07"), std::string::npos);
        EXPECT_EQ(run.out, "");  // the screen was never taken
        EXPECT_EQ(run.exit_status, 0);
    }
    EXPECT_EQ(server->requests_for(CATALOGUE_PATH).size(), std::size(cases));  // one fetch per run, no retry
}

TEST_F(Program, ConsoleThatCannotBeTakenIsReportedWithStatusZero) {
    // A good catalogue, so the wizard starts; its standard input is /dev/null, not a terminal.
    auto server = port_.serve();
    server->set_response(CATALOGUE_PATH,
                         {.body = R"([{"application_code":"V580W","filename":"a.exe","product_grpoup":"g",)"
                                  R"("description":"d","size":1,"version":"1"}])"});
    auto run = run_program();
    EXPECT_EQ(run.err, "TUI failed: cannot read the terminal mode: Inappropriate ioctl for device\n");
    EXPECT_EQ(run.out, "");  // nothing was drawn, nothing switched
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(server->requests_for(CATALOGUE_PATH).size(), 1u);
}

}  // namespace
