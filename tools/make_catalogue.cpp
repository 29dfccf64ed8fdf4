// velmora-catalogue: writes the download catalogue JSON for a folder of installer files, so that
// a mirror (or the local demo) can serve what the downloader asks for.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "catalogue/catalogue_builder.hpp"
#include "catalogue/catalogue_json.hpp"
#include "catalogue/manifest.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

constexpr std::string_view USAGE =
    "usage: velmora-catalogue --installers DIR --base-url URL [--manifest FILE] [--output FILE]\n"
    "\n"
    "Hashes the installer files listed in the manifest (default DIR/manifest.txt) and writes the\n"
    "download catalogue JSON to FILE (replaced atomically) or to standard output.\n"
    "URL is the http(s) address the files are served from, ending in \"/\".\n";

// The two optional paths stay unset when not given: without manifest the default inside installers
// is read, without output the JSON goes to standard output.
struct Options {
    fs::path installers;
    std::optional<fs::path> manifest;
    std::optional<fs::path> output;
    std::string base_url;
};

// Options other than help come in pairs of name and value, so each round takes two arguments. When
// an option is repeated, the last value wins.
Result<Options, std::string> parse_args(int argc, char** argv) {
    Options o;
    bool have_dir = false, have_url = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // An empty error text stands for a request for help; run tells it from a real mistake by
        // that, so other errors here must carry text.
        if (a == "-h" || a == "--help") return fail(std::string());
        if (i + 1 >= argc) return fail("missing value after " + std::string(a));
        // The value is taken as it stands, even if it begins with "-".
        const std::string v = argv[++i];
        if (a == "--installers") {
            o.installers = v;
            have_dir = true;
        } else if (a == "--base-url") {
            o.base_url = v;
            have_url = true;
        } else if (a == "--manifest")
            o.manifest = v;
        else if (a == "--output")
            o.output = v;
        else
            return fail("unknown option " + std::string(a));
    }
    // The flags record that an option was given, not that its value is usable; run checks the
    // directory and build_catalogue checks the URL.
    if (!have_dir) return fail(std::string("--installers DIR is required"));
    if (!have_url) return fail(std::string("--base-url URL is required"));
    return o;
}

Result<std::string, std::string> read_text(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return fail(p.string() + ": no such file");
    // Binary mode keeps the bytes as they are; parse_manifest trims the '\r' of CRLF line ends
    // itself.
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(p.string() + ": cannot open: " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(p.string() + ": read error");
    return text;
}

// Written beside the target and renamed over it, so a server never hands out half a catalogue.
Result<void, std::string> write_atomically(const fs::path& target, const std::string& text) {
    // The temporary file shares the target's directory because a rename cannot cross file systems.
    // The process id keeps two simultaneous runs from writing to the same one, as in
    // "catalogue.json.tmp4711".
    const fs::path tmp = target.string() + ".tmp" + std::to_string(::getpid());
    {
        // The enclosing block closes the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(tmp.string() + ": cannot create: " + std::strerror(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Pushes buffered bytes out now, so that a full disk shows in the stream state tested next
        // and not unnoticed in the destructor.
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            return fail(tmp.string() + ": write failed");
        }
    }
    std::error_code ec;
    // Replaces an existing target in one step; until then readers still get the old file.
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail(target.string() + ": cannot replace: " + ec.message());
    }
    return {};
}

// Parses the arguments, then reads, checks and hashes everything before any output is begun, so a
// failure in those steps leaves an existing catalogue untouched. Messages go to standard error,
// which keeps standard output pure JSON for piping. Exit status is 0 for success or help, 1 for a
// failed run and 2 for a bad command line.
int run(int argc, char** argv) {
    auto opts = parse_args(argc, argv);
    if (!opts) {
        if (!opts.error().empty()) std::cerr << "velmora-catalogue: " << opts.error() << "\n\n";
        std::cerr << USAGE;
        return opts.error().empty() ? 0 : 2;
    }
    std::error_code ec;
    if (!fs::is_directory(opts->installers, ec)) {
        std::cerr << "velmora-catalogue: " << opts->installers.string() << ": not a directory\n";
        return 1;
    }
    const fs::path manifest_path = opts->manifest.value_or(opts->installers / "manifest.txt");
    auto text = read_text(manifest_path);
    if (!text) {
        std::cerr << "velmora-catalogue: " << text.error() << '\n';
        return 1;
    }
    auto entries = tools::parse_manifest(*text);
    if (!entries) {
        std::cerr << "velmora-catalogue: " << manifest_path.string() << ": " << entries.error() << '\n';
        return 1;
    }
    // File names are resolved against the installer directory even when --manifest points to a
    // file elsewhere.
    auto catalogue = tools::build_catalogue(*entries, opts->installers, opts->base_url);
    if (!catalogue) {
        std::cerr << "velmora-catalogue: " << catalogue.error() << '\n';
        return 1;
    }
    const std::string json = tools::encode_catalogue(*catalogue);
    if (opts->output) {
        if (auto ok = write_atomically(*opts->output, json); !ok) {
            std::cerr << "velmora-catalogue: " << ok.error() << '\n';
            return 1;
        }
        std::cerr << "velmora-catalogue: wrote " << catalogue->size() << " entries to " << opts->output->string()
                  << '\n';
    } else {
        // The flush makes a closed pipe or full disk visible to the check below, so the exit
        // status reflects it.
        std::cout << json << std::flush;
        if (!std::cout) {
            std::cerr << "velmora-catalogue: cannot write to standard output\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Expected failures come back from run as a status; an exception ends with 1 as well, like other
// failed runs.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {  // allocation failures and the like end here, not in abort()
        std::cerr << "velmora-catalogue: " << e.what() << '\n';
        return 1;
    }
}
