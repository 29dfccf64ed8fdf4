// Part-file and record names, the record's exact text, and measuring part files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/paths.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(TargetFileName, KeepsOnlyTheFinalComponent) {
    const std::string fallback(FALLBACK_FILE_NAME);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Velmora580_Setup.exe", "Velmora580_Setup.exe"},
        {"installers/2024/setup.exe", "setup.exe"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\Windows\\System32\\evil.dll", "evil.dll"},
        {"C:\\Users\\Public\\setup.msi", "setup.msi"},
        {"C:setup.msi", "setup.msi"},
        {"\\\\server\\share\\pkg.zip", "pkg.zip"},
        {"mixed/dirs\\and/file.bin", "file.bin"},
        {"trailing/slash/", "slash"},
        {"name with spaces .exe", "name with spaces .exe"},
        {"..setup", "..setup"},
        {"", fallback},
        {"/", fallback},
        {"\\/\\", fallback},
        {"C:", fallback},
        {"C:\\", fallback},
        {".", fallback},
        {"..", fallback},
        {"a/..", fallback},
        {"a\\.\\", fallback},
        // What Windows would not take as a plain file of that name in the save folder.
        {"C:D:x", fallback},  // after the drive, another drive: D:x is relative to drive D
        {"dir/D:evil.exe", fallback},
        {"setup.exe:hidden", fallback},  // an alternate data stream
        {"setup.exe::$DATA", fallback},
        {"CON", fallback},
        {"con.txt", fallback},
        {"Nul.tar.gz", fallback},
        {"dir\\AUX", fallback},
        {"prn.", fallback},
        {"COM1", fallback},
        {"com9.log", fallback},
        {"LPT1.txt", fallback},
        {"COM\xC2\xB9.txt", fallback},  // COM with a superscript one
        {"CONIN$", fallback},
        {"CON .txt", fallback},
        {"setup.exe.", fallback},
        {"setup.exe ", fallback},
        {"a<b.exe", fallback},
        {"a>b.exe", fallback},
        {"a\"b.exe", fallback},
        {"a|b.exe", fallback},
        {"a?b.exe", fallback},
        {"a*.exe", fallback},
        {"tab\tname.exe", fallback},
        {std::string("nul\0byte.exe", 12), fallback},
        {"line\nbreak.exe", fallback},
        {"CONSOLE.exe", "CONSOLE.exe"},
        {"COM10.exe", "COM10.exe"},
        {"com.exe", "com.exe"},
        {"NULL", "NULL"},
        {"LPT", "LPT"},
        {"x.CON", "x.CON"},
        {"\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0.exe",
         "\xD0\xA3\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBA\xD0\xB0.exe"},  // UTF-8 stays as it is
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(target_file_name(in), want) << "filename \"" << in << "\"";
    }
}

TEST(PartPaths, AllFilesSitDirectlyInTheSaveDirectory) {
    const std::filesystem::path dir = "/save/here";
    const std::string name = target_file_name("sub/dir/Setup.exe");
    EXPECT_EQ(final_file_path(dir, name), dir / "Setup.exe");
    EXPECT_EQ(resume_record_path(dir, name), dir / "Setup.exe.download_info");
    EXPECT_EQ(part_file_path(dir, name, 0), dir / "Setup.exe.part0");
    EXPECT_EQ(part_file_path(dir, name, 12), dir / "Setup.exe.part12");
    const auto five = part_file_paths(dir, name, 5);
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(five.front(), dir / "Setup.exe.part0");
    EXPECT_EQ(five.back(), dir / "Setup.exe.part4");
    for (const auto& p : five) EXPECT_EQ(p.parent_path(), dir);
}

TEST(MeasureParts, LengthsInOrderWithZeroForAnythingUnreadable) {
    TempDir dir;
    write_file(dir / "p0", std::string(1000, 'a'));
    write_file(dir / "p2", std::string());
    write_file(dir / "p3", std::string(7, 'b'));
    std::filesystem::create_directory(dir / "p4");
    const auto lengths = measure_parts({dir / "p0", dir / "p1", dir / "p2", dir / "p3", dir / "p4"});
    EXPECT_EQ(lengths, (std::vector<std::uint64_t>{1000, 0, 0, 7, 0}));
    EXPECT_TRUE(measure_parts({}).empty());
}

}  // namespace
}  // namespace velmora
