// Speed, time, percent, size and chunk texts of the transfer and review screens.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wizard/display_text.hpp"

namespace velmora {
namespace {

TEST(DisplayText, SpeedPicksTheUnitBeforeRounding) {
    struct Case {
        double speed;
        const char* text;
    };
    // The unit depends on the raw rate: below 1048576 it is divided by 1024 and shown whole, from
    // there on by 1048576 with one decimal. So 100.0 / 1024 is about 0.1 and prints as 0.
    const Case cases[] = {
        {0.0, "0 KB/s"},
        {1.5 * 1024 * 1024, "1.5 MB/s"},
        {500.0 * 1024, "500 KB/s"},
        {1024.0 * 1024 - 512, "1024 KB/s"},  // 1023.5 KiB rounds up, still in KB/s
        {1024.0 * 1024, "1.0 MB/s"},
        {2.5 * 1024, "2 KB/s"},  // ties go to even
        {3.5 * 1024, "4 KB/s"},
        {1.25 * 1024 * 1024, "1.2 MB/s"},  // exact tie, to even
        {100.0, "0 KB/s"},                 // a verification percentage read as a rate
        {std::numeric_limits<double>::quiet_NaN(), "0 KB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(speed_text(c.speed), c.text) << c.speed;
}

TEST(DisplayText, ElapsedAndRemainingTimes) {
    EXPECT_EQ(elapsed_text(0), "00:00");
    EXPECT_EQ(elapsed_text(7 * 60 + 5), "07:05");
    EXPECT_EQ(elapsed_text(3599), "59:59");
    // The hours field appears only from 3600 seconds on, padded to two digits here; a third digit
    // widens it instead of wrapping.
    EXPECT_EQ(elapsed_text(3600 + 2 * 60 + 5), "01:02:05");
    EXPECT_EQ(elapsed_text(100 * 3600), "100:00:00");

    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double eta;
        const char* text;
    };
    // Unlike the elapsed time, the hours are not padded. Fractions are cut, not rounded, so 3599.9
    // stays at 59:59. Zero, negative and non-finite values give the placeholder, while 0.5 is
    // still positive and gives 00:00. The last row is 18446744073709551615 seconds:
    // 5124095576030431 hours and 15 seconds.
    const Case cases[] = {
        {3600 + 2 * 60 + 5.9, "1:02:05"},
        {59.99, "00:59"},
        {0.5, "00:00"},
        {3599.9, "59:59"},
        {36000, "10:00:00"},
        {inf, "--:--"},
        {-inf, "--:--"},
        {0.0, "--:--"},
        {-3.0, "--:--"},
        {std::nan(""), "--:--"},
        {1e30, "5124095576030431:00:15"},  // saturates at the largest 64-bit count
    };
    for (const auto& c : cases) EXPECT_EQ(remaining_text(c.eta), c.text) << c.eta;
}

TEST(DisplayText, PercentTruncatesAndClamps) {
    EXPECT_EQ(percent_of(0, 0), 0u);
    // A zero total gives 0 even with bytes done, whereas chunk_value gives 100 for 1 of 0.
    EXPECT_EQ(percent_of(5, 0), 0u);
    EXPECT_EQ(percent_of(999, 1000), 99u);
    EXPECT_EQ(percent_of(1000, 1000), 100u);
    EXPECT_EQ(percent_of(2000, 1000), 100u);
    EXPECT_EQ(percent_of(1, 3), 33u);
    // The quotient is rounded to a 32-bit float first: 0.99999999 becomes 1.0.
    EXPECT_EQ(percent_of(99999999, 100000000), 100u);
}

TEST(DisplayText, SizeLineShowsBytesAndMegabytes) {
    EXPECT_EQ(size_line(1572864), "Size: 1572864 bytes  (1.5 MB)");
    EXPECT_EQ(size_line(0), "Size: 0 bytes  (0.0 MB)");
    // -1 / 1048576 rounds to zero but keeps its sign, hence "-0.0".
    EXPECT_EQ(size_line(-1), "Size: -1 bytes  (-0.0 MB)");
    // A twentieth of 1048576 is 52428.8, so 52429 lands just above 1.05 and rounds up to 1.1.
    EXPECT_EQ(size_line(1048576 + 52429), "Size: 1101005 bytes  (1.1 MB)");
    EXPECT_EQ(size_line(1048576 * 5 / 4), "Size: 1310720 bytes  (1.2 MB)");  // tie to even
    // As a double the largest value becomes 2^63, and 2^63 / 2^20 is exactly 8796093022208.
    EXPECT_EQ(size_line(std::numeric_limits<std::int64_t>::max()),
              "Size: 9223372036854775807 bytes  (8796093022208.0 MB)");
}

TEST(DisplayText, ChunkValues) {
    struct Case {
        std::uint64_t downloaded, size, value;
    };
    // In the row expecting 1, the true share is about 2 percent; the capped product divided by the
    // same maximum gives 1, and a wrapped product would give 0. The last row's quotient is far
    // above 100 and is clamped.
    const Case cases[] = {
        {0, 0, 0},
        {0, 100, 0},
        {50, 100, 50},
        {99, 100, 99},
        {100, 100, 100},
        {250, 100, 100},
        {1, 0, 100},
        {1, 3, 33},
        // The product overflows and is read as the largest value before the division.
        {std::numeric_limits<std::uint64_t>::max() / 50, std::numeric_limits<std::uint64_t>::max(), 1},
        {std::numeric_limits<std::uint64_t>::max() / 50, 1000, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_value({0, c.downloaded, c.size, false}), c.value) << c.downloaded << "/" << c.size;
    }
}

TEST(DisplayText, StatusLabels) {
    using Tag = DownloadStatus::Tag;
    EXPECT_EQ(status_label({Tag::Idle}), "Idle");
    EXPECT_EQ(status_label({Tag::Downloading}), "Downloading");
    EXPECT_EQ(status_label({Tag::Paused}), "Paused");
    // Attempt and delay differ so that swapping the two arguments would change the text.
    EXPECT_EQ(status_label(DownloadStatus::retrying(2, 4)), "Retrying attempt 2 in 4s");
    EXPECT_EQ(status_label({Tag::Verifying}), "Verifying");
    EXPECT_EQ(status_label({Tag::Assembling}), "Assembling");
    EXPECT_EQ(status_label({Tag::Done}), "Done");
    EXPECT_EQ(status_label({Tag::Failed}), "Failed");
    EXPECT_EQ(status_label({Tag::Cancelled}), "Cancelled");
}

}  // namespace
}  // namespace velmora
