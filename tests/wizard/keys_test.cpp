// Keys on every screen, without a download job: moves between screens, list wrap-around,
// going back, theme toggling, quitting, and the keys that must do nothing.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "wizard/wizard_keys.hpp"
#include "wizard/wizard_steps.hpp"

namespace velmora {
namespace {

using namespace wizard_test;
using terminal::char_key;
using terminal::key;
using terminal::KeyCode;
using terminal::KeyModifiers;

// Feeds keys and ticks straight into handle_key and advance_tick on an in-memory WizardState, then
// reads back the screen, the highlighted rows and the status text. A test either walks with Enter
// from the splash or assigns the screen directly to jump to the case it needs. The two ways
// differ: a walk builds the source and method lists as it goes, while a jump leaves whatever lists
// the state already holds. Tests that need another catalogue build a local state and call
// handle_key themselves, because the press, enter, up and down helpers act on the fixture's state
// alone.
constexpr Screen ALL_SCREENS[] = {
    Screen::Welcome,         Screen::PickProduct,        Screen::PickSource, Screen::PickDownloadMethod,
    Screen::ReviewSelection, Screen::DownloadInProgress, Screen::Completed,  Screen::AttentionRequired};

// GoogleTest builds a new fixture for each TEST_F, so no test sees the rows or theme another one
// left. Inside one test the state carries over from step to step, and loops have to set the screen
// again themselves.
class KeysTest : public ::testing::Test {
protected:
    KeyOutcome press(terminal::KeyEvent k) { return handle_key(state_, k); }
    KeyOutcome press(char32_t c) { return handle_key(state_, char_key(c)); }
    KeyOutcome enter() { return handle_key(state_, key(KeyCode::Enter)); }
    // The outcome of each press is dropped here; a test that cares about it has to use press or
    // enter.
    void down(int n = 1) {
        for (int i = 0; i < n; ++i) handle_key(state_, key(KeyCode::Down));
    }
    void up(int n = 1) {
        for (int i = 0; i < n; ++i) handle_key(state_, key(KeyCode::Up));
    }

