// velmora-catalogue, run as a process: its catalogue decodes with the program's own decoder and
// its digests match the files; bad input fails with a clear message and writes nothing.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using velmora::test_support::read_file;
using velmora::test_support::TempDir;
using velmora::test_support::write_file;

// Inside single quotes the shell treats every character literally except the quote itself. That
// one is written by closing the string, adding an escaped quote and reopening it: a'b becomes
// 'a'\''b'. The file names below contain spaces, parentheses and #, which would break an unquoted
// command.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// A status of -1 means that no normal exit code was obtained.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the tool through the shell and captures both output streams in files under tmp. They lie
// beside the installers folder, not in it, and a second run in the same tmp overwrites them.
// Standard input is /dev/null, so the tool cannot block waiting for a terminal.
Run run_tool(const TempDir& tmp, const std::vector<std::string>& args) {
    std::string cmd = shell_quote(VELMORA_CATALOGUE_TOOL);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    const fs::path out = tmp.path() / "tool.stdout";
    const fs::path err = tmp.path() / "tool.stderr";
    cmd += " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
    Run r;
    const int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. A failed start or an end by signal is
    // mapped to -1, which matches no expected status in these tests.
    r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Digests from coreutils, independent of the tool's OpenSSL code.
std::string coreutils_digest(const char* program, const fs::path& file) {
    // The output is the digest, a blank and then the file name. For names containing a backslash
    // or newline coreutils puts a backslash before the digest, so such names would not compare
    // correctly here.
    const std::string cmd = std::string(program) + " -b " + shell_quote(file.string());
    // pclose as the deleter closes the pipe and waits for the child on every way out; it is not
    // called for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    if (!pipe) return {};
    std::array<char, 256> buf{};
    std::string text;
    while (std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr) text += buf.data();
    // Keeps the text before the first blank. If the program printed nothing the result is empty,
    // and the comparison with the tool's digest fails.
    return text.substr(0, text.find(' '));
}

// A 32-bit xorshift generator: the same seed gives the same bytes in every run, and different
// seeds keep the files distinct, so swapped digests would show. A state of zero would stay zero
// for good; the + 1 keeps seed 0 from starting there.
std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// Ends in a slash because the expected URIs are this text followed directly by the encoded file
// name, and the tool rejects a base URL without it.
const char* const BASE = "http://127.0.0.1:18080/mirror/";

TEST(CatalogueTool, CatalogueDecodesWithTheProgramsDecoderAndCarriesTheFilesDigests) {
    TempDir tmp;
    // With an empty path, the folder below would be created relative to the working directory.
    ASSERT_FALSE(tmp.path().empty());
    const fs::path dir = tmp.path() / "installers";
    fs::create_directory(dir);

    // Odd sizes across the 1 MiB read buffer, an empty file, and a name that needs encoding.
    const std::string server_name = "Velmora 580 Server (x64) #2+\xC3\xBC.exe";
    // 2,097,155 bytes: two full buffers and a remainder of 3, so a digest that mishandles the
    // short last read comes out wrong.
    write_file(dir / "V580W.exe", pseudo_random_bytes((1 << 20) * 2 + 3, 1));
    write_file(dir / server_name, pseudo_random_bytes(4097, 2));
    write_file(dir / "client.msi", "");
    write_file(dir / "db.exe", pseudo_random_bytes(333, 3));
    // Present in the folder but absent from the manifest. The count of four records below shows
    // that the manifest decides what is listed.
    write_file(dir / "not-listed.exe", "ignored");

    // The sections differ in form on purpose: CRLF and LF endings, blanks around keys and values,
    // indented keys, a value with a second '=' (g=2), and quotes, a backslash and a tab that JSON
    // must escape. V580W has a date, DB580 an empty one, and the other two have none.
    write_file(dir / "manifest.txt",
               "# demo\r\n"
               "[V580W.exe]\r\n"
               "code = V580W\r\n"
               "version = 3.0.28\n"
               "group = Velmora 580\n"
               "description =   Say \"hi\" \\ to \xE2\x80\x94 tab\there  \n"
               "date = 2026-12-01\n"
               "\n"
               "[" +
                   server_name +
                   "]\n"
                   "code=V580S\nversion=3.0.28-rc1\ngroup=g=2\ndescription=Server\n"
                   "[client.msi]\n"
                   "  code = V580C\n  version = 1\n  group = Client\n  description = Empty\n"
                   "[db.exe]\n"
                   "code = DB580\nversion = 7\ngroup = Database\ndescription = DB\ndate =\n");

    const fs::path output = tmp.path() / "catalogue.json";
    const auto r = run_tool(tmp, {"--installers", dir.string(), "--base-url", BASE, "--output", output.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = read_file(output);

    auto decoded = velmora::decode_catalogue(json);
    // The decoder's result must be checked before it is dereferenced; on failure the message shows
    // the error together with the JSON.
    ASSERT_TRUE(decoded.has_value()) << decoded.error() << "\n" << json;
    const velmora::Catalogue& cat = *decoded;
    ASSERT_EQ(cat.size(), 4u);

    // Builds the record that the tool should produce, taking size and digests from the file on
    // disk. Fields not assigned here keep their defaults, so they are expected to be unset in the
    // decoded record too.
    auto expected = [&](std::string code, std::string name, std::string group, std::string descr,
                        std::optional<std::string> date, std::string version, std::string uri) {
        velmora::Velmora580Download e;
        e.application_code = std::move(code);
        // Copied, not moved like its neighbours, because name is still needed for the size and
        // both digests.
        e.filename = name;
        e.product_grpoup = std::move(group);
        e.description = std::move(descr);
        e.date = std::move(date);
        e.size = static_cast<std::int64_t>(fs::file_size(dir / name));
        e.version = std::move(version);
        e.uri_azure_us1 = uri;
        // DB580 carries its address in two fields, the other codes in uri_azure_us1 alone.
        if (e.application_code == "DB580") e.uri_tv1 = uri;
        e.hash_sha512 = coreutils_digest("sha512sum", dir / name);
        e.hash_sha256 = coreutils_digest("sha256sum", dir / name);
        return e;
    };
    const std::string base = BASE;
    // Records come in manifest order. The blanks around the description are trimmed, while the tab
    // inside it survives.
    EXPECT_EQ(cat[0], expected("V580W", "V580W.exe", "Velmora 580", "Say \"hi\" \\ to \xE2\x80\x94 tab\there",
                               "2026-12-01", "3.0.28", base + "V580W.exe"));
    // Percent-encoding works on bytes: a blank becomes %20, ( and ) become %28 and %29, # becomes
    // %23, + becomes %2B, and the two UTF-8 bytes of the last letter become %C3%BC.
    EXPECT_EQ(cat[1], expected("V580S", server_name, "g=2", "Server", std::nullopt, "3.0.28-rc1",
                               base + "Velmora%20580%20Server%20%28x64%29%20%232%2B%C3%BC.exe"));
    EXPECT_EQ(cat[2], expected("V580C", "client.msi", "Client", "Empty", std::nullopt, "1", base + "client.msi"));
    // "date =" decodes to an empty string, whereas the sections without a date line above give
    // nullopt.
    EXPECT_EQ(cat[3], expected("DB580", "db.exe", "Database", "DB", "", "7", base + "db.exe"));
    EXPECT_EQ(cat[2].size, 0);
    EXPECT_EQ(cat[2].hash_sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // empty input

    // Every record spells out all 18 keys, with size as a JSON integer.
    const auto doc = boost::json::parse(json);
    // A field without a value is written as null instead of being left out, which keeps the key
    // count the same for each record. at() throws if a key is missing.
    for (const auto& v : doc.as_array()) {
        const auto& obj = v.as_object();
        EXPECT_EQ(obj.size(), 18u);
        EXPECT_TRUE(obj.at("size").is_int64());
        EXPECT_TRUE(obj.at("uri_azure_eu2").is_null());
    }

    // Without --output the same catalogue goes to standard output.
    const auto to_stdout = run_tool(tmp, {"--installers", dir.string(), "--base-url", BASE});
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    // Compared byte for byte, so even a differing final newline would fail.
    EXPECT_EQ(to_stdout.out, json);
}

// One failing run of the tool. In the table, status 1 goes with bad content or a bad base URL and
// status 2 with an unknown option; message is a part of the expected error text, not all of it.
struct BadInput {
    const char* name;
    std::string manifest;                 // written as installers/manifest.txt unless empty
    std::vector<std::string> files;       // created in installers/ (a trailing '/' makes a folder)
    std::vector<std::string> extra_args;  // replaces the default --base-url when it has one
    int status;
    std::string message;
};

std::string entry(const std::string& name, const std::string& code = "V580W") {
    return "[" + name + "]\ncode = " + code + "\nversion = 1\ngroup = g\ndescription = d\n";
}

TEST(CatalogueTool, BadInputFailsClearlyAndWritesNothing) {
    const std::vector<BadInput> cases = {
        {"unknown product code",
         entry("a.exe", "V580X"),
         {"a.exe"},
         {},
         1,
         "unknown product code 'V580X' (known: V580W, V580S, V580C, DB580)"},
        {"code in lower case is not canonical",
         entry("a.exe", "v580w"),
         {"a.exe"},
         {},
         1,
         "unknown product code 'v580w'"},
        {"missing file", entry("gone.exe"), {}, {}, 1, "gone.exe: no such file"},
        {"folder instead of a file", entry("dir.exe"), {"dir.exe/"}, {}, 1, "not a regular file"},
        {"duplicate file name",
         entry("a.exe") + entry("b.exe") + entry("a.exe", "V580S"),
         {"a.exe", "b.exe"},
         {},
         1,
         "manifest line 11 [a.exe]: duplicate file name (also at manifest line 1)"},
        {"names that differ only in case",
         entry("Setup.exe") + entry("setup.EXE"),
         {"Setup.exe", "setup.EXE"},
         {},
         1,
         "duplicate file name"},
        {"directory part", entry("sub/a.exe"), {}, {}, 1, "plain name without directory parts"},
        {"parent directory", entry("../a.exe"), {}, {}, 1, "plain name without directory parts"},
        {"Windows separator", entry("sub\\a.exe"), {}, {}, 1, "plain name without directory parts"},
        {"drive prefix", entry("C:a.exe"), {}, {}, 1, "plain name without directory parts"},
        {"base URL of another scheme",
         entry("a.exe"),
         {"a.exe"},
         {"--base-url", "ftp://h/"},
         1,
         "base URL must start with http:// or https://"},
        {"base URL without final slash",
         entry("a.exe"),
         {"a.exe"},
         {"--base-url", "https://h/files"},
         1,
         "end with \"/\"; got \"https://h/files\""},
        {"base URL without host", entry("a.exe"), {"a.exe"}, {"--base-url", "http:///"}, 1, "base URL must"},
        {"base URL with a query", entry("a.exe"), {"a.exe"}, {"--base-url", "http://h/?x=/"}, 1, "base URL must"},
        {"required key missing",
         "[a.exe]\ncode = V580W\ngroup = g\ndescription = d\n",
         {"a.exe"},
         {},
         1,
         "manifest line 1: entry [a.exe] has no version"},
        {"unknown key", entry("a.exe") + "sha = 12\n", {"a.exe"}, {}, 1, "manifest line 6: unknown key 'sha'"},
        {"key given twice", entry("a.exe") + "version = 2\n", {"a.exe"}, {}, 1, "version given twice"},
        {"key before any section",
         "code = V580W\n" + entry("a.exe"),
         {"a.exe"},
         {},
         1,
         "manifest line 1: 'key = value' before the first"},
        {"line without '='",
         entry("a.exe") + "oops\n",
         {"a.exe"},
         {},
         1,
         "manifest line 6: expected '[file name]' or 'key = value'"},
        {"not UTF-8", "[a\xFF.exe]\ncode = V580W\n", {}, {}, 1, "not valid UTF-8"},
        {"empty manifest", "# nothing\n", {}, {}, 1, "manifest lists no installer files"},
        {"no manifest", "", {}, {}, 1, "manifest.txt: no such file"},
        {"unknown option", entry("a.exe"), {"a.exe"}, {"--base-url", BASE, "--fast", "1"}, 2, "unknown option --fast"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files left by one case cannot influence another or make
        // the check for a missing output meaningless.
        TempDir tmp;
        ASSERT_FALSE(tmp.path().empty());
        const fs::path dir = tmp.path() / "installers";
        fs::create_directory(dir);
        // An empty text creates no file, which is how the "no manifest" case works. A manifest
        // without entries therefore needs some content, such as a comment line.
        if (!c.manifest.empty()) write_file(dir / "manifest.txt", c.manifest);
        for (const auto& f : c.files) {
            // back() needs a non-empty name, so the table must not list an empty one.
            if (f.back() == '/')
                fs::create_directory(dir / f);
            else
                write_file(dir / f, "x");
        }
        const fs::path output = tmp.path() / "catalogue.json";
        std::vector<std::string> args = {"--installers", dir.string(), "--output", output.string()};
        // Extra arguments replace the default base URL completely. The unknown option case
        // therefore repeats a valid --base-url, leaving --fast as the one thing wrong.
        if (c.extra_args.empty()) {
            args.insert(args.end(), {"--base-url", BASE});
        } else {
            args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        }
        const auto r = run_tool(tmp, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
        // A failed run must leave standard output empty as well as create no catalogue file; the
        // error text belongs on standard error.
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST(CatalogueTool, MissingInstallerFolderIsReported) {
    TempDir tmp;
    // The folder is never created. The expected message starts at the last path component, so it
    // does not depend on where the temporary folder lies.
    const auto r = run_tool(tmp, {"--installers", (tmp.path() / "nowhere").string(), "--base-url", BASE});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nowhere: not a directory"), std::string::npos) << r.err;
}

}  // namespace
