// Keys that steer a real download job (started on a real runtime, fetching from the loopback
// server) and the move to a result screen when the job ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "circuit_breaker/circuit_breaker.hpp"
#include "digest/hasher.hpp"
#include "fixtures.hpp"
#include "job_rig.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "wizard/wizard_keys.hpp"
#include "wizard/wizard_steps.hpp"

namespace velmora {
namespace {

using namespace wizard_test;
using terminal::char_key;
using terminal::key;
using terminal::KeyCode;
namespace fs = std::filesystem;
using Tag = DownloadStatus::Tag;

class JobKeysTest : public JobRigTest {
protected:
    JobKeysTest() : JobRigTest("velmora-wizard-jobs-") {}

    // Walks from the product list to the review screen for a catalogue of one record.
    void review(Velmora580Download rec) {
        state_ = make_wizard_state({std::move(rec)}, runtime_->handle(), dir_);
        state_.engine = engine_;
        state_.screen = Screen::PickProduct;
        for (int i = 0; i < 3; ++i) handle_key(state_, key(KeyCode::Enter));
        ASSERT_EQ(state_.screen, Screen::ReviewSelection);
    }

    Velmora580Download served(const std::string& content, test_support::FileOptions options = {}) {
        server_.set_file("/f/ws.exe", content, options);
        auto rec = record("V580W", "ws.exe", static_cast<std::int64_t>(content.size()));
        rec.uri_azure_us1 = server_.url("/f/ws.exe");
        return rec;
    }