    // Starts on the splash with four products and the highlight on row 0, which the row numbers in
    // the tests below count from.
    WizardState state_ = state_with(full_catalogue());
};

TEST_F(KeysTest, ControlCAndQQuitFromEveryScreen) {
    const terminal::KeyEvent quits[] = {
        char_key(U'c', KeyModifiers{.ctrl = true}),
        char_key(U'c', KeyModifiers{.shift = true, .ctrl = true, .alt = false}),
        char_key(U'q'),
        char_key(U'q', KeyModifiers{.alt = true}),
        char_key(U'q', KeyModifiers{.ctrl = true}),
    };
    for (const Screen s : ALL_SCREENS) {
        for (const auto& k : quits) {
            // Set again before each key, so a key that wrongly changed the screen fails its own
            // check and does not spoil the next one.
            state_.screen = s;
            EXPECT_EQ(press(k), KeyOutcome::Quit) << static_cast<int>(s);
            // Quitting is reported through the return value alone; the state stays on the screen
            // where the key was pressed.
            EXPECT_EQ(state_.screen, s);
        }
        state_.screen = s;
        // The near misses: letters are matched by case, so Q is not q, and c needs Ctrl, so Alt+c
        // goes on. Shift held together with Ctrl does not stop c from quitting.
        EXPECT_EQ(press(U'Q'), KeyOutcome::GoOn);
        EXPECT_EQ(press(char_key(U'c', KeyModifiers{.alt = true})), KeyOutcome::GoOn);
    }
}

TEST_F(KeysTest, WalkForwardThroughTheChoices) {
    EXPECT_EQ(enter(), KeyOutcome::GoOn);
    EXPECT_EQ(state_.screen, Screen::PickProduct);
    EXPECT_EQ(state_.status_message, "Ready");

    down(3);  // the database product
    EXPECT_EQ(state_.products.row(), 3u);
    enter();
    EXPECT_EQ(state_.screen, Screen::PickSource);
    // Has to be fatal, since the next line reads through the optional.
    ASSERT_TRUE(state_.selected_download);
    EXPECT_EQ(state_.selected_download->filename, "db.exe");
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(sources_of(state_), (std::vector{DownloadSource::AzureBlob, DownloadSource::TalvaneServer}));

    down();
    enter();  // Talvane Server: its host is no storage account
    EXPECT_EQ(state_.screen, Screen::PickDownloadMethod);
    EXPECT_EQ(state_.methods.items(), std::vector{DownloadMethod::Http});

    enter();
    EXPECT_EQ(state_.screen, Screen::ReviewSelection);
}

TEST_F(KeysTest, BackKeepsChoicesAndOnlyEnterRebuilds) {
    enter();
    down(3);
    enter();
    down();  // Talvane Server
    enter();
    enter();
    ASSERT_EQ(state_.screen, Screen::ReviewSelection);

    press(U'b');
    EXPECT_EQ(state_.screen, Screen::PickDownloadMethod);
    press(U'b');
    EXPECT_EQ(state_.screen, Screen::PickSource);
    EXPECT_EQ(state_.sources.row(), 1u);  // the same highlighted row
    // Going back leaves the method list built for the Talvane source in place; it is not cleared
    // on the way.
    EXPECT_EQ(state_.methods.items(), std::vector{DownloadMethod::Http});

    up();  // back to the Azure source: its host accepts both methods once Enter rebuilds
    // Moving the highlight does not touch the methods, so until Enter the list still belongs to
    // the source confirmed earlier.
    EXPECT_EQ(state_.methods.items(), std::vector{DownloadMethod::Http});
    enter();
    EXPECT_EQ(state_.methods.items(), (std::vector{DownloadMethod::Http, DownloadMethod::AzureBlobSdk}));
    // Leaves row 0 on purpose: the reset checked after the next Enter would otherwise not be
    // visible.
    down();
    EXPECT_EQ(state_.methods.row(), 1u);
    press(U'b');
    enter();
    EXPECT_EQ(state_.methods.row(), 0u);  // reset each time a source is confirmed

    // The last Enter led to the method screen, so two steps back are needed to reach the products.
    press(U'b');
    press(U'b');
    EXPECT_EQ(state_.screen, Screen::PickProduct);
    EXPECT_EQ(state_.products.row(), 3u);
    EXPECT_EQ(state_.sources.items().size(), 2u);  // kept until Enter re-selects
    up(3);
    enter();  // Workstation: the record is selected again, the source row reset
    EXPECT_EQ(state_.selected_download->filename, "ws.exe");
    EXPECT_EQ(sources_of(state_), std::vector{DownloadSource::AzureBlob});
    EXPECT_EQ(state_.sources.row(), 0u);
    EXPECT_EQ(state_.products.row(), 0u);

    // 'b' does nothing where there is no previous choice screen.
    for (const Screen s : {Screen::Welcome, Screen::PickProduct, Screen::DownloadInProgress, Screen::Completed,
                           Screen::AttentionRequired}) {
        state_.screen = s;
        press(U'b');
        EXPECT_EQ(state_.screen, s);
    }
}

TEST_F(KeysTest, ListsWrapAround) {
    struct Case {
        Screen screen;
        // A plain function pointer is enough, as the lambdas below capture nothing. It lets one
        // loop read the row of three differently typed lists.
        std::size_t (*row)(const WizardState&);
        std::size_t length;
    };
    // The screen is set directly in this test, so the lists that Enter would have built are filled
    // in by hand.
    state_.sources = sources_for(state_.downloads[3]);  // Azure Blob and Talvane Server
    state_.methods = Choice(std::vector{DownloadMethod::Http, DownloadMethod::AzureBlobSdk});
    const Case cases[] = {{Screen::PickProduct, [](const WizardState& s) { return s.products.row(); }, 4},
                          {Screen::PickSource, [](const WizardState& s) { return s.sources.row(); }, 2},
                          {Screen::PickDownloadMethod, [](const WizardState& s) { return s.methods.row(); }, 2}};
    for (const auto& c : cases) {
        state_.screen = c.screen;
        // Every sequence below counts from row 0 and ends there again.
        ASSERT_EQ(c.row(state_), 0u);
        up();
        EXPECT_EQ(c.row(state_), c.length - 1);
        down();
        EXPECT_EQ(c.row(state_), 0u);
        // With four rows, two Ups go 0, 3, 2 and Down returns to 3; with two rows they go 0, 1, 0
        // and Down gives 1. Both land on the last row, so one expectation serves each length.
        up(2);
        down();
        EXPECT_EQ(c.row(state_), c.length - 1);
        down();
        EXPECT_EQ(c.row(state_), 0u);
    }
    // Only the current screen's list moves.
    state_.screen = Screen::PickSource;
    // Rows other than 0 on the two lists that are not shown, so that either a move or a reset of
    // them would be noticed.
    state_.products = Choice(state_.products.items(), 2);
    state_.methods = Choice(state_.methods.items(), 1);
    down();
    EXPECT_EQ(state_.products.row(), 2u);
    EXPECT_EQ(state_.methods.row(), 1u);

    // Empty list: the row stays 0.
    auto empty = state_with({});
    // With no items there is no last row to wrap to: length - 1 would underflow and a remainder by
    // the length would divide by zero.
    empty.screen = Screen::PickProduct;
    handle_key(empty, key(KeyCode::Up));
    EXPECT_EQ(empty.products.row(), 0u);
    handle_key(empty, key(KeyCode::Down));
    EXPECT_EQ(empty.products.row(), 0u);
    EXPECT_FALSE(empty.products.selected());
}

TEST_F(KeysTest, ProductWithoutRecordNeedsAttention) {
    // The record's code matches no product, so the catalogue is not empty but the product list is.
    auto none = state_with({record("XXXXX")});
    none.screen = Screen::PickProduct;
    EXPECT_TRUE(none.products.items().empty());
    handle_key(none, key(KeyCode::Enter));
    EXPECT_EQ(none.screen, Screen::AttentionRequired);
    EXPECT_EQ(none.error_message, "Selected product has no download entry");
    EXPECT_FALSE(none.selected_download);
}

TEST_F(KeysTest, ReviewWithoutUsableUriNeedsAttention) {
    // Three kinds of unusable address: a scheme other than HTTP, an empty text, and https with a
    // single slash. They do not stop the walk: three Enters pass product, source and method, and
    // the fourth, on the review screen, is the one that finds no address to start from.
    auto s = state_with({with_uris(record("V580S"), "ftp://x/", "", "https:/y")});
    s.screen = Screen::PickProduct;
    handle_key(s, key(KeyCode::Enter));
    handle_key(s, key(KeyCode::Enter));
    handle_key(s, key(KeyCode::Enter));
    ASSERT_EQ(s.screen, Screen::ReviewSelection);
    handle_key(s, key(KeyCode::Enter));
    EXPECT_EQ(s.screen, Screen::AttentionRequired);
    EXPECT_EQ(s.error_message, "Selected source has no valid URI");
    // The failure comes before a job exists, so there is nothing to cancel or wait for.
    EXPECT_FALSE(s.job);
}

TEST_F(KeysTest, ThemeKeyWorksEverywhere) {
    for (const Screen s : ALL_SCREENS) {
        state_.screen = s;
        EXPECT_EQ(press(U't'), KeyOutcome::GoOn);
        EXPECT_EQ(state_.theme, Theme::HighContrast);
        EXPECT_EQ(state_.status_message, "Theme set to High Contrast");
        // The second press brings the theme back to Modern, so the next screen starts from the
        // same theme. Alt does not change what t does.
        press(char_key(U't', KeyModifiers{.alt = true}));
        EXPECT_EQ(state_.theme, Theme::Modern);
        EXPECT_EQ(state_.status_message, "Theme set to Modern");
        EXPECT_EQ(state_.screen, s);
    }
}

TEST_F(KeysTest, OtherKeysDoNothing) {
    const terminal::KeyEvent idle[] = {
        key(KeyCode::Esc),       key(KeyCode::Left), key(KeyCode::Right), key(KeyCode::Tab), key(KeyCode::F1),
        key(KeyCode::Backspace), char_key(U'x'),     char_key(U'B'),      char_key(U'T'),    char_key(U'P'),
        char_key(U'c'),          char_key(U'p'),     char_key(U' '),      char_key(U'é'),
    };
    // Rows and a status text that differ from a fresh state, so a key that resets something shows
    // up as well as one that moves something.
    state_.sources = sources_for(state_.downloads[3], 1);
    state_.products = Choice(state_.products.items(), 2);
    state_.status_message = "before";
    for (const Screen s : ALL_SCREENS) {
        for (const auto& k : idle) {
            state_.screen = s;
            EXPECT_EQ(handle_key(state_, k), KeyOutcome::GoOn);
            EXPECT_EQ(state_.screen, s);
            EXPECT_EQ(state_.products.row(), 2u);
            EXPECT_EQ(state_.sources.row(), 1u);
            EXPECT_EQ(state_.status_message, "before");
            // No key in the list may start the transfer clock.
            EXPECT_FALSE(state_.started_at);
        }
    }
    // Up, Down and Enter on screens not named for them.
    for (const Screen s : {Screen::Welcome, Screen::ReviewSelection, Screen::DownloadInProgress, Screen::Completed,
                           Screen::AttentionRequired}) {
        state_.screen = s;
        up();
        down();
        EXPECT_EQ(state_.products.row(), 2u);
        EXPECT_EQ(state_.sources.row(), 1u);
    }
    // The splash and the review screen are left out because Enter acts there.
    for (const Screen s : {Screen::DownloadInProgress, Screen::Completed, Screen::AttentionRequired}) {
        state_.screen = s;
        enter();
        EXPECT_EQ(state_.screen, s);
    }
}

TEST_F(KeysTest, SplashEndsByItselfAtTick16OrAtOnceWithEnter) {
    for (std::uint64_t t = 1; t <= 15; ++t) {
        advance_tick(state_);
        ASSERT_EQ(state_.tick, t);
        ASSERT_EQ(state_.screen, Screen::Welcome) << t;
    }
    // The sixteenth call: the counter goes from 15 to 16 and the splash gives way to the product
    // list.
    advance_tick(state_);
    EXPECT_EQ(state_.screen, Screen::PickProduct);
    EXPECT_EQ(state_.status_message, "Ready");
    // Later ticks leave every other screen alone (no way back to the splash).
    state_.status_message = "kept";
    for (int i = 0; i < 100; ++i) advance_tick(state_);
    EXPECT_EQ(state_.screen, Screen::PickProduct);
    EXPECT_EQ(state_.status_message, "kept");

    auto fresh = state_with(full_catalogue());
    advance_tick(fresh);
    // Enter at tick 1 leaves the same screen and status text as running out the ticks.
    handle_key(fresh, key(KeyCode::Enter));
    EXPECT_EQ(fresh.screen, Screen::PickProduct);
    EXPECT_EQ(fresh.status_message, "Ready");
}

}  // namespace
}  // namespace velmora
