#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery/DiscoveredRecords.h"
#include "discovery/Group.h"
#include "discovery/PelorinParser.h"

// What one asset report costs: building a group's JSON text, which discovery
// does for every asset it learns of or re-learns. Compared with a plain copy
// and compact dump of the same document (the cost of carrying it as a JSON
// value instead of as a Group).

namespace
{

using ConfigurationObjects::Corvane;
using ConfigurationObjects::Group;

// A group as a Pelorin device would describe it: a cluster of two servers,
// an rtpProfile and a small "_attached" value.
Group discoveredGroup()
{
    Group group;
    group.type = 1;
    group.id = "F3A9C2D417E84B6A9E0C1D2B3A4F5E6D";
    group.name = "Dispatch North";
    group.source = "com.tervalon.ostrel.pelorin.trellisware";
    group.rx.address = "239.42.1.17";
    group.rx.port = 5017;
    group.tx = group.rx;
    group.txAudio.encoder = 12;
    group.txAudio.framingMs = 20;
    group.presenceGroupAffinities = {"north", "dispatch"};
    for (const char* host : {"cv1.example.net", "cv2.example.net"})
    {
        Corvane entry;
        entry.host.address = host;
        entry.host.port = 7443;
        entry.verifyPeer = true;
        entry.caCertificates = {"@ca-root"};
        group.corvaneCluster.corvanes.push_back(entry);
    }
    group.hasRtpProfile = true;
    group.attached = {{"site", "north"}, {"tags", {"a", "b"}}};
    return group;
}

void BM_FreshGroupText(benchmark::State& state)
{
    const Group group;
    for (auto _ : state)
        benchmark::DoNotOptimize(ConfigurationObjects::groupToJsonText(group));
}
BENCHMARK(BM_FreshGroupText);

void BM_DiscoveredGroupText(benchmark::State& state)
{
    const Group group = discoveredGroup();
    size_t bytes = 0;
    for (auto _ : state)
    {
        const std::string text = ConfigurationObjects::groupToJsonText(group);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiscoveredGroupText);

// Baseline: the same document held as a JSON value, copied and dumped.
void BM_PlainCopyAndDump(benchmark::State& state)
{
    nlohmann::json document;
    ConfigurationObjects::to_json(document, discoveredGroup());
    for (auto _ : state)
    {
        const nlohmann::json copy = document;
        benchmark::DoNotOptimize(copy.dump());
    }
}
BENCHMARK(BM_PlainCopyAndDump);

// One talk group read back from its text by the Pelorin parser, asset
// appended: the receiving side of the same report.
void BM_PelorinOneGroup(benchmark::State& state)
{
    const std::string text = R"({"thingInfo":{"id":"NODE-1"},"talkGroups":[)" +
                             ConfigurationObjects::groupToJsonText(discoveredGroup()) + "]}";
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    for (auto _ : state)
    {
        assets.clear();
        benchmark::DoNotOptimize(PelorinParser::parse(assets, text.c_str()));
    }
}
BENCHMARK(BM_PelorinOneGroup);

} // namespace

BENCHMARK_MAIN();
