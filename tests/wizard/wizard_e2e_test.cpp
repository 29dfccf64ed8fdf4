// The program end to end in a real terminal (tmux): the loopback build fetches its catalogue
// from the test server on port 18580 and downloads a file into the folder it was copied to.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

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
        program_ = dir_ / "velmora580-downloader";
        fs::copy_file(WIZARD_PROGRAM, program_);
    }

    void serve(const std::string& content, test_support::FileOptions options = {}) {
        server_.set_file("/files/Velmora580_Workstation.exe", content, options);
        const std::string catalogue =
            R"([{"application_code":"V580W","filename":"Velmora580_Workstation.exe",)"
            R"("product_grpoup":"Velmora 580","description":"Workstation installer",)"
            R"("date":null,"size":)" +
            std::to_string(content.size()) + R"(,"version":"3.0.28.1","uri_azure_us1":")" +
            server_.url("/files/Velmora580_Workstation.exe") + R"(","hash_sha256":")" +
            sha256_hex(content) + R"("}])";
        server_.set_response(std::string(CATALOGUE_PATH),
                             {.status = 200,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = catalogue});
    }

    // The port is fixed by the program's build; another test process of this machine may still
    // hold it for a moment (ctest serialises its own users with a resource lock).
    static std::unique_ptr<test_support::TestServer> bind_catalogue_port() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                return std::make_unique<test_support::TestServer>(test_support::ServerOptions{.port = 18580});
            } catch (const std::exception&) {
                if (std::chrono::steady_clock::now() >= end) throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    test_support::TempDir scratch_{"velmora-wizard-e2e-"};
    fs::path dir_ = scratch_.path();
    fs::path program_;
    std::unique_ptr<test_support::TestServer> server_holder_ = bind_catalogue_port();
    test_support::TestServer& server_ = *server_holder_;
};

TEST_F(WizardEndToEnd, DownloadsTheChosenFileNextToTheProgram) {
    const std::string content = random_bytes(3 * 1024 * 1024 + 12345);
    serve(content);
    TmuxSession tmux(
        "sh -c " + shell_quote("cd " + shell_quote(dir_.string()) + " && exec ./velmora580-downloader"),
        100, 40);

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
    EXPECT_NE(tmux.screen().find("Size: 3158073 bytes  (3.0 MB)"), std::string::npos)
        << tmux.screen();
    EXPECT_NE(tmux.screen().find("Save dir: " + dir_.string()), std::string::npos);
    tmux.send("Enter");
    ASSERT_TRUE(tmux.wait_for("Active transfer")) << tmux.screen();
    ASSERT_TRUE(tmux.wait_for("Download finished. Press q to quit.", std::chrono::seconds(60)))
        << tmux.screen();
    EXPECT_NE(tmux.screen().find("OK Completed"), std::string::npos);

    tmux.send("q");
    const fs::path file = dir_ / "Velmora580_Workstation.exe";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(read_file(file) == content) << "downloaded file differs";
}

TEST_F(WizardEndToEnd, QuitDuringADownloadRestoresTheTerminal) {
    // A slow file keeps the transfer running while the user quits.
    test_support::FileOptions slow;
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    serve(random_bytes(8 * 1024 * 1024), slow);
    const std::string script =
        "cd " + shell_quote(dir_.string()) +
        " && stty -a > before.txt && ./velmora580-downloader; echo \"exit=$?\" > status.txt;"
        " stty -a > after.txt; echo WIZARD-ENDED; read line";
    TmuxSession tmux("sh -c " + shell_quote(script), 100, 40);

    ASSERT_TRUE(tmux.wait_for("Select Product")) << tmux.screen();
    EXPECT_EQ(tmux.pane_format("#{alternate_on}"), "1");
    EXPECT_EQ(tmux.pane_format("#{cursor_flag}"), "0");
    for (const char* next : {"Select Download Source", "Select Download Method",
                             "Confirm Download", "Active transfer"}) {
        tmux.send("Enter");
        ASSERT_TRUE(tmux.wait_for(next)) << tmux.screen();
    }
    ASSERT_TRUE(tmux.wait_for("Status: Downloading")) << tmux.screen();
    tmux.send("q");
    ASSERT_TRUE(tmux.wait_for("WIZARD-ENDED")) << tmux.screen();

    EXPECT_EQ(read_file(dir_ / "status.txt"), "exit=0\n");
    EXPECT_EQ(read_file(dir_ / "before.txt"), read_file(dir_ / "after.txt"));
    EXPECT_EQ(tmux.pane_format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.pane_format("#{cursor_flag}"), "1");
    EXPECT_FALSE(fs::exists(dir_ / "Velmora580_Workstation.exe"));
}

TEST_F(WizardEndToEnd, ResizingRedrawsTheWholeFrameInTheNewSize) {
    serve("tiny");
    TmuxSession tmux(
        "sh -c " + shell_quote("cd " + shell_quote(dir_.string()) + " && exec ./velmora580-downloader"),
        85, 30);
    ASSERT_TRUE(tmux.wait_for("Select Product")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("Path: Intro"), std::string::npos);  // no room at 30 rows
    EXPECT_EQ(tmux.screen().find("Error"), std::string::npos);        // 89 columns needed...

    tmux.resize(120, 45);
    // ... and a taller console shows the breadcrumb and the tip.
    ASSERT_TRUE(tmux.wait_for("Path: Intro > Product  | Save dir: " + dir_.string()))
        << tmux.screen();
    ASSERT_TRUE(tmux.wait_for("Use arrows and Enter to navigate")) << tmux.screen();
    const std::string screen = tmux.screen();
    EXPECT_NE(screen.find("  Done  │  Error  "), std::string::npos) << screen;
    // The old frame's bottom border (row 29) is gone: the whole screen was redrawn.
    std::istringstream rows(screen);
    std::string row;
    for (int y = 0; std::getline(rows, row) && y < 45; ++y) {
        if (y == 29) {
            EXPECT_EQ(row.find("└"), std::string::npos) << row;
        }
    }
    tmux.send("q");
}

TEST_F(WizardEndToEnd, ControlCQuitsFromTheSplash) {
    serve("tiny");
    const std::string script =
        "cd " + shell_quote(dir_.string()) +
        " && stty -a > before.txt && ./velmora580-downloader; echo \"exit=$?\" > status.txt;"
        " stty -a > after.txt; echo WIZARD-ENDED; read line";
    TmuxSession tmux("sh -c " + shell_quote(script), 100, 40);
    ASSERT_TRUE(tmux.wait_for("Boot sequence")) << tmux.screen();
    tmux.send("C-c");
    ASSERT_TRUE(tmux.wait_for("WIZARD-ENDED")) << tmux.screen();
    EXPECT_EQ(read_file(dir_ / "status.txt"), "exit=0\n");
    EXPECT_EQ(read_file(dir_ / "before.txt"), read_file(dir_ / "after.txt"));
    EXPECT_EQ(tmux.pane_format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.pane_format("#{cursor_flag}"), "1");
}

}  // namespace
}  // namespace velmora
