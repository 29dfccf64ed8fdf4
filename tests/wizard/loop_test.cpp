// The wizard's loop over a scripted console: which input events act, and how a console error
// ends the loop (at once, with the console given back).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "runtime/runtime.hpp"
#include "wizard/wizard_loop.hpp"

namespace velmora {
namespace {

using namespace wizard_test;
using terminal::Event;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::KeyKind;

using Poll = Result<std::optional<Event>, std::string>;

// A console whose input is a script: each poll hands out the next step. Past the end of the
// script a poll throws, so a loop that should have stopped (or that ignored an error) cannot
// run on.
class ScriptedTerminal final : public terminal::Terminal {
public:
    explicit ScriptedTerminal(std::vector<Poll> script, std::optional<std::size_t> failing_write = {})
        : script_(std::move(script)), failing_write_(failing_write) {}

    Result<void, std::string> enter_modes() override {
        log.emplace_back("enter");
        return {};
    }
    Result<void, std::string> leave() override {
        log.emplace_back("leave");
        return {};
    }
    terminal::TerminalSize size() const override { return {100, 40}; }
    Poll poll_event(std::chrono::milliseconds) override {
        log.emplace_back("poll");
        if (next_ == script_.size()) throw std::runtime_error("the loop polled past the end of its script");
        return script_[next_++];
    }
    Result<void, std::string> write(std::string_view) override {
        log.emplace_back("write");
        if (failing_write_ && writes_++ == *failing_write_) return fail(std::string("write: Broken pipe"));
        return {};
    }

    Result<void, std::string> show_status(const terminal::WindowStatus& status) override {
        statuses.push_back(status);
        return {};
    }

    std::size_t polls_answered() const { return next_; }
    std::vector<std::string> log;
    // Every window status sent, in order.
    std::vector<terminal::WindowStatus> statuses;

private:
    std::vector<Poll> script_;
    std::size_t next_ = 0;
    std::optional<std::size_t> failing_write_;
    std::size_t writes_ = 0;
};

Poll event(Event e) { return std::optional<Event>(std::move(e)); }
Poll timeout() { return std::optional<Event>(); }
Poll key(KeyCode code, KeyKind kind) { return event(KeyEvent{code, 0, {}, kind}); }
Poll letter(char32_t ch, KeyKind kind) { return event(KeyEvent{KeyCode::Char, ch, {}, kind}); }

TEST(WizardLoop, OnlyKeyPressesAct) {
    // The Windows console sends a release after every press (and repeats while a key is held):
    // acting on those would move twice per key, or quit on the release of an earlier q.
    WizardState state = state_with(full_catalogue());
    state.screen = Screen::PickProduct;
    ScriptedTerminal term({
        key(KeyCode::Down, KeyKind::Release),
        key(KeyCode::Down, KeyKind::Repeat),
        letter(U'q', KeyKind::Release),
        letter(U'q', KeyKind::Repeat),
        event(terminal::MouseEvent{.kind = terminal::MouseKind::Press, .button = terminal::MouseButton::Left}),
        event(terminal::FocusEvent{.gained = false}),
        event(terminal::PasteEvent{.text = "q"}),
        event(terminal::ResizeEvent{.cols = 90, .rows = 30}),
        timeout(),
        key(KeyCode::Down, KeyKind::Press),
        key(KeyCode::Down, KeyKind::Release),
        letter(U'q', KeyKind::Press),
    });
    const auto outcome = run_loop(term, state);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(term.polls_answered(), 12u);  // it quit on the q press, not before
    EXPECT_EQ(state.products.row(), 1u);    // one Down press moved once
    EXPECT_EQ(state.screen, Screen::PickProduct);
    EXPECT_EQ(state.tick, 12u);  // one iteration per event, none dropped or doubled
}

TEST(WizardLoop, IdleWizardWritesNothing) {
    // Once the first frame and the window title are out, a wizard waiting for a key writes
    // nothing: no frame, no title, no taskbar progress.
    WizardState state = state_with(full_catalogue());
    state.screen = Screen::PickProduct;
    ScriptedTerminal term({timeout(), timeout(), event(terminal::FocusEvent{.gained = false}), timeout(),
                           event(terminal::FocusEvent{.gained = true}), timeout(), letter(U'q', KeyKind::Press)});
    const auto outcome = run_loop(term, state);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(std::count(term.log.begin(), term.log.end(), "write"), 1);
    ASSERT_EQ(term.statuses.size(), 1u);
    terminal::WindowStatus title;
    title.title = "Velmora 580 Downloader";
    EXPECT_EQ(term.statuses.front(), title);
}

TEST(WizardLoop, ConsoleErrorEndsTheLoopAtOnceAndGivesTheConsoleBack) {
    auto runtime = Runtime::create(1, 1);
    ASSERT_TRUE(runtime) << runtime.error();
    struct Case {
        const char* name;
        std::vector<Poll> script;
        std::optional<std::size_t> failing_write;
        std::string error;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"first frame cannot be written", {}, 0, "write: Broken pipe", {"enter", "write", "leave"}},
        {"a later frame cannot be written",
         {timeout()},
         1,
         "write: Broken pipe",
         {"enter", "write", "poll", "write", "leave"}},
        {"waiting for input fails",
         {timeout(), fail(std::string("poll: Bad file descriptor"))},
         std::nullopt,
         "poll: Bad file descriptor",
         {"enter", "write", "poll", "write", "poll", "leave"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTerminal term(c.script, c.failing_write);
        std::optional<DownloadJob> job;
        const auto outcome = run_wizard_on(term, (*runtime)->handle(), EngineSettings{}, full_catalogue(), job);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        // Nothing after the failing call but the one teardown.
        EXPECT_EQ(term.log, c.log);
    }
}

}  // namespace
}  // namespace velmora
