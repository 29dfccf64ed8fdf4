// Catalogue records and wizard states for the wizard's tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/record.hpp"
#include "wizard/wizard_state.hpp"

namespace velmora::wizard_test {

inline Velmora580Download record(std::string code, std::string filename = "setup.exe", std::int64_t size = 1000) {
    Velmora580Download d;
    d.application_code = std::move(code);
    d.filename = std::move(filename);
    d.product_grpoup = "group";
    d.description = "description";
    d.size = size;
    d.version = "3.0.28.1";
    return d;
}

inline Velmora580Download with_uris(Velmora580Download d, std::optional<std::string> us1,
                                    std::optional<std::string> eu1, std::optional<std::string> tv1) {
    d.uri_azure_us1 = std::move(us1);
    d.uri_azure_eu1 = std::move(eu1);
    d.uri_tv1 = std::move(tv1);
    return d;
}

// A catalogue with one record per product, each downloadable from an Azure host.
inline Catalogue full_catalogue() {
    Catalogue c;
    c.push_back(with_uris(record("V580W", "ws.exe"), "https://acct.blob.core.windows.net/c/ws.exe", std::nullopt,
                          std::nullopt));
    c.push_back(with_uris(record("V580S", "srv.exe"), "https://example.org/srv.exe", std::nullopt, std::nullopt));
    c.push_back(with_uris(record("V580C", "cli.exe"), "https://example.org/cli.exe", std::nullopt, std::nullopt));
    c.push_back(with_uris(record("DB580", "db.exe"), "https://acct.blob.core.windows.net/db.exe", std::nullopt,
                          "https://tv.example.org/db.exe"));
    return c;
}

inline WizardState state_with(Catalogue c) { return make_wizard_state(std::move(c), std::nullopt, "."); }

// The sources the state offers, in list order.
inline std::vector<DownloadSource> sources_of(const WizardState& state) {
    std::vector<DownloadSource> out;
    for (const SourcePlan& s : state.sources.items()) out.push_back(s.source);
    return out;
}

// The source list of a record's plan with the given row highlighted.
inline Choice<SourcePlan> sources_for(const Velmora580Download& rec, std::size_t row = 0) {
    return Choice(plan_download(rec).sources, row);
}

inline Theme theme_of(bool high_contrast) { return high_contrast ? Theme::HighContrast : Theme::Modern; }

}  // namespace velmora::wizard_test
