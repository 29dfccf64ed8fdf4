// The Runtime line and the mirror notice: drawn into a buffer, followed from the job's view, and
// from a real job that falls over from a refusing mirror to a serving one. With one mirror every
// text stays as it was.
#include <gtest/gtest.h>

#include <thread>

#include "buffer_probe.hpp"
#include "circuit_breaker/breaker_registry.hpp"
#include "fixtures.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "wizard/render_frame.hpp"
#include "wizard/wizard_keys.hpp"
#include "wizard/wizard_steps.hpp"

namespace velmora {
namespace {

using namespace wizard_test;
using terminal::key;
using terminal::KeyCode;
using tui::Color;

// Follows the mirror in use from a MirrorView into the wizard state and from there onto the
// screen. follow_mirror compares the view with the one the state holds and rewrites the status
// line when it differs; render_frame then draws that line with the notice and reason under it. The
// last test gets its views from a running job through check_job_outcome, which must be called
// repeatedly because it is what carries a snapshot into the state and changes the screen.
constexpr std::string_view ROUTE = "Downloading with HTTP from Microsoft Azure Blob";

TEST(MirrorRuntimeLine, NamesTheMirrorInUseOnlyWhenThereAreSeveral) {
    struct Case {
        const char* name;
        MirrorView view;
        std::string line;
    };
    // Each view gives the mirror's number, how many there are, its host, then the notice and the
    // reason. The suffix depends on the count, not the number: 1 of 1 adds nothing, while 1 of 2
    // is already named.
    const Case cases[] = {
        {"one mirror", {1, 1, "us1.example.net", "", ""}, std::string(ROUTE)},
        {"second of four",
         {2, 4, "eu1.example.net", "Mirror 1 of 4 ...", "Network error: ..."},
         std::string(ROUTE) + " (mirror 2 of 4: eu1.example.net)"},
        {"with a port", {1, 2, "127.0.0.1:8081", "", ""}, std::string(ROUTE) + " (mirror 1 of 2: 127.0.0.1:8081)"},
    };
    for (const auto& c : cases) {
        WizardState state = state_with(full_catalogue());
        state.route_text = std::string(ROUTE);
        state.status_message = "Paused";  // what a key left there, kept while the mirror stays
        // An empty view equals the one a new state holds, so nothing has changed and the text left
        // by a key survives. The next call brings a different view and replaces it.
        follow_mirror(state, MirrorView{});
        EXPECT_EQ(state.status_message, "Paused") << c.name;
        follow_mirror(state, c.view);
        EXPECT_EQ(state.status_message, c.line) << c.name;
        EXPECT_EQ(state.mirror, c.view) << c.name;
    }
}

// At 100x36 the Runtime panel has room under the line for the notice and its reason, both in the
// warning colour. Without a notice the second row stays empty.
TEST(MirrorRuntimeLine, TheNoticeGoesUnderTheRuntimeLine) {
    WizardState state = state_with(full_catalogue());
    state.screen = Screen::DownloadInProgress;
    state.route_text = std::string(ROUTE);
    const std::string notice = "Mirror 1 of 2 (us1.example.net) failed, switched to mirror 2 (eu1.example.net)";
    const std::string reason = "Network error: error sending request for url (https://us1.example.net/f/ws.exe)";
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "after a change" : "before any");
        follow_mirror(state, changed ? MirrorView{2, 2, "eu1.example.net", notice, reason}
                                     : MirrorView{1, 2, "us1.example.net", "", ""});
        tui::Buffer buf(tui::Rect{0, 0, 100, 36});
        render_frame(buf, state, ProgressSnapshot{}, std::chrono::steady_clock::time_point{});
        const auto runtime = find_text(buf, "┌Runtime─");
        ASSERT_TRUE(runtime);
        // The found position is the panel's top border, so its first text row is one below. Text
        // starts at column 1, after the left border.
        const auto line_row = static_cast<std::uint16_t>(runtime->y + 1);
        EXPECT_EQ(row_slice(buf, line_row, 1, static_cast<std::uint16_t>(1 + state.status_message.size())),
                  state.status_message);
        // Columns 1 to 98, the whole inner width at 100 columns, so leftovers anywhere on the row
        // would be seen.
        const std::string second = row_slice(buf, static_cast<std::uint16_t>(line_row + 1), 1, 99);
        if (!changed) {
            EXPECT_EQ(second.find_first_not_of(' '), std::string::npos) << second;
            continue;
        }
        EXPECT_EQ(second.substr(0, notice.size()), notice);
        const auto reason_row = static_cast<std::uint16_t>(line_row + 2);
        EXPECT_EQ(row_slice(buf, reason_row, 1, static_cast<std::uint16_t>(1 + reason.size())), reason);
        for (const std::uint16_t row : {static_cast<std::uint16_t>(line_row + 1), reason_row}) {
            EXPECT_EQ(buf.at(1, row).fg, Color::rgb(251, 191, 36)) << row;
        }
    }
}

