/*
 * Turns copied route data into the text of the route map. buildRouteMap writes the head fields,
 * sorts the routes, has routeEntry make an object for each and passes the finished tree to
 * dumpReportJson. It works on its own copy of the data and shares no state.
 */
#include "server/reports/RouteMap.h"

#include <algorithm>

#include "server/reports/ReportJson.h"

namespace
{

nlohmann::json networkAddress(const std::string& address, int32_t port)
{
    return {{"address", address}, {"port", port}};
}

nlohmann::json routeEntry(const RouteSnapshot& route)
{
    nlohmann::json entry = nlohmann::json::object();
    entry["clients"] = route.clients;
    entry["id"] = route.key;
    entry["peers"] = route.peers;
    entry["token"] = route.token;
    if (route.reflector)
        entry["reflector"] = true;
    // Both directions or neither: one missing address or port leaves out "rx" and "tx" together.
    if (!route.rxAddress.empty() && !route.txAddress.empty() && route.rxPort > 0 && route.txPort > 0)
    {
        entry["rx"] = networkAddress(route.rxAddress, route.rxPort);
        entry["tx"] = networkAddress(route.txAddress, route.txPort);
    }
    entry["rxTraffic"] = {{"blobs", route.rxBlobs}, {"bytes", route.rxBytes}};
    entry["txTraffic"] = {{"blobs", route.txBlobs}, {"bytes", route.txBytes}};
    return entry;
}

} // namespace

std::string buildRouteMap(RouteMapData data)
{
    nlohmann::json map = nlohmann::json::object();
    map["id"] = data.id;
    map["name"] = data.name;
    // Whole seconds, cut off: 1999 ms gives 1. A negative time becomes 0, as the unsigned cast
    // would make it huge.
    map["ts"] = static_cast<uint64_t>(data.nowMs < 0 ? 0 : data.nowMs / 1000);
    map["version"] = data.version;
    if (!data.routes.empty())
    {
        // std::sort is not stable, so routes with equal tokens may come in either order.
        std::sort(data.routes.begin(), data.routes.end(),
                  [](const RouteSnapshot& a, const RouteSnapshot& b) { return a.token < b.token; });
        nlohmann::json routes = nlohmann::json::array();
        for (const RouteSnapshot& route : data.routes)
            routes.push_back(routeEntry(route));
        map["routeMap"] = std::move(routes);
    }
    return dumpReportJson(map, 0);
}
