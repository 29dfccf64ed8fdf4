// The command line as a table: every option, every way to get it wrong, what each answers and
// with which exit status, before anything is created or fetched.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/exit_status.hpp"
#include "temp_dir.hpp"

namespace velmora::cli {
namespace {

using Args = std::vector<std::string>;

// Builds the command a --get row expects. An option left out stays empty, so the comparison also
// proves that the parser adds no default source, method or folder of its own.
Command get(Product p, std::optional<DownloadSource> source = {}, std::optional<DownloadMethod> method = {},
            std::optional<std::string> dir = {}) {
    Command c;
    c.action = Action::Get;
    c.product = p;
    c.source = source;
    c.method = method;
    c.dir = std::move(dir);
    return c;
}

// For the actions that take no product; the remaining fields keep the defaults of Command.
Command of(Action action, bool json = false) {
    Command c;
    c.action = action;
    c.json = json;
    return c;
}

// An empty exit status means that the program is to carry on with the command, and in that case
// nothing may have been written to either output.
TEST(Arguments, CommandsThatGoOn) {
    // The folder has to exist, because --dir is checked while the arguments are read and a missing
    // folder is refused as wrong usage.
    test_support::TempDir dir("velmora-cli-");
    const std::string folder = dir.path().string();
    struct Case {
        Args args;
        Command command;
    };
    // Between them the rows cover both ways to give a value ("--get X" and "--get=X"), options in
    // either order, and codes, product names, sources and methods in mixed case.
    const Case cases[] = {
        {{}, of(Action::Wizard)},
        {{"--list"}, of(Action::List)},
        {{"--list", "--json"}, of(Action::List, true)},
        {{"--json", "--list"}, of(Action::List, true)},
        {{"--get", "V580W"}, get(Product::Workstation)},
        {{"--get", "v580s"}, get(Product::Server)},
        {{"--get=V580C"}, get(Product::ClientOnly)},
        {{"--get", "velmora 580 DATABASE"}, get(Product::Database)},
        {{"--get", "Velmora 580 Client Only"}, get(Product::ClientOnly)},
        {{"--get", "DB580", "--source", "talvane", "--method", "http"},
         get(Product::Database, DownloadSource::TalvaneServer, DownloadMethod::Http)},
        {{"--method=SDK", "--source=Azure", "--get", "V580W"},
         get(Product::Workstation, DownloadSource::AzureBlob, DownloadMethod::AzureBlobSdk)},
        {{"--get", "V580W", "--dir", folder}, get(Product::Workstation, {}, {}, folder)},
        {{"--dir=" + folder, "--get", "V580W"}, get(Product::Workstation, {}, {}, folder)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Answer a = answer_for(c.args);
        EXPECT_EQ(a.exit_status, std::nullopt);
        // A failure here does not show which field differs; the trace above names the arguments of
        // the row.
        EXPECT_TRUE(a.command == c.command);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.err, "");
    }
}

TEST(Arguments, HelpAndVersionAnswerOnStandardOutput) {
    // --help wins over an otherwise complete command and over a --version that follows it; none of
    // these rows starts a list or a download.
    const Args helps[] = {{"--help"}, {"--list", "--help"}, {"--help", "--version"}, {"--get", "V580W", "--help"}};
    for (const Args& args : helps) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Answer a = answer_for(args);
        EXPECT_EQ(a.exit_status, EXIT_DONE);
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the text begins with the usage line.
        EXPECT_EQ(a.out.rfind("Usage: velmora580-downloader ", 0), 0u) << a.out;
        EXPECT_EQ(a.err, "");
    }
    const Answer help = answer_for({"--help"});
    // Every option and every exit status is in the help.
    for (const char* text : {"--list", "--json", "--get PRODUCT", "--source azure|talvane", "--method http|sdk",
                             "--dir DIR", "--version", "V580W  Velmora 580 Workstation", "DB580  Velmora 580 Database",
                             "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  130 "}) {
        // The exit statuses are searched with a line break and two blanks before them, so a digit
        // elsewhere in the help does not count as a match.
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    const Answer version = answer_for({"--version"});
    EXPECT_EQ(version.exit_status, EXIT_DONE);
    // The whole output is compared, line break included, so this text has to change together with
    // the program's version.
    EXPECT_EQ(version.out, "Velmora 580 Downloader 3.0.28\n");
}

// Each row expects a single reason, the empty standard output and the usage status, so a script
// that reads the output never takes a message for data.
TEST(Arguments, WrongUsageIsOneLineAndStatusTwo) {
    test_support::TempDir dir("velmora-cli-");
    // One path names an existing file and the other is never created, which separates "is not a
    // folder" from "does not exist".
    test_support::write_file(dir / "a-file", "x");
    const std::string file = (dir / "a-file").string();
    const std::string missing = (dir / "missing").string();
    struct Case {
        Args args;
        std::string reason;
    };
    // Arguments are quoted back with each control character or invalid byte replaced by U+FFFD,
    // the bytes EF BF BD, so a terminal escape sequence never reaches the screen intact. For
    // example, "V58" followed by the byte FF is shown as "V58" and one replacement character. One
    // literal is split before its "b" because a hex escape would otherwise take that letter as
    // another digit.
    const Case cases[] = {
        {{"--bogus"}, "unknown option \"--bogus\""},
        {{"-h"}, "unexpected argument \"-h\""},
        {{"list"}, "unexpected argument \"list\""},
        {{"--list=yes"}, "--list takes no value"},
        {{"--list", "--list"}, "--list is given twice"},
        {{"--json"}, "--json goes with --list"},
        {{"--get", "V580W", "--json"}, "--json goes with --list"},
        {{"--list", "--get", "V580W"}, "--list and --get do not go together"},
        {{"--list", "--dir", "."}, "--dir goes with --get"},
        {{"--source", "azure"}, "--source goes with --get"},
        {{"--method", "http"}, "--method goes with --get"},
        {{"--dir", "."}, "--dir goes with --get"},
        {{"--get"}, "--get needs a value"},
        {{"--get", "--list"}, "--get needs a value"},
        {{"--get", ""}, "the product name is empty"},
        {{"--get="}, "the product name is empty"},
        {{"--get", "V580W\x1b]2;x\x07"},
         "the product name \"V580W\xEF\xBF\xBD]2;x\xEF\xBF\xBD\" holds a control "
         "character or bytes that are not UTF-8"},
        {{"--get", "V58\xff"},
         "the product name \"V58\xEF\xBF\xBD\" holds a control character or bytes that are "
         "not UTF-8"},
        {{"--get", "Workstation"},
         "unknown product \"Workstation\" (one of V580W, V580S, V580C, DB580, or the "
         "product's name)"},
        {{"--get", "V580W", "V580S"}, "only one product at a time: \"V580W\" and then \"V580S\""},
        {{"--get", "V580W", "--get", "V580S"}, "only one product at a time: \"V580W\" and then \"V580S\""},
        {{"--source", "ftp", "--get", "V580W"}, "unknown source \"ftp\" (azure or talvane)"},
        {{"--get", "V580W", "--source"}, "--source needs a value"},
        {{"--get", "V580W", "--method", "curl"}, "unknown method \"curl\" (http or sdk)"},
        {{"--get", "V580W", "--method", "http", "--method", "sdk"}, "--method is given twice"},
        {{"--get", "V580W", "--dir"}, "--dir needs a value"},
        {{"--get", "V580W", "--dir", ""}, "the folder name is empty"},
        {{"--get", "V580W", "--dir", "a\nb"},
         "the folder name \"a\xEF\xBF\xBD"
         "b\" holds a control character or "
         "bytes that are not UTF-8"},
        {{"--get", "V580W", "--dir", file}, "\"" + file + "\" is not a folder"},
        {{"--get", "V580W", "--dir", missing}, "the folder \"" + missing + "\" does not exist"},
        // A mistake is reported even next to --help.
        {{"--help", "--bogus"}, "unknown option \"--bogus\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Answer a = answer_for(c.args);
        EXPECT_EQ(a.exit_status, EXIT_USAGE);
        // The frame around the reason is the same for each mistake, so the table holds only the
        // part that varies. Comparing the full text also proves that just one mistake is reported,
        // on one line.
        EXPECT_EQ(a.err, "Wrong usage: " + c.reason + " (see --help)\n");
        EXPECT_EQ(a.out, "");
    }
}

}  // namespace
}  // namespace velmora::cli
