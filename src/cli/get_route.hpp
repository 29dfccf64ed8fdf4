// What --get downloads: the product's catalogue record and the route the wizard would take for it
// with the source and method asked for (the wizard's first ones when none is named). The rules
// are the wizard's own (plan_download, route_for); this only picks from them.
#pragma once

#include <optional>
#include <string>

#include "api/download_plan.hpp"
#include "api/products.hpp"
#include "api/record.hpp"
#include "common/result.hpp"

namespace velmora::cli {

struct GetRoute {
    Velmora580Download record;
    DownloadRoute route;
    DownloadMethod method = DownloadMethod::Http;
};

// Why there is nothing to download: the line to show and the exit status.
struct GetRefusal {
    std::string message;
    int exit_status = 0;
};

Result<GetRoute, GetRefusal> route_for_get(const Catalogue& catalogue, Product product,
                                           std::optional<DownloadSource> source, std::optional<DownloadMethod> method);

}  // namespace velmora::cli