    // Runs the loop's outcome step (on a snapshot read as the loop reads it) until the screen changes or the deadline passes.
    void wait_for_outcome(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (state_.screen == Screen::DownloadInProgress && std::chrono::steady_clock::now() < end) {
            check_job_outcome(state_, state_.job->snapshot());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    bool wait_for_status(Tag tag, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (state_.job->snapshot().status == tag) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    fs::path dir_ = scratch_.path();
};

test_support::FileOptions slow_body() {
    test_support::FileOptions o;
    o.behaviour.body_bytes_per_second = 32 * 1024;
    return o;
}

TEST_F(JobKeysTest, EnterOnReviewDownloadsAndCompletes) {
    const std::string content(300000, 'v');
    review(served(content));
    handle_key(state_, key(KeyCode::Enter));
    EXPECT_EQ(state_.screen, Screen::DownloadInProgress);
    EXPECT_EQ(state_.status_message, "Downloading with HTTP from Microsoft Azure Blob");
    EXPECT_TRUE(state_.started_at);
    EXPECT_FALSE(state_.frozen_elapsed);
    ASSERT_TRUE(state_.job);

    wait_for_outcome();
    ASSERT_EQ(state_.screen, Screen::Completed) << state_.error_message;
    EXPECT_EQ(state_.status_message, "Download finished. Press q to quit.");
    EXPECT_FALSE(state_.started_at);
    EXPECT_TRUE(state_.frozen_elapsed);
    EXPECT_TRUE(test_support::read_file(dir_ / "ws.exe") == content);

    // Final screens: Enter and 'c' do nothing; 'q' cancels the finished job harmlessly.
    handle_key(state_, key(KeyCode::Enter));
    handle_key(state_, char_key(U'c'));
    EXPECT_EQ(state_.screen, Screen::Completed);
    EXPECT_EQ(handle_key(state_, char_key(U'q')), KeyOutcome::Quit);
    EXPECT_EQ(state_.job->snapshot().status, Tag::Done);
}

TEST_F(JobKeysTest, FileAlreadyThereIsSaidOnTheCompletedScreen) {
    const std::string content(300000, 'w');
    auto rec = served(content);
    auto hasher = make_hasher(DigestAlgorithm::Sha512);
    hasher->update(reinterpret_cast<const std::byte*>(content.data()), content.size());
    rec.hash_sha512 = hasher->finish_hex().value();
    std::ofstream(dir_ / "ws.exe", std::ios::binary) << content;
    review(rec);
    handle_key(state_, key(KeyCode::Enter));
    wait_for_outcome();
    ASSERT_EQ(state_.screen, Screen::Completed) << state_.error_message;
    EXPECT_EQ(state_.status_message, "Already downloaded and verified. Press q to quit.");
}

TEST_F(JobKeysTest, PauseResumeAndCancel) {
    review(served(std::string(4 << 20, 'p'), slow_body()));
    handle_key(state_, key(KeyCode::Enter));
    ASSERT_TRUE(state_.job);

    handle_key(state_, char_key(U'p'));
    EXPECT_TRUE(state_.job->is_paused());
    EXPECT_EQ(state_.status_message, "Paused");
    EXPECT_TRUE(state_.started_at);  // the clock keeps running while paused
    handle_key(state_, char_key(U'p'));
    EXPECT_FALSE(state_.job->is_paused());
    EXPECT_EQ(state_.status_message, "Resumed");

    handle_key(state_, char_key(U'c'));
    EXPECT_EQ(state_.status_message, "Cancellation requested");
    EXPECT_FALSE(state_.started_at);
    ASSERT_TRUE(state_.frozen_elapsed);
    const auto frozen = *state_.frozen_elapsed;
    handle_key(state_, char_key(U'c'));  // again: harmless, the time stays frozen
    EXPECT_EQ(*state_.frozen_elapsed, frozen);
    EXPECT_EQ(state_.screen, Screen::DownloadInProgress);

    wait_for_outcome();
    EXPECT_EQ(state_.screen, Screen::Completed);
    EXPECT_EQ(state_.status_message, "Download cancelled. Press q to quit.");
    EXPECT_EQ(*state_.frozen_elapsed, frozen);  // the first stop wins
}

TEST_F(JobKeysTest, QuitKeysCancelTheRunningJob) {
    for (const auto& quit :
         {char_key(U'q'), char_key(U'c', terminal::KeyModifiers{.shift = false, .ctrl = true, .alt = false})}) {
        review(served(std::string(4 << 20, 'q'), slow_body()));
        handle_key(state_, key(KeyCode::Enter));
        ASSERT_TRUE(state_.job);
        EXPECT_EQ(handle_key(state_, quit), KeyOutcome::Quit);
        EXPECT_TRUE(wait_for_status(Tag::Cancelled));
        EXPECT_FALSE(fs::exists(dir_ / "ws.exe"));
        // Cancelled can be said before all of the job's work has ended, and the record's lock goes
        // only with it: the next round's job, in the same folder, could find the lock still held
        // ("Another copy..."). The next runtime is made once this one has ended what was left.
        state_.job.reset();
        runtime_.reset();
        auto rt = Runtime::create();
        ASSERT_TRUE(rt) << rt.error();
        runtime_ = std::move(*rt);
    }
}

TEST_F(JobKeysTest, FailedJobShowsItsErrorText) {
    // Wrong bytes under a published digest: the job fails at once, without retries.
    test_support::FileOptions wrong;
    wrong.wrong_bytes = true;
    auto rec = served(std::string(100000, 'h'), wrong);
    rec.hash_sha256 = std::string(64, 'e');
    review(rec);
    handle_key(state_, key(KeyCode::Enter));
    wait_for_outcome();
    ASSERT_EQ(state_.screen, Screen::AttentionRequired);
    // Both digests in upper case; the computed one is that of the 100000 inverted bytes the
    // server sent (~'h' is 0x97).
    EXPECT_EQ(state_.error_message, "Hash mismatch \u2014 expected " + std::string(64, 'E') +
                                        ", got A747F103A3D21C20ED04F3C7C64F548AAC4435F3DF66619E6270AADD58EA4040");
    EXPECT_EQ(state_.job->snapshot().message, state_.error_message);
    EXPECT_EQ(state_.status_message, "Downloading with HTTP from Microsoft Azure Blob");
}

}  // namespace
}  // namespace velmora
