// The command line as the program reads it: which action (the wizard when there are no
// arguments) and the options of --list and --get. Pure: nothing is looked up on disk or asked of
// the network here, so a wrong command line is refused before anything is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/download_plan.hpp"
#include "api/products.hpp"
#include "common/result.hpp"

namespace velmora::cli {

enum class Action : std::uint8_t { Wizard, Help, Version, List, Get };

struct Command {
    Action action = Action::Wizard;
    bool json = false;  // --list --json
    std::optional<Product> product;
    std::optional<DownloadSource> source;
    std::optional<DownloadMethod> method;
    std::optional<std::string> dir;  // UTF-8, as given
    bool operator==(const Command&) const = default;
};

// The arguments after the program's name, in UTF-8. The error is the reason in one line
// (without the "Wrong usage: " in front), any text from the command line in it quoted and
// printable.
Result<Command, std::string> parse_arguments(const std::vector<std::string>& args);

// The product a name stands for: its application code or its display name, with ASCII letters in
// any case ("v580w", "Velmora 580 workstation").
std::optional<Product> product_named(std::string_view name);

}  // namespace velmora::cli
