// The command line as the program entry sees it: reading the arguments and answering what needs
// nothing else (--help, --version, wrong usage) before the runtime exists, then --list and --get
// on main's runtime, HTTP client and breakers. main keeps the shutdown: the job --get started is
// handed back to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.hpp"
#include "downloader/engine_settings.hpp"
#include "downloader/job.hpp"
#include "runtime/runtime.hpp"

namespace velmora::cli {

// What the arguments (after the program's name, UTF-8) get before anything is created: --help
// and --version their text, wrong usage (also a --dir that is not a folder) one line. Nothing is
// fetched or changed.
struct Answer {
    Command command;
    std::optional<int> exit_status;  // set when the program ends here
    std::string out;                 // for standard output
    std::string err;                 // for standard error
};
Answer answer_for(const std::vector<std::string>& args);

// answer_for on the program's own arguments, written out: returns the exit status when the
// program ends here, nullopt with `command` set when it goes on (the wizard, --list, --get).
std::optional<int> answer_at_once(int argc, char** argv, Command& command);

// Runs --list or --get against the catalogue at `catalogue_base_url`; returns the exit status.
// `job` receives the download --get started, for main to shut down.
int run_command(const Command& command, Runtime& runtime, const EngineSettings& engine,
                std::string_view catalogue_base_url, std::optional<DownloadJob>& job);

}  // namespace velmora::cli
