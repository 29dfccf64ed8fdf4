// The beacon: what the wizard sends outside its window for each phase of a job, byte for byte,
// that it sends only changes, that its figure only grows, that it rings once when a job ends
// unseen, and the same through the loop with a real job on the loopback server (paused and
// resumed, too).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "circuit_breaker/circuit_breaker.hpp"
#include "fixtures.hpp"
#include "job_rig.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "wizard/beacon.hpp"
#include "wizard/wizard_keys.hpp"
#include "wizard/wizard_loop.hpp"

namespace velmora {
namespace {

using namespace wizard_test;
using terminal::status_sequences;
using terminal::TaskbarState;
using terminal::WindowStatus;
using Tag = DownloadStatus::Tag;

const std::string PLAIN_TITLE = "\x1b]2;Velmora 580 Downloader\x07";

BeaconView view(BeaconPhase phase, std::uint8_t percent = 0) { return {phase, percent, "ws.exe"}; }

// What the window shows once the wizard has sent `shown`, starting from an untouched window.
BeaconSent after(const std::optional<BeaconView>& shown) {
    if (!shown) return {};
    return next_beacon(BeaconSent{}, *shown, true).sent;
}

TEST(Beacon, SendsTheBytesOfEachPhaseOnlyWhenTheyChange) {
    const BeaconView running = view(BeaconPhase::Running, 42);
    struct Case {
        const char* name;
        std::optional<BeaconView> shown;  // none: a window the wizard has not touched yet
        BeaconView now;
        bool focused;
        std::string bytes;
    };
    const Case cases[] = {
        {"first frame of the wizard", std::nullopt, view(BeaconPhase::NoJob), true, PLAIN_TITLE},
        {"idle wizard", view(BeaconPhase::NoJob), view(BeaconPhase::NoJob), true, ""},
        {"job starts", view(BeaconPhase::NoJob), running, true,
         "\x1b]9;4;1;42\x07\x1b]2;42% \u00b7 ws.exe \u2014 Velmora 580 Downloader\x07"},
        {"same percent again", running, running, true, ""},
        {"one percent more", running, view(BeaconPhase::Running, 43), true,
         "\x1b]9;4;1;43\x07\x1b]2;43% \u00b7 ws.exe \u2014 Velmora 580 Downloader\x07"},
        {"paused", running, view(BeaconPhase::Paused, 42), true,
         "\x1b]9;4;4;42\x07\x1b]2;42% \u00b7 Paused \u00b7 ws.exe \u2014 Velmora 580 Downloader\x07"},
        {"resumed", view(BeaconPhase::Paused, 42), running, true,
         "\x1b]9;4;1;42\x07\x1b]2;42% \u00b7 ws.exe \u2014 Velmora 580 Downloader\x07"},
        {"done in view", running, view(BeaconPhase::Done, 100), true, "\x1b]9;4;0;0\x07" + PLAIN_TITLE},
        {"done unseen", running, view(BeaconPhase::Done, 100), false, "\x1b]9;4;0;0\x07" + PLAIN_TITLE + "\x07"},
        {"done rings once", view(BeaconPhase::Done, 100), view(BeaconPhase::Done, 100), false, ""},
        {"failed in view", running, view(BeaconPhase::Failed, 42), true, "\x1b]9;4;2;42\x07" + PLAIN_TITLE},
        {"failed unseen", running, view(BeaconPhase::Failed, 42), false, "\x1b]9;4;2;42\x07" + PLAIN_TITLE + "\x07"},
        {"failed rings once", view(BeaconPhase::Failed, 42), view(BeaconPhase::Failed, 42), false, ""},
        {"cancelled unseen: no bell", running, view(BeaconPhase::Cancelled, 42), false,
         "\x1b]9;4;0;0\x07" + PLAIN_TITLE},
        {"result screen after done", view(BeaconPhase::Done, 100), view(BeaconPhase::NoJob), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BeaconStep step = next_beacon(after(c.shown), c.now, c.focused);
        EXPECT_EQ(status_sequences(step.status), c.bytes);
        // What was sent is what the window shows: the same view again sends nothing.
        EXPECT_TRUE(next_beacon(step.sent, c.now, c.focused).status.empty());
    }
}

TEST(Beacon, ViewsTheJobOnItsScreens) {
    WizardState state = state_with({record("V580W", "ws.exe")});
    state.selected_download = state.downloads.front();
    ProgressSnapshot snap;
    snap.bytes_done = 420;
    snap.bytes_total = 1000;

    EXPECT_EQ(beacon_view(state, snap), BeaconView{});  // no job
    // A job that never ran still stands for one in the state; its outcome is not read here.
    state.job.emplace();
    // 42 % of the bytes: 42 % of the download's 90 points while downloading, of combining's 5
    // after the download's 90 while combining; verifying adds its hashed share (none here) to 95.
    struct Case {
        Screen screen;
        Tag tag;
        BeaconPhase phase;
        std::uint8_t figure;
    };
    const Case cases[] = {
        {Screen::DownloadInProgress, Tag::Idle, BeaconPhase::Running, 37},
        {Screen::DownloadInProgress, Tag::Downloading, BeaconPhase::Running, 37},
        {Screen::DownloadInProgress, Tag::Retrying, BeaconPhase::Running, 37},
        {Screen::DownloadInProgress, Tag::Assembling, BeaconPhase::Running, 92},
        {Screen::DownloadInProgress, Tag::Verifying, BeaconPhase::Running, 95},
        {Screen::DownloadInProgress, Tag::Paused, BeaconPhase::Paused, 37},
        {Screen::DownloadInProgress, Tag::Failed, BeaconPhase::Failed, 37},
        {Screen::DownloadInProgress, Tag::Done, BeaconPhase::Done, 100},
        {Screen::DownloadInProgress, Tag::Cancelled, BeaconPhase::Cancelled, 37},
        {Screen::AttentionRequired, Tag::Failed, BeaconPhase::Failed, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tag));
        state.screen = c.screen;
        snap.status = {c.tag};
        EXPECT_EQ(beacon_view(state, snap), (BeaconView{c.phase, c.figure, "ws.exe"}));
    }
    state.screen = Screen::Completed;
    EXPECT_EQ(beacon_view(state, snap), BeaconView{});
}

// The figure outside the window is the whole job's and never runs backwards: the download fills
// it to 90, combining to 95, verifying to 100, and where the job goes back it holds. Under wine
// the title once went 99 % -> 26 % as combining began, each phase counted from its own zero.
TEST(Beacon, TheFigureOutsideTheWindowOnlyGrows) {
    WizardState state = state_with({record("V580W", "ws.exe")});
    state.selected_download = state.downloads.front();
    state.job.emplace();
    state.screen = Screen::DownloadInProgress;
    const auto snap = [](Tag tag, std::uint64_t done, double hashed = 0) {
        ProgressSnapshot s;
        s.status = {tag};
        s.bytes_done = done;
        s.bytes_total = tag == Tag::Idle ? 0 : 1000;
        s.speed = hashed;  // the hashed share while Verifying
        return s;
    };
    struct Step {
        const char* what;
        ProgressSnapshot snapshot;
        int sent;  // the figure sent, or -1 for nothing
    };
    const Step steps[] = {
        {"probing", snap(Tag::Idle, 0), 0},
        {"first bytes", snap(Tag::Downloading, 100), 9},
        {"half", snap(Tag::Downloading, 500), 45},
        {"the gauge at 99 %", snap(Tag::Downloading, 990), 89},
        {"every byte", snap(Tag::Downloading, 1000), 90},
        {"combining begins, chunk 0 counted at once", snap(Tag::Assembling, 260), 91},
        {"combining ends", snap(Tag::Assembling, 1000), 95},
        {"verifying begins", snap(Tag::Verifying, 1000, 0), -1},
        {"verifying, 40 % hashed", snap(Tag::Verifying, 1000, 40), 97},
        {"the finishing failed: a retry, every part kept", snap(Tag::Retrying, 1000), -1},
        {"the parts again", snap(Tag::Downloading, 1000), -1},
        {"combining again", snap(Tag::Assembling, 600), -1},
        {"verifying again, 80 % hashed", snap(Tag::Verifying, 1000, 80), 99},
        {"verified", snap(Tag::Verifying, 1000, 100), 100},
    };
    BeaconSent sent;
    int shown = -1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const BeaconStep next = next_beacon(sent, beacon_view(state, step.snapshot), true);
        if (step.sent < 0) {
            EXPECT_EQ(status_sequences(next.status), "");
        } else {
            const std::string figure = std::to_string(step.sent);
            EXPECT_EQ(status_sequences(next.status), "\x1b]9;4;1;" + figure + "\x07\x1b]2;" + figure +
                                                         "% \u00b7 ws.exe \u2014 Velmora 580 Downloader\x07");
            EXPECT_GT(step.sent, shown) << "the figure went back";
            shown = step.sent;
        }
        sent = next.sent;
    }
}

// A console whose input is the given events, then the keys `press` asks for as it sees what the
// loop sent so far, then nothing until the state has sat on a result screen for one more frame
// (or the deadline passes), then q. It keeps what the loop sent outside the window.
class WatchingTerminal final : public terminal::Terminal {
public:
    using Press = std::function<std::optional<terminal::Event>(const std::vector<WindowStatus>&)>;

