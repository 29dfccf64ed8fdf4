// The file layer's operations for resume and finishing: the job lock (also across a rename over
// the locked file), rewriting the record in place, lengths, cutting a file back, syncing, and the
// free space of a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "files/files.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::string text_of(const std::filesystem::path& p) {
    auto bytes = read_file(p);
    return std::string(bytes.begin(), bytes.end());
}

TEST(FileLock, ASecondOpenOfTheSameFileIsRefusedUntilTheFirstCloses) {
    TempDir dir;
    const auto p = dir / "x.download_info";
    auto first = File::open_or_create(p);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->try_lock_exclusive());
    auto second = File::open_or_create(p);
    ASSERT_TRUE(second);
    auto refused = second->try_lock_exclusive();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoError::Kind::Locked);
    ASSERT_TRUE(first->close());
    EXPECT_TRUE(second->try_lock_exclusive());
}

// Replacing the locked record: a new file, locked, renamed over the old one while that is still
// open and locked. The name then leads to the new file and its lock, which a second opener meets;
// the old handle still reads the replaced content until it closes.
TEST(FileLock, ALockedFileRenamedOverAHeldOneKeepsTheNameLocked) {
    TempDir dir;
    const auto p = dir / "x.download_info";
    const auto temp = dir / "x.download_info.new";
    write_file(p, std::string_view("old\n"));
    auto held = File::open_or_create(p);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->try_lock_exclusive());
    auto next = File::open_or_create(temp);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->try_lock_exclusive());
    ASSERT_TRUE(next->rewrite("new\n"));
    auto here = next->is_at(p);
    ASSERT_TRUE(here);
    EXPECT_FALSE(*here);

    auto renamed = rename_replace_held(temp, p);
    if (!renamed) {
#if defined(_WIN32)
        // Windows before 10 1607, file systems without POSIX-semantics renames, and wine refuse
        // to replace a file that is open; the refusal leaves both files as they were (the record
        // is then rewritten in place, see HeldRecord::store).
        EXPECT_TRUE(std::filesystem::exists(temp));
        here = held->is_at(p);
        ASSERT_TRUE(here);
        EXPECT_TRUE(*here);
        GTEST_SKIP() << "this system refuses to rename over an open file: " << renamed.error().text;
#else
        FAIL() << renamed.error().text;
#endif
    }
    EXPECT_FALSE(std::filesystem::exists(temp));
    here = next->is_at(p);
    ASSERT_TRUE(here);
    EXPECT_TRUE(*here);
    here = held->is_at(p);
    ASSERT_TRUE(here);
    EXPECT_FALSE(*here);

    ASSERT_TRUE(held->close());  // the replaced file's lock goes; the name's stays
    auto second = File::open_or_create(p);
    ASSERT_TRUE(second);
    auto refused = second->try_lock_exclusive();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoError::Kind::Locked);
    ASSERT_TRUE(next->close());  // (a locked file cannot be read through another handle on Windows)
    EXPECT_EQ(text_of(p), "new\n");
}

TEST(FileLength, MissingIsNoLengthAndAFolderIsAnError) {
    TempDir dir;
    write_file(dir / "five", std::string_view("12345"));
    auto five = length_if_present(dir / "five");
    ASSERT_TRUE(five);
    EXPECT_EQ(*five, std::optional<std::uint64_t>(5));
    auto missing = length_if_present(dir / "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(length_if_present(dir.path()));
}

TEST(FileRewrite, ReplacesTheWholeContentAndKeepsTheFileOpen) {
    TempDir dir;
    const auto p = dir / "record";
    write_file(p, std::string_view("a much longer earlier content\n"));
    auto f = File::open_or_create(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->rewrite("first\n"));
    EXPECT_EQ(text_of(p), "first\n");
    ASSERT_TRUE(f->rewrite("second line\n"));
    ASSERT_TRUE(f->sync());
    EXPECT_EQ(text_of(p), "second line\n");
}

TEST(FileTruncate, CutsBackToTheGivenLength) {
    TempDir dir;
    const auto p = dir / "combined";
    write_file(p, std::string_view("0123456789"));
    auto f = File::open_append(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->truncate(4));
    ASSERT_TRUE(f->write_all(std::string_view("x")));  // appends after the cut
    ASSERT_TRUE(f->close());
    EXPECT_EQ(text_of(p), "0123x");
}

TEST(FolderOperations, SyncAndFreeSpaceOfARealFolderAndErrorsForAMissingOne) {
    TempDir dir;
    EXPECT_TRUE(sync_directory(dir.path()));
    auto free = available_space(dir.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(sync_directory(dir / "missing"));
    EXPECT_FALSE(available_space(dir / "missing"));
}

}  // namespace
}  // namespace velmora
