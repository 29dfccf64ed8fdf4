// The argument parser: options in any order, "--name value" or "--name=value", each at most once.
#include "cli/arguments.hpp"

#include <array>

#include "common/ascii.hpp"
#include "common/printable_text.hpp"

namespace velmora::cli {
namespace {

// The values serve as indexes into OPTIONS and Seen::given, so they must stay contiguous from zero
// and in the order of the OPTIONS rows.
enum class Option : std::uint8_t { Help, Version, List, Json, Get, Source, Method, Dir };

struct OptionInfo {
    std::string_view name;
    Option option;
    bool takes_value;
};

// Row n must describe the Option with value n: combine looks up names by index, and a swapped row
// would put the wrong option in its messages.
constexpr std::array<OptionInfo, 8> OPTIONS{{
    {"--help", Option::Help, false},
    {"--version", Option::Version, false},
    {"--list", Option::List, false},
    {"--json", Option::Json, false},
    {"--get", Option::Get, true},
    {"--source", Option::Source, true},
    {"--method", Option::Method, true},
    {"--dir", Option::Dir, true},
}};

// The match is exact and case-sensitive, unlike that of the option values. The pointer leads into
// the constant table, so it stays valid; null means an unknown option.
const OptionInfo* find_option(std::string_view name) {
    for (const OptionInfo& o : OPTIONS) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// "\"<text>\"", with what could steer a terminal shown as U+FFFD.
std::string quoted(std::string_view text) { return "\"" + printable_text(text) + "\""; }

// Text a name or a folder may be: not empty, UTF-8, no control characters.
std::optional<std::string> refuse_text(std::string_view what, std::string_view text) {
    // The return value is the refusal message; nullopt means the text is accepted.
    if (text.empty()) return "the " + std::string(what) + " is empty";
    // Text that printable_text would alter holds something it replaces, so comparing the two finds
    // bad bytes without a second set of rules.
    if (printable_text(text) != text) {
        return "the " + std::string(what) + " " + quoted(text) +
               " holds a control character or bytes that are not UTF-8";
    }
    return std::nullopt;
}

std::optional<DownloadSource> source_named(std::string_view name) {
    if (ascii_iequals(name, "azure")) return DownloadSource::AzureBlob;
    if (ascii_iequals(name, "talvane")) return DownloadSource::TalvaneServer;
    return std::nullopt;
}

std::optional<DownloadMethod> method_named(std::string_view name) {
    if (ascii_iequals(name, "http")) return DownloadMethod::Http;
    if (ascii_iequals(name, "sdk")) return DownloadMethod::AzureBlobSdk;
    return std::nullopt;
}

// What the options said, before the combination is checked.
struct Seen {
    // One flag for each Option, set by parse_arguments; it also serves to detect repeats.
    std::array<bool, OPTIONS.size()> given{};
    Command command;

    bool has(Option o) const { return given[static_cast<std::size_t>(o)]; }
};

// Takes one option's value into `seen`.
std::optional<std::string> take_value(Seen& seen, Option option, const std::string& value) {
    // Returns an error message, or nullopt once the value is stored. A failed lookup leaves the
    // field empty, but parse_arguments then gives up the whole command.
    Command& c = seen.command;
    switch (option) {
        case Option::Get: {
            if (auto refused = refuse_text("product name", value)) return refused;
            c.product = product_named(value);
            if (!c.product) {
                return "unknown product " + quoted(value) +
                       " (one of V580W, V580S, V580C, DB580, or the product's name)";
            }
            return std::nullopt;
        }
        case Option::Source:
            c.source = source_named(value);
            if (!c.source) return "unknown source " + quoted(value) + " (azure or talvane)";
            return std::nullopt;
        case Option::Method:
            c.method = method_named(value);
            if (!c.method) return "unknown method " + quoted(value) + " (http or sdk)";
            return std::nullopt;
        case Option::Dir:
            if (auto refused = refuse_text("folder name", value)) return refused;
            c.dir = value;
            return std::nullopt;
        // Not reached from parse_arguments, which skips this call for options that take no value.
        default: return std::nullopt;
    }
}

// Which actions the options make up, and which options go with which action.
Result<Command, std::string> combine(Seen seen) {
    Command c = std::move(seen.command);
    // Help and version win over every other option, and help over version. A fresh Command drops
    // whatever else was collected, so "--help --list --get V580W" is still help. Errors found
    // while parsing come earlier and are not overridden.
    if (seen.has(Option::Help) || seen.has(Option::Version)) {
        Command answer;
        answer.action = seen.has(Option::Help) ? Action::Help : Action::Version;
        return answer;
    }
    if (seen.has(Option::List) && seen.has(Option::Get))
        return fail(std::string("--list and --get do not go together"));
    // Options that only make sense for a download are refused here rather than ignored.
    if (seen.has(Option::List)) {
        for (const Option o : {Option::Source, Option::Method, Option::Dir}) {
            if (seen.has(o)) return fail(std::string(OPTIONS[static_cast<std::size_t>(o)].name) + " goes with --get");
        }
        c.action = Action::List;
        c.json = seen.has(Option::Json);
        return c;
    }
    if (seen.has(Option::Json)) return fail(std::string("--json goes with --list"));
    if (!seen.has(Option::Get)) {
        for (const Option o : {Option::Source, Option::Method, Option::Dir}) {
            if (seen.has(o)) return fail(std::string(OPTIONS[static_cast<std::size_t>(o)].name) + " goes with --get");
        }
    }
    // Only --get can lead here: parse_arguments never calls this without a seen option, and the
    // checks above have returned for the others. The product is therefore set.
    c.action = Action::Get;
    return c;
}

}  // namespace

// Compares the whole name with each product's code and display name, ignoring ASCII case; the
// first match in ALL_PRODUCTS order wins.
std::optional<Product> product_named(std::string_view name) {
    for (const Product p : ALL_PRODUCTS) {
        if (ascii_iequals(name, code(p)) || ascii_iequals(name, display_name(p))) return p;
    }
    return std::nullopt;
}

Result<Command, std::string> parse_arguments(const std::vector<std::string>& args) {
    // An empty command line yields the default Command and bypasses combine, which relies on at
    // least one option being given.
    if (args.empty()) return Command{};
    Seen seen;
    // The product as typed, kept for the messages about a second product.
    std::optional<std::string> product_text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A bare word gets here only if no option took it as its value. In "--get V580W V580S" the
        // second name does, and the message then speaks of two products.
        if (!arg.starts_with("--")) {
            if (product_text) {
                return fail("only one product at a time: " + quoted(*product_text) + " and then " + quoted(arg));
            }
            return fail("unexpected argument " + quoted(arg));
        }
        // Only the first '=' separates, so "--dir=a=b" has the value "a=b". Without one, find
        // gives npos and substr takes the whole argument as the name.
        const std::size_t equals = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, equals);
        const OptionInfo* info = find_option(name);
        if (info == nullptr) return fail("unknown option " + quoted(name));
        if (!info->takes_value && equals != std::string::npos) return fail(std::string(name) + " takes no value");
        if (seen.has(info->option)) {
            // A repeated --get names both products. The second may follow '=' or be the next
            // argument, and is shown as empty when the line ends there.
            if (info->option == Option::Get && product_text) {
                return fail("only one product at a time: " + quoted(*product_text) + " and then " +
                            quoted(equals != std::string::npos ? arg.substr(equals + 1)
                                                               : (i + 1 < args.size() ? args[i + 1] : "")));
            }
            return fail(std::string(name) + " is given twice");
        }
        seen.given[static_cast<std::size_t>(info->option)] = true;
        if (!info->takes_value) continue;
        std::string value;
        // An argument starting with "--" is not taken as a separate value, so "--dir --list"
        // reports a missing value; a folder with such a name has to be written "--dir=--name".
        // "--dir=" passes an empty value on, which refuse_text rejects.
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
            // Advancing i consumes the value, so that the loop does not read it again as a bare
            // word.
            value = args[++i];
        } else {
            return fail(std::string(name) + " needs a value");
        }
        if (info->option == Option::Get) product_text = value;
        if (auto refused = take_value(seen, info->option, value)) return fail(std::move(*refused));
    }
    return combine(std::move(seen));
}

}  // namespace velmora::cli
