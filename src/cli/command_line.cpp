// From the arguments to the exit status: usage first, then the catalogue (which Ctrl+C may cut
// short), then the listing or the download.
#include "cli/command_line.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <system_error>

#include "api/catalogue.hpp"
#include "cli/catalogue_listing.hpp"
#include "cli/console_output.hpp"
#include "cli/exit_status.hpp"
#include "cli/get_command.hpp"
#include "cli/get_route.hpp"
#include "cli/help_text.hpp"
#include "cli/interrupts.hpp"
#include "cli/program_arguments.hpp"
#include "common/printable_text.hpp"
#include "wizard/save_dir.hpp"

namespace velmora::cli {
namespace {

// How often the wait for the catalogue looks whether it has come.
constexpr std::chrono::milliseconds FETCH_POLL{50};

// The line feed is added after printable_text, so the conversion only sees the message itself.
void say(std::string_view line) { write_text(Stream::Err, printable_text(line) + "\n"); }

// Only fills in an Answer, and answer_at_once does the writing. The command in it stays at its
// defaults.
Answer wrong_usage(std::string_view reason) {
    Answer answer;
    answer.err = printable_text("Wrong usage: " + std::string(reason) + " (see --help)") + "\n";
    answer.exit_status = EXIT_USAGE;
    return answer;
}

// Why `dir` cannot be the save folder, if it cannot.
std::optional<std::string> refuse_folder(const std::string& dir) {
    std::error_code ec;
    const auto status = std::filesystem::status(path_from_utf8(dir), ec);
    // A missing path can set ec as well, so this test comes before the one on ec; the other way
    // round it would be reported as unreadable.
    if (status.type() == std::filesystem::file_type::not_found) return "the folder \"" + dir + "\" does not exist";
    if (ec) return "the folder \"" + dir + "\" cannot be read: " + ec.message();
    if (!std::filesystem::is_directory(status)) return "\"" + dir + "\" is not a folder";
    return std::nullopt;
}

using Fetched = Result<Catalogue, DownloadError>;

// The catalogue, or nullopt when an interrupt came first. What an interrupt leaves running is
// completed as cancelled when main stops the client.
std::optional<Fetched> fetch_catalogue(Runtime& runtime, const EngineSettings& engine, std::string_view base_url,
                                       InterruptWatch& watch) {
    // The client and the base URL are parameters taken by value, so the coroutine keeps its own
    // copies. It may still be running after an interrupt has made fetch_catalogue return, when
    // references to the caller's data would dangle.
    auto fetch = [](std::shared_ptr<http::HttpClient> client,
                    std::string base) -> boost::asio::awaitable<std::optional<Fetched>> {
        auto op = fetch_downloads(*client, base);  // named (HACKING.md, coroutine rule 1)
        co_return co_await std::move(op);
    };
    std::future<std::optional<Fetched>> done = boost::asio::co_spawn(
        runtime.handle().executor, fetch(engine.client, std::string(base_url)), boost::asio::use_future);
    // The coroutine runs on the runtime's executor while this thread only waits. Readiness is
    // tested before the interrupt, so a catalogue that is already there is returned, and one that
    // arrives during a wait is noticed up to about 50 ms later.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (watch.wait(FETCH_POLL)) return std::nullopt;
    }
    // get() rethrows an exception that escaped the coroutine. The optional inside is always filled
    // by fetch, so an empty result of this function only ever means an interrupt.
    return *done.get();
}

}  // namespace

Answer answer_for(const std::vector<std::string>& args) {
    Answer answer;
    auto parsed = parse_arguments(args);
    if (!parsed) return wrong_usage(parsed.error());
    answer.command = std::move(parsed.value());
    switch (answer.command.action) {
        case Action::Help:
            answer.out = help_text();
            answer.exit_status = EXIT_DONE;
            break;
        case Action::Version:
            answer.out = version_text();
            answer.exit_status = EXIT_DONE;
            break;
        case Action::Get:
            if (answer.command.dir) {
                // Checked here so that a bad folder ends with the usage status before the
                // catalogue is asked for.
                if (auto refused = refuse_folder(*answer.command.dir)) return wrong_usage(*refused);
            }
            break;
        case Action::Wizard:
        case Action::List: break;
    }
    return answer;
}

std::optional<int> answer_at_once(int argc, char** argv, Command& command) {
    Answer answer = answer_for(program_arguments(argc, argv));
    write_text(Stream::Out, answer.out);
    write_text(Stream::Err, answer.err);
    // Assigned even when the program ends here. After wrong usage it holds the default action,
    // Wizard, so the caller must look at the returned status before acting on it.
    command = std::move(answer.command);
    return answer.exit_status;
}

int run_command(const Command& command, Runtime& runtime, const EngineSettings& engine,
                std::string_view catalogue_base_url, std::optional<DownloadJob>& job) {
    // One watch covers both the fetch and the download, as run_get receives the same object.
    InterruptWatch watch;
    auto fetched = fetch_catalogue(runtime, engine, catalogue_base_url, watch);
    if (!fetched) {
        say("Interrupted: nothing was downloaded");
        return EXIT_INTERRUPTED;
    }
    // The outer optional told of an interrupt; this inner result tells whether the fetch itself
    // failed.
    if (!*fetched) {
        say("Failed to fetch downloads: " + fetched->error().display());
        return EXIT_CATALOGUE;
    }
    const Catalogue catalogue = std::move(fetched->value());
    // An empty catalogue counts as a failure for both actions, so --list --json then leaves
    // standard output empty instead of writing an empty array.
    if (catalogue.empty()) {
        say("No downloads returned by API");
        return EXIT_CATALOGUE;
    }
    if (command.action == Action::List) {
        write_text(Stream::Out, command.json ? catalogue_json(catalogue) : catalogue_table(catalogue));
        return EXIT_DONE;
    }
    // Any action other than List is treated as Get from here on, which needs command.product to be
    // set.
    auto route = route_for_get(catalogue, *command.product, command.source, command.method);
    if (!route) {
        say(route.error().message);
        return route.error().exit_status;
    }
    // Absolute, so that the last line says where the file is wherever the log is read.
    const std::filesystem::path given = command.dir ? path_from_utf8(*command.dir) : executable_folder();
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(given, ec);
    // If no absolute path can be formed, the folder is used as given rather than ending the run.
    if (ec) dir = given;
    return run_get(*route, dir, runtime.handle(), engine, watch, job);
}

}  // namespace velmora::cli
