// The file layer's operations for resume and finishing: the job lock, rewriting the record in
// place, cutting a file back, syncing, and the free space of a folder.
#include <gtest/gtest.h>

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