    WatchingTerminal(const WizardState& state, std::vector<terminal::Event> events, Press press = {})
        : state_(state), events_(std::move(events)), press_(std::move(press)) {}

    Result<void, std::string> enter_modes() override { return {}; }
    Result<void, std::string> leave() override { return {}; }
    terminal::TerminalSize size() const override { return {100, 40}; }
    Result<void, std::string> write(std::string_view) override { return {}; }
    Result<void, std::string> show_status(const WindowStatus& status) override {
        statuses.push_back(status);
        return {};
    }
    Result<std::optional<terminal::Event>, std::string> poll_event(std::chrono::milliseconds timeout) override {
        if (next_ < events_.size()) return std::optional<terminal::Event>(events_[next_++]);
        if (press_) {
            if (auto key = press_(statuses)) return key;
        }
        const bool ended = state_.screen == Screen::Completed || state_.screen == Screen::AttentionRequired;
        if ((ended && ++frames_after_end_ > 1) || std::chrono::steady_clock::now() > deadline_)
            return std::optional<terminal::Event>(terminal::char_key(U'q'));
        // As a console with no input: the wait runs out.
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
        return std::optional<terminal::Event>{};
    }

    std::vector<WindowStatus> statuses;

private:
    const WizardState& state_;
    std::vector<terminal::Event> events_;
    Press press_;
    std::size_t next_ = 0;
    int frames_after_end_ = 0;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
};

class BeaconLoopTest : public JobRigTest {
protected:
    BeaconLoopTest() : JobRigTest("velmora-wizard-beacon-") {}

