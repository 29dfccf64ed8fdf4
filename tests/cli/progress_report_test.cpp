// What --get writes on standard error for a sequence of snapshots: plain lines for a log, one line
// redrawn in place (and the taskbar progress) on a terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/progress_report.hpp"

namespace velmora::cli {
namespace {

using namespace std::chrono_literals;
using Tag = DownloadStatus::Tag;
using Clock = ProgressReport::Clock;

constexpr std::uint64_t TOTAL = 1000;

ProgressSnapshot snap(Tag tag, std::uint64_t done, std::optional<std::string> message = {}) {
    ProgressSnapshot s;
    s.status = DownloadStatus{tag};
    s.bytes_done = done;
    s.bytes_total = TOTAL;
    s.message = std::move(message);
    if (tag == Tag::Downloading) {
        s.speed = 2048.0;
        s.eta_secs = 5.0;
    }
    return s;
}

TEST(ProgressReport, TheLineSaysStatusPercentBytesSpeedAndTimeLeft) {
    EXPECT_EQ(progress_text(snap(Tag::Downloading, 420)), "Downloading  42%  420 / 1000 bytes  2 KB/s  00:05 left");
    EXPECT_EQ(progress_text(snap(Tag::Assembling, 800)), "Assembling  80%  800 / 1000 bytes");
    EXPECT_EQ(progress_text(snap(Tag::Verifying, 1000)), "Verifying  100%  1000 / 1000 bytes");
    ProgressSnapshot retry = snap(Tag::Retrying, 300);
    retry.status = DownloadStatus::retrying(2, 4);
    EXPECT_EQ(progress_text(retry), "Retrying attempt 2 in 4s  30%  300 / 1000 bytes");
    EXPECT_EQ(progress_text(ProgressSnapshot{}), "Starting");
}

// A log gets a line at each change of status, and between them one at most every 10 s or each
// time another tenth of the file is in; a message gets a line of its own once.
TEST(ProgressReport, PlainLinesAtChangesAndAtMostEveryTenSecondsOrTenPercent) {
    ProgressReport report({.in_place = false, .taskbar = false});
    const Clock::time_point t0{};
    struct Step {
        ProgressSnapshot snapshot;
        std::chrono::milliseconds at;
        std::string out;
    };
    const ProgressSnapshot notice =
        snap(Tag::Downloading, 350, "Mirror 1 of 2 (a) failed, switched to mirror 2 (b): x");
    const Step steps[] = {
        {ProgressSnapshot{}, 0ms, ""},  // the probe: nothing to say yet
        {snap(Tag::Downloading, 0), 100ms, "Downloading  0%  0 / 1000 bytes  2 KB/s  00:05 left\n"},
        {snap(Tag::Downloading, 50), 300ms, ""},
        {snap(Tag::Downloading, 99), 9000ms, ""},
        {snap(Tag::Downloading, 100), 9200ms, "Downloading  10%  100 / 1000 bytes  2 KB/s  00:05 left\n"},
        {snap(Tag::Downloading, 150), 9400ms, ""},
        {snap(Tag::Downloading, 160), 19100ms, ""},
        {snap(Tag::Downloading, 170), 19400ms, "Downloading  17%  170 / 1000 bytes  2 KB/s  00:05 left\n"},
        {snap(Tag::Downloading, 350), 19600ms, "Downloading  35%  350 / 1000 bytes  2 KB/s  00:05 left\n"},
        {notice, 19800ms, "Mirror 1 of 2 (a) failed, switched to mirror 2 (b): x\n"},
        {notice, 20000ms, ""},
        {snap(Tag::Assembling, 500), 20200ms, "Assembling  50%  500 / 1000 bytes\n"},
        {snap(Tag::Verifying, 1000), 20400ms, "Verifying  100%  1000 / 1000 bytes\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(report.update(s.snapshot, t0 + s.at, 0), s.out);
    }
    EXPECT_EQ(report.finish("Done: /x/f.exe"), "Done: /x/f.exe\n");
}

TEST(ProgressReport, RetriesAreEachAChangeWithTheirReason) {
    ProgressReport report({.in_place = false, .taskbar = false});
    const Clock::time_point t0{};
    ProgressSnapshot first = snap(Tag::Retrying, 0, "Network error: refused");
    first.status = DownloadStatus::retrying(1, 1);
    ProgressSnapshot second = first;
    second.status = DownloadStatus::retrying(2, 2);
    EXPECT_EQ(report.update(first, t0, 0), "Network error: refused\nRetrying attempt 1 in 1s  0%  0 / 1000 bytes\n");
    EXPECT_EQ(report.update(second, t0 + 1s, 0), "Retrying attempt 2 in 2s  0%  0 / 1000 bytes\n");
}

// On a terminal: carriage return, the text cut to the width less one column, blanks over what a
// longer line left; a message line above it; the taskbar progress when its percent changes, and
// cleared at the end. No other escape sequence.
TEST(ProgressReport, OnATerminalOneLineIsRedrawnInPlace) {
    ProgressReport report({.in_place = true, .taskbar = true});
    const Clock::time_point t0{};
    EXPECT_EQ(report.update(ProgressSnapshot{}, t0, 80), "\rStarting\x1b]9;4;1;0\x07");
    EXPECT_EQ(report.update(snap(Tag::Downloading, 420), t0, 80),
              "\rDownloading  42%  420 / 1000 bytes  2 KB/s  00:05 left\x1b]9;4;1;42\x07");
    EXPECT_EQ(report.update(snap(Tag::Downloading, 420), t0, 80), "");  // nothing changed
    // 20 columns: 19 cells of text; the rest of the 54 cells shown before are blanked.
    EXPECT_EQ(report.update(snap(Tag::Downloading, 430), t0, 20),
              "\rDownloading  43%  4" + std::string(35, ' ') + "\x1b]9;4;1;43\x07");
    EXPECT_EQ(report.update(snap(Tag::Downloading, 430, "Mirror 1 of 2 failed"), t0, 80),
              "\rMirror 1 of 2 failed\n\rDownloading  43%  430 / 1000 bytes  2 KB/s  00:05 left");
    ProgressSnapshot paused = snap(Tag::Paused, 430);
    EXPECT_EQ(report.update(paused, t0, 80),
              "\rPaused  43%  430 / 1000 bytes" + std::string(25, ' ') + "\x1b]9;4;4;43\x07");
    EXPECT_EQ(report.finish("Interrupted"), "\rInterrupted" + std::string(18, ' ') + "\n\x1b]9;4;0;0\x07");
    EXPECT_EQ(report.last_words("Stopped"), "\nStopped\n\x1b]9;4;0;0\x07");
}

TEST(ProgressReport, ATerminalWithoutTheTaskbarSequenceGetsNoEscapeSequence) {
    ProgressReport report({.in_place = true, .taskbar = false});
    std::string out = report.update(snap(Tag::Downloading, 420), Clock::time_point{}, 80);
    out += report.finish("Done");
    out += report.last_words("Stopped");
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::cli
