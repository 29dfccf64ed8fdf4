// Refusals name what was asked and what the product offers instead.
#include "cli/get_route.hpp"

#include <algorithm>

#include "cli/exit_status.hpp"
#include "wizard/wizard_steps.hpp"

namespace velmora::cli {
namespace {

// Turns a product, with an optional source and method, into one route, or into a refusal that
// holds a message and an exit status. route_for_get looks up the record, plans it, settles the
// source, then the method, and asks route_for last. A step that fails returns at once, so the
// later ones can rely on what was found before; names_of and usage only help to build the
// refusals.
template <class T, class Name>
std::string names_of(const std::vector<T>& items, Name name) {
    std::string out;
    for (const T& item : items) {
        if (!out.empty()) out += ", ";
        out += std::string(name(item));
    }
    return out;
}

GetRefusal usage(std::string message) { return GetRefusal{std::move(message), EXIT_USAGE}; }

}  // namespace

Result<GetRoute, GetRefusal> route_for_get(const Catalogue& catalogue, Product product,
                                           std::optional<DownloadSource> source, std::optional<DownloadMethod> method) {
    auto record = find_download_for_product(catalogue, product);
    if (!record) return fail(usage(std::string(NO_DOWNLOAD_ENTRY_MESSAGE) + ": " + std::string(display_name(product))));
    const DownloadPlan plan = plan_download(*record);
    // Points into plan.sources, so plan has to stay alive and unchanged until the route is made.
    // Null stands for no source.
    const SourcePlan* chosen = plan.sources.empty() ? nullptr : &plan.sources.front();
    if (source) {
        const auto it = std::find_if(plan.sources.begin(), plan.sources.end(),
                                     [&](const SourcePlan& s) { return s.source == *source; });
        chosen = it == plan.sources.end() ? nullptr : &*it;
        if (chosen == nullptr) {
            return fail(usage(std::string(display_name(product)) + " is not offered from " +
                              std::string(source_name(*source)) + " (only from " +
                              names_of(plan.sources, [](const SourcePlan& s) { return source_name(s.source); }) + ")"));
        }
    }
    // Null here means that no source was named and the plan has none: a named source that is
    // missing was refused above as wrong usage.
    if (chosen == nullptr) return fail(GetRefusal{std::string(NO_VALID_URI_MESSAGE), EXIT_FAILED});
    // The Http fallback keeps front() off an empty list; the search below still refuses that case,
    // since nothing in the list can match.
    const DownloadMethod wanted =
        method.value_or(chosen->methods.empty() ? DownloadMethod::Http : chosen->methods.front());
    if (std::find(chosen->methods.begin(), chosen->methods.end(), wanted) == chosen->methods.end()) {
        return fail(usage(std::string(source_name(chosen->source)) + " offers " + std::string(display_name(product)) +
                          " with " + names_of(chosen->methods, method_name) + " only, not with " +
                          std::string(method_name(wanted))));
    }
    auto route = route_for(*chosen, wanted);
    if (!route) return fail(GetRefusal{std::string(NO_VALID_URI_MESSAGE), EXIT_FAILED});
    return GetRoute{std::move(*record), std::move(*route), wanted};
}

}  // namespace velmora::cli