    // Starts the download of `rec` from the review screen, as Enter does.
    void start(Velmora580Download rec) {
        state_ = make_wizard_state({std::move(rec)}, runtime_->handle(), scratch_.path());
        state_.engine = engine_;
        state_.screen = Screen::PickProduct;
        for (int i = 0; i < 4; ++i) handle_key(state_, terminal::key(terminal::KeyCode::Enter));
        ASSERT_EQ(state_.screen, Screen::DownloadInProgress);
    }
};

TEST_F(BeaconLoopTest, AJobThatEndsUnseenRingsOnce) {
    using terminal::FocusEvent;
    struct Case {
        const char* name;
        bool wrong_bytes;  // under a digest: the job fails
        std::vector<terminal::Event> focus;
        int bells;
        TaskbarState last_progress;
    };
    const Case cases[] = {
        {"done while away", false, {FocusEvent{false}}, 1, TaskbarState::Cleared},
        {"done after coming back", false, {FocusEvent{false}, FocusEvent{true}}, 0, TaskbarState::Cleared},
        {"failed while away", true, {FocusEvent{false}}, 1, TaskbarState::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FileOptions options;
        options.wrong_bytes = c.wrong_bytes;
        server_.set_file("/f/ws.exe", std::string(300000, 'b'), options);
        auto rec = record("V580W", "ws.exe", 300000);
        rec.uri_azure_us1 = server_.url("/f/ws.exe");
        if (c.wrong_bytes) rec.hash_sha256 = std::string(64, 'e');
        std::filesystem::remove(scratch_.path() / "ws.exe");
        start(rec);
        WatchingTerminal term(state_, c.focus);
        const auto outcome = run_loop(term, state_);
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_NE(state_.screen, Screen::DownloadInProgress) << "the job did not end in time";

        const auto bells =
            std::count_if(term.statuses.begin(), term.statuses.end(), [](const WindowStatus& s) { return s.bell; });
        EXPECT_EQ(bells, c.bells);
        // The job's progress was on the taskbar, and what the taskbar was left with.
        const auto first_progress = std::find_if(term.statuses.begin(), term.statuses.end(),
                                                 [](const WindowStatus& s) { return s.progress.has_value(); });
        ASSERT_NE(first_progress, term.statuses.end());
        EXPECT_EQ(first_progress->progress->state, TaskbarState::Normal);
        const auto last_progress = std::find_if(term.statuses.rbegin(), term.statuses.rend(),
                                                [](const WindowStatus& s) { return s.progress.has_value(); });
        EXPECT_EQ(last_progress->progress->state, c.last_progress);
        EXPECT_EQ(term.statuses.back().title, "Velmora 580 Downloader");
        state_.job.reset();
    }
}

// The pause is a flag beside the job's snapshots (the engine publishes no Paused status, and
// the screen goes on saying Downloading), yet the taskbar and the title follow it: the paused
// state while paused, the normal one again after resume. Once only state 1 went out throughout.
TEST_F(BeaconLoopTest, ThePausedFlagShowsOnTheTaskbarAndInTheTitle) {
    test_support::FileOptions slow;  // some fifteen seconds: still running after pause and resume
    slow.behaviour.body_bytes_per_second = 64 * 1024;
    server_.set_file("/f/ws.exe", std::string(1000000, 'p'), slow);
    auto rec = record("V580W", "ws.exe", 1000000);
    rec.uri_azure_us1 = server_.url("/f/ws.exe");
    start(rec);
    const auto sent_state = [](const std::vector<WindowStatus>& statuses, TaskbarState state) {
        return std::any_of(statuses.begin(), statuses.end(),
                           [&](const WindowStatus& s) { return s.progress && s.progress->state == state; });
    };
    enum class Stage { Transferring, Pausing, Resuming, Done } stage = Stage::Transferring;
    std::size_t resumed_from = 0;  // statuses sent before resume
    const auto press = [&](const std::vector<WindowStatus>& statuses) -> std::optional<terminal::Event> {
        switch (stage) {
            case Stage::Transferring:
                if (state_.job->snapshot().status != Tag::Downloading) break;
                stage = Stage::Pausing;
                return terminal::char_key(U'p');
            case Stage::Pausing:
                if (!sent_state(statuses, TaskbarState::Paused)) break;
                // The engine goes on publishing what it did; only the flag says paused.
                EXPECT_NE(state_.job->snapshot().status, Tag::Paused);
                stage = Stage::Resuming;
                resumed_from = statuses.size();
                return terminal::char_key(U'p');
            case Stage::Resuming:
                if (!sent_state({statuses.begin() + static_cast<std::ptrdiff_t>(resumed_from), statuses.end()},
                                TaskbarState::Normal))
                    break;
                stage = Stage::Done;
                return terminal::char_key(U'q');
            case Stage::Done: break;
        }
        return std::nullopt;
    };
    WatchingTerminal term(state_, {}, press);
    const auto outcome = run_loop(term, state_);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(stage, Stage::Done) << "not paused and resumed on the taskbar in time";

    // The bytes the terminal got: normal, paused with "Paused" in the title, normal again.
    std::string before, after;
    for (std::size_t i = 0; i < term.statuses.size(); ++i)
        (i < resumed_from ? before : after) += status_sequences(term.statuses[i]);
    const std::size_t paused = before.find("\x1b]9;4;4;");
    ASSERT_NE(paused, std::string::npos) << before;
    EXPECT_NE(before.find("\x1b]9;4;1;"), std::string::npos) << before;
    EXPECT_LT(before.find("\x1b]9;4;1;"), paused);
    EXPECT_NE(before.find("% \u00b7 Paused \u00b7 ws.exe \u2014 Velmora 580 Downloader\x07", paused), std::string::npos)
        << before;
    EXPECT_EQ(after.find("\x1b]9;4;1;"), 0u) << after;
    EXPECT_EQ(after.find("Paused"), std::string::npos) << after;
}

}  // namespace
}  // namespace velmora
