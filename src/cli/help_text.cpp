// The help text is written here as users read it; the product lines come from the product table.
#include "cli/help_text.hpp"

#include "api/products.hpp"
#include "program_version.hpp"

namespace velmora::cli {

// Builds the texts the program shows about itself and returns them as strings, leaving the writing
// to the caller. The product lines and the version number are looked up; options, defaults, limits
// and exit statuses are literal text, so a change to one of them elsewhere has to be repeated here
// by hand.
std::string help_text() {
    std::string products;
    for (const Product p : ALL_PRODUCTS) {
        // Indented past the column where the option descriptions start, so the products read as a
        // list under --get. The line feed on each one lets the text that follows start on a fresh
        // line.
        products += "                         " + std::string(code(p)) + "  " + std::string(display_name(p)) + "\n";
    }
    // The 10 s and 10 % below restate PLAIN_LINE_INTERVAL and PLAIN_LINE_PERCENT_STEP, and the
    // defaults depend on route_for_get, which takes the plan's first source and method; the text
    // follows no change in either. products has to be a std::string here, because two bare
    // literals cannot be joined with +.
    return "Usage: velmora580-downloader [--list [--json] | --get PRODUCT [OPTIONS] | --help | --version]\n"
           "\n"
           "Downloads the installers of the Velmora 580 product family. Without arguments it runs\n"
           "the full-screen wizard; with them it works without one, for scripts and administrators.\n"
           "\n"
           "  --list               the catalogue as a table on standard output: product, code,\n"
           "                       version, date, size in bytes and MB, digest published, file name\n"
           "  --list --json        the same as one JSON array, for scripts\n"
           "  --get PRODUCT        download one installer; PRODUCT is a code or a product name,\n"
           "                       letters in any case:\n" +
           products +
           "  --source azure|talvane\n"
           "                       where from (default: azure; talvane is offered for DB580 only)\n"
           "  --method http|sdk    how (default: http; sdk only where the address is an Azure Blob\n"
           "                       Storage one)\n"
           "  --dir DIR            the folder to save into; it must exist (default: the folder that\n"
           "                       holds this program)\n"
           "  --help               this text\n"
           "  --version            the program's version\n"
           "\n"
           "--get reports its progress on standard error: one line that updates in place on a\n"
           "terminal, plain lines otherwise (at each change of status, at most every 10 s or 10 %).\n"
           "Its last line says what happened and where the file is. It continues what an earlier\n"
           "run left in the folder, the wizard's downloads included. Ctrl+C stops it and keeps what\n"
           "was fetched for the next run; a second Ctrl+C ends it at once.\n"
           "\n"
           "Exit status:\n"
           "  0    done: the file is there (verified when the catalogue publishes a digest)\n"
           "  1    the download failed\n"
           "  2    wrong usage: an unknown option or product, a source or method the product\n"
           "       does not offer, a folder that does not exist; nothing was fetched or changed\n"
           "  3    the catalogue could not be fetched or decoded, or lists nothing\n"
           "  4    the downloaded file failed its digest check (it is not kept)\n"
           "  130  interrupted (Ctrl+C, Ctrl+Break, SIGTERM)\n";
}

// Ends with its own line feed, as help_text does, so the caller adds none.
std::string version_text() { return "Velmora 580 Downloader " + std::string(PROGRAM_VERSION) + "\n"; }

}  // namespace velmora::cli
