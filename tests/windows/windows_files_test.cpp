// What only Windows can show about the file layer, with whole downloads through the engine: a
// save folder whose path is longer than MAX_PATH, and a final file that another program holds
// open while assembly wants to replace it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>

#include "common/windows_text.hpp"
#include "downloader/plan/chunk_plan.hpp"
#include "engine_fixture.hpp"
#include "files/files.hpp"

namespace velmora::enginetest {
namespace {

// Whole-file reads through the file layer, which takes long paths (std::ifstream does not).
std::string read_long(const fs::path& p) {
    auto f = File::open_read(p);
    if (!f) return "<" + f.error().text + ">";
    std::string out;
    std::byte buf[65536];
    for (int i = 0; i < 100000; ++i) {
        auto n = f->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
}

bool exists_long(const fs::path& p) {
    const std::wstring name = L"\\\\?\\" + fs::absolute(p).wstring();
    return ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class WindowsFiles : public EngineTest {};

TEST_F(WindowsFiles, SaveFolderLongerThanMaxPath) {
    // Nested folders of 60 characters until the folder alone passes MAX_PATH; created and removed
    // through the "\\?\" form, handed to the engine in the plain form a user would have.
    fs::path deep = fs::absolute(dir);
    std::vector<fs::path> made;
    // Removes the folders (deepest first) and gives the fixture its own folder back, however the
    // test ends.
    struct Cleanup {
        std::vector<fs::path>& made;
        fs::path& fixture_dir;
        fs::path original;
        ~Cleanup() {
            for (auto it = made.rbegin(); it != made.rend(); ++it) {
                const std::wstring folder = L"\\\\?\\" + it->wstring();
                ::RemoveDirectoryW(folder.c_str());
            }
            fixture_dir = original;
        }
    } cleanup{made, dir, dir};
    for (int level = 0; deep.wstring().size() <= MAX_PATH + 40; ++level) {
        deep /= std::string(56, static_cast<char>('a' + level)) + "_dir";
        const std::wstring name = L"\\\\?\\" + deep.wstring();
        ASSERT_TRUE(::CreateDirectoryW(name.c_str(), nullptr)) << windows::error_text(::GetLastError());
        made.push_back(deep);
    }
    ASSERT_GT(deep.wstring().size(), static_cast<std::size_t>(MAX_PATH));

    const std::string content = random_bytes(3 * 1048576 + 11, 41);
    const std::string name = "\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0.exe";  // UTF-8
    server.set_file("/long.bin", content);
    dir = deep;  // the fixture's save folder for this download
    auto r =
        start(record(name, static_cast<std::int64_t>(content.size()), sha512_hex(content)), server.url("/long.bin"));
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Done) << last.message.value_or("");

    const fs::path final_path = deep / fs::path(std::u8string(name.begin(), name.end()));
    EXPECT_EQ(read_long(final_path), content);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(exists_long(final_path.wstring() + L".part" + std::to_wstring(i))) << "part " << i;
    }
    EXPECT_FALSE(exists_long(final_path.wstring() + L".download_info"));

    remove_quietly(final_path);
}

TEST_F(WindowsFiles, FinalFileHeldOpenKeepsTheCheckedFileAndSaysWhy) {
    const std::string content = random_bytes(2 * 1048576 + 5, 42);
    server.set_file("/held.bin", content);
    // An earlier copy of the installer, open in another program that shares nothing (an
    // installer that is running, an antivirus scan). Sharing is decided per open handle, so a
    // handle of this process stands for the other program.
    const fs::path final_path = dir / "held.bin";
    write_file(final_path, "an earlier version");
    HANDLE other = ::CreateFileW(final_path.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << windows::error_text(::GetLastError());

    auto r = start(record("held.bin", static_cast<std::int64_t>(content.size()), sha512_hex(content)),
                   server.url("/held.bin"));
    ASSERT_TRUE(r->wait_final(60s));
    const auto last = r->job->snapshot();
    EXPECT_EQ(last.status, Tag::Failed);
    // MoveFileEx onto a file open without FILE_SHARE_DELETE: a sharing violation (Windows may
    // also call it access denied), in the system's own words.
    const std::string sharing = "File assembly failed: " + windows::error_text(ERROR_SHARING_VIOLATION);
    const std::string denied = "File assembly failed: " + windows::error_text(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(last.message == sharing || last.message == denied) << last.message.value_or("");
    // Combined and checked once: the attempts after the first only tried the rename again.
    const auto phases = r->phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), Tag::Assembling), 1);

    // The checked file waits under its temporary name, the other parts stay, and the other
    // program's file is untouched.
    EXPECT_EQ(read_file(dir / "held.bin.assembling"), content);
    const auto plan = plan_chunks(content.size(), true);
    for (std::size_t i = 1; i < plan.size(); ++i) {
        EXPECT_EQ(read_file(dir / ("held.bin.part" + std::to_string(i))),
                  content.substr(plan[i].start, plan[i].size()));
    }
    ::CloseHandle(other);
    EXPECT_EQ(read_file(final_path), "an earlier version");

    // Once the other program lets go, the next job only renames the checked file.
    server.clear_log();
    auto again = start(record("held.bin", static_cast<std::int64_t>(content.size()), sha512_hex(content)),
                       server.url("/held.bin"));
    ASSERT_TRUE(again->wait_final(60s));
    EXPECT_EQ(again->job->snapshot().status, Tag::Done) << again->job->snapshot().message.value_or("");
    EXPECT_EQ(read_file(final_path), content);
    EXPECT_TRUE(ranges_seen("/held.bin").empty());
    EXPECT_EQ(files_in_dir(), std::set<std::string>{"held.bin"});
}

TEST(WindowsFileErrors, TextsComeFromTheSystemInUtf8) {
    const auto missing = File::open_read(fs::temp_directory_path() / "velmora-no-such-file.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.error().text, windows::error_text(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(missing.error().text.empty());
    EXPECT_NE(missing.error().text.back(), '\n');
    EXPECT_EQ(IoError::from_os_error(ERROR_NOT_SAME_DEVICE).kind, IoError::Kind::CrossDevice);
}

}  // namespace
}  // namespace velmora::enginetest
