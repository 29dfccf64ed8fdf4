// Part-file and record names, the record's exact text, and measuring part files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/parts/paths.hpp"
#include "temp_dir.hpp"

namespace velmora {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Marks a row whose name is unusable: it gets the fallback derived from the whole filename.
const std::string fallback = "<fallback>";

TEST(TargetFileName, KeepsOnlyTheFinalComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Velmora580_Setup.exe", "Velmora580_Setup.exe"},
        {"installers/2024/setup.exe", "setup.exe"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\Windows\\System32\\evil.exe", "evil.exe"},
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
        EXPECT_EQ(target_file_name(in, "velmora580-downloader"), want == fallback ? fallback_file_name(in) : want)
            << "filename \"" << in << "\"";
    }
}

TEST(TargetFileName, NamesTheProgramWouldLoadOrBeReplacedByAreUnusable) {
    // Downloads land next to the program: the Windows loader takes a DLL from there at the next
    // start, and <program>.local / .manifest change what it loads; the program's own name
    // would replace it. Running here as "MyTool.EXE", built as velmora580-downloader.
    const std::string running = "MyTool.EXE";
    const char* unusable[] = {
        "winhttp.dll",
        "version.dll",
        "dir/VERSION.DLL",
        "Setup.Dll",
        "velmora580-downloader",
        "Velmora580-Downloader.exe",
        "velmora580-downloader.local",
        "velmora580-downloader.exe.local",
        "velmora580-downloader.manifest",
        "VELMORA580-DOWNLOADER.EXE.MANIFEST",
        "mytool",
        "mytool.exe",
        "MyTool.exe.local",
        "mytool.local",
        "mytool.manifest",
        "sub\\MYTOOL.EXE.MANIFEST",
    };
    for (const char* name : unusable) {
        EXPECT_EQ(target_file_name(name, running), fallback_file_name(name)) << name;
    }
    const char* usable[] = {
        "winhttp.dll.txt",            // not a library
        "dll",                        // no extension at all
        "velmora580-downloader.zip",  // another file of the same stem
        "velmora580-downloader-3.0.28.exe",
        "mytool.exe.log",
        "other.exe.local",  // beside a program that is not this one
        "Setup.manifest",
    };
    for (const char* name : usable) {
        EXPECT_EQ(target_file_name(name, running), name) << name;
    }
    // Without a running name (it could not be found) the built name still counts.
    EXPECT_EQ(target_file_name("velmora580-downloader.exe", ""), fallback_file_name("velmora580-downloader.exe"));
    EXPECT_EQ(target_file_name("mytool.exe", ""), "mytool.exe");
}

TEST(TargetFileName, UnusableNamesGetTheirOwnStableFallback) {
    // Two unusable names must not share one file (the second download would take the first's
    // parts and record), and the same name must find its parts again in a later run.
    const std::string a = target_file_name("CON", "p");
    const std::string b = target_file_name("winhttp.dll", "p");
    const std::string c = target_file_name("dir/CON", "p");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    for (const std::string& name : {a, b, c}) {
        ASSERT_EQ(name.size(), std::string("download-12345678.bin").size()) << name;
        EXPECT_EQ(name.substr(0, 9), "download-");
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), 17u) << name;
        EXPECT_EQ(name.substr(17), ".bin");
    }
    EXPECT_EQ(target_file_name("CON", "other"), a);
    // Fixed by the hash's definition (FNV-1a): the same in every build and on every platform.
    EXPECT_EQ(fallback_file_name(""), "download-811c9dc5.bin");
}

TEST(PartPaths, AllFilesSitDirectlyInTheSaveDirectory) {
    const std::filesystem::path dir = "/save/here";
    const std::string name = target_file_name("sub/dir/Setup.exe", "velmora580-downloader");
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