// A real job from the review screen: the record's us1 refuses connections, its eu1 serves.
TEST(MirrorRuntimeLine, AJobFallsOverAndTheScreenFollows) {
    auto rt = Runtime::create();
    ASSERT_TRUE(rt);
    auto built = http::build_http_client();
    ASSERT_TRUE(built);
    EngineSettings engine;
    engine.client = std::move(*built);
    engine.breaker = std::make_shared<BreakerRegistry>();
    test_support::TempDir scratch("velmora-wizard-mirrors-");
    test_support::TestServer server;
    const std::string content(50000, 'm');
    server.set_file("/f/ws.exe", content);
    std::string refused;
    {
        // This server lives only to obtain a port. Once the block ends nothing listens there, so
        // the saved address refuses connections at once instead of timing out.
        test_support::TestServer gone;
        refused = gone.url("/f/ws.exe");
    }
    // The refusing address goes in first and the serving one second, which fixes the order the job
    // tries them in. The third address is absent, hence two mirrors in the texts below.
    auto rec = with_uris(record("V580W", "ws.exe", static_cast<std::int64_t>(content.size())), refused,
                         server.url("/f/ws.exe"), std::nullopt);

    WizardState state = make_wizard_state({rec}, (*rt)->handle(), scratch.path());
    state.engine = engine;
    state.screen = Screen::PickProduct;
    // One Enter each for product, source, method and review; the fourth starts the job.
    for (int i = 0; i < 4; ++i) handle_key(state, key(KeyCode::Enter));
    ASSERT_EQ(state.screen, Screen::DownloadInProgress);
    const std::string first_server = refused.substr(7, refused.find('/', 7) - 7);
    // No snapshot has been handed to the state yet, so this is the line set at the start, whatever
    // the job has done meanwhile.
    EXPECT_EQ(state.status_message, std::string(ROUTE) + " (mirror 1 of 2: " + first_server + ")");

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (state.screen == Screen::DownloadInProgress && std::chrono::steady_clock::now() < end) {
        // Stands in for the wizard's loop. The deadline keeps a stuck job from hanging the test;
        // the screen check after the loop then fails.
        check_job_outcome(state, state.job->snapshot());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(state.screen, Screen::Completed);
    EXPECT_EQ(state.mirror.number, 2u);
    // The size less 8 drops the 7 characters of the scheme and the closing slash.
    EXPECT_EQ(state.mirror.notice, "Mirror 1 of 2 (" + first_server + ") failed, switched to mirror 2 (" +
                                       server.url("/").substr(7, server.url("/").size() - 8) + ")");
    EXPECT_EQ(state.mirror.reason, "Network error: error sending request for url (" + refused + ")")
        << state.mirror.notice;
    // The job is released first, while the client and the runtime it works with still exist; then
    // the client is stopped.
    state.job.reset();
    engine.client->stop();
}

}  // namespace
}  // namespace velmora
