#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One route as the route map shows it, copied on "cvMainQ".
struct RouteSnapshot
{
    std::string key;
    uint16_t token = 0;
    uint64_t clients = 0;
    uint64_t peers = 0;
    bool reflector = false;
    std::string rxAddress;
    int32_t rxPort = 0;
    std::string txAddress;
    int32_t txPort = 0;
    uint64_t rxBlobs = 0;
    uint64_t rxBytes = 0;
    uint64_t txBlobs = 0;
    uint64_t txBytes = 0;
};

struct RouteMapData
{
    std::string id;
    std::string name;
    std::string version;
    int64_t nowMs = 0; // wall clock
    // Any order: the map lists routes by ascending token.
    std::vector<RouteSnapshot> routes;
};

// The route map: one compact JSON object, keys in ascending byte order,
// without "routeMap" when there are no routes.
std::string buildRouteMap(RouteMapData data);
