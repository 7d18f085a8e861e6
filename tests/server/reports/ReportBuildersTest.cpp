/*
 * Checks the text that the report builders make from plain data: the status report, the route map,
 * the link graph and the stream statistics. Each test fills a data structure by hand, calls one
 * builder and compares the result, mostly character by character, so key order, number format and
 * escaping are all part of what is fixed. Times are passed in as values, which keeps the expected
 * texts constant. Two helpers supply a filled status and a connected peer, and the tests change
 * only what matters to them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/links/IConnection.h"
#include "server/reports/LinkGraph.h"
#include "server/reports/RouteMap.h"
#include "server/reports/StatusReport.h"
#include "server/reports/StreamStats.h"

namespace
{

// Describes a peer with a live link that is also configured as outbound. A test for a peer that
// only connected to this server must clear hasOutboundLink itself.
PeerTrackerSnapshot linkedPeer(const std::string& id, int state, int linkType, bool leaf)
{
    PeerTrackerSnapshot peer;
    peer.id = id;
    peer.state = state;
    peer.hasOutboundLink = true;
    peer.hasLiveLink = true;
    peer.farEndId = id;
    peer.linkType = linkType;
    peer.isMeshLeaf = leaf;
    return peer;
}

StatusReportData sampleStatus()
{
    StatusReportData data;
    data.id = "CV1";
    data.name = "relay one";
    data.domainName = "example.net";
    data.hostName = "host";
    data.instanceId = "0123456789ABCDEF0123456789ABCDEF";
    data.version = "1.263.9117";
    // Times come in milliseconds and are reported in whole seconds, cut and not rounded:
    // 1700000010999 gives ts 1700000010, and the 10499 ms since the start give an uptime of 10.
    // With the interval of 60, tsNext is 1700000070.
    data.nowMs = 1700000010999;
    data.processStartMs = 1700000000500;
    data.intervalSecs = 60;
    data.connectionsActive = 3;
    data.connectionsDenied = 1;
    data.connectionsTotal = 7;
    data.healthChecks = 3;
    // Smaller than the three decimals the report shows, yet expected as 0.001, so a low but real
    // rate does not read as zero.
    data.healthChecksRateEma = 0.0001;
    data.maxClients = 4;
    data.maxPeers = 0;
    // The limits turn the counts into percentages: 1 reflector of 10 gives 10.0, 2 routes of 3
    // streams give 66.667 and 6 paths of 100 give 6.0.
    data.maxMulticastReflectors = 10;
    data.maxRegisteredStreams = 3;
    data.maxStreamPaths = 100;
    data.queue.ops = 42;
    data.queue.wakeUps = 5;
    data.queue.minExecNanos = 10;
    data.queue.maxExecNanos = 900;
    data.queue.avgExecNanos = 100;
    // Slot 1 is the one reported as houseKeeping. A value in just one slot shows that the slots
    // are not mixed up.
    data.slots[1].avgExecNanos = 7;
    data.normalTaskBias = 50;
    data.opsRateEma = 2.5;
    data.routes = 2;
    data.paths = 6;
    data.reflectors = 1;
    data.blobsReceived = 3;
    data.blobBytesReceived = 300;
    data.blobsSent = 3;
    data.blobBytesSent = 300;
    data.messagesReceived = 9;
    data.bytesReceived = 1000;
    data.rxRateEma = 8000;
    data.messagesSent = 8;
    data.bytesSent = 500;
    data.txRateEma = 1.23456;
    data.throughputRateEma = 12000;
    data.cpuLoad = 12.5;
    data.cpuLoadSmoothed = 10.25;
    data.pool.allocated = 4;
    data.pool.hitPercent = 50.0f;
    return data;
}

TEST(StatusReport, GoldenTextWithoutLinks)
{
    // The keys are in alphabetical order at every level, which is how nlohmann::json stores
    // objects by default, so a comparison of the whole text is stable.
    const std::string expected =
        R"({"connections":{"active":3,"denied":1,"total":7},"domainName":"example.net",)"
        R"("healthChecks":{"count":3,"rateEma":0.001},"hostName":"host","id":"CV1",)"
        R"("instanceId":"0123456789ABCDEF0123456789ABCDEF",)"
        R"("loadPercentages":{"clients":0.0,"paths":6.0,"peers":0.0,"reflectors":10.0,"streams":66.667},)"
        R"("memory":{"primaryBufferPool":{"activeObjects":0,"allocationDenials":0,"allocations":4,"cacheHits":0,)"
        R"("cacheMisses":0,"denialPercentage":0.0,"hitPercentage":50.0,"maxActiveObjects":0,"maxPooledBytes":0,)"
        R"("missPercentage":0.0,"pooledBytes":0,"pooledObjects":0,"releases":0}},"name":"relay one",)"
        R"("queue":{"avgExecNanos":100,"detailedTimings":{"connections":{"avgExecNanos":0,"maxExecNanos":0,)"
        R"("minExecNanos":0},"houseKeeping":{"avgExecNanos":7,"maxExecNanos":0,"minExecNanos":0},)"
        R"("rt":{"avgExecNanos":0,"maxExecNanos":0,"minExecNanos":0},"streamPackets":{"avgExecNanos":0,)"
        R"("maxExecNanos":0,"minExecNanos":0},"streams":{"avgExecNanos":0,"maxExecNanos":0,"minExecNanos":0}},)"
        R"("lowPriorityQueueDepth":0,"lowPriorityQueueFailures":0,"lowPriorityQueueMaxDepth":0,)"
        R"("maxExecNanos":900,"minExecNanos":10,"normalPriorityQueueDepth":0,"normalPriorityQueueFailures":0,)"
        R"("normalPriorityQueueMaxDepth":0,"normalTaskBias":50,"ops":{"count":42,"rateEma":2.5},)"
        R"("spuriousWakeups":0,"wakeUps":5},)"
        R"("routing":{"blobs":{"rx":{"bytes":300,"packets":3},"tx":{"bytes":300,"packets":3}},"paths":6,)"
        R"("streams":2},"rx":{"bytes":1000,"packets":9,"rateEma":8000.0},"systemCpuLoad":12.5,)"
        R"("systemCpuLoadSmoothed":10.25,"throughput":{"bytes":1500,"rateEma":12000.0},"ts":1700000010,)"
        R"("tsNext":1700000070,"tx":{"bytes":500,"packets":8,"rateEma":1.235},"uptime":10,)"
        R"("version":"1.263.9117"})";
    StatusReportData data = sampleStatus();
    // Counted links without includeLinks weigh nothing in the shares.
    data.clientLinks = 3;
    data.nonClientLinks = 1;
    // A peer limit above zero makes sure the expected 0.0 is not merely the effect of a missing
    // limit. If the links were counted, the shares would be 75.0 for clients, 3 of 4, and 50.0 for
    // peers, 1 of 2.
    data.maxPeers = 2;
    EXPECT_EQ(expected, buildStatusReport(data));
}

TEST(StatusReport, LinksSectionFollowsItsSwitches)
{
    StatusReportData data = sampleStatus();
    data.includeLinks = true;
    data.clientLinks = 2;
    data.nonClientLinks = 1;
    data.maxPeers = 4;
    data.clientAddresses = {"10.0.0.1:5000", "10.0.0.2:5000"};
    PeerTrackerSnapshot core = linkedPeer("P1", 2, ctPeerOutbound, false);
    core.address = "10.0.0.9:7443";
    core.allowsTraffic = true;
    core.capabilities = {"api", "peerRt"};
    core.farEndName = "peer one";
    core.farEndDomainName = "example.net";
    core.supportsPeerRt = true;
    core.procMs = 0.5;
    core.rtMs = 12;
    core.rtRating = 3;
    PeerTrackerSnapshot leaf = linkedPeer("P2", 3, ctPeerInbound, true);
    // This peer connected by itself and is not configured here, so it adds to count and
    // leafConnectedCount but not to configuredCount, which covers P1 and P3.
    leaf.hasOutboundLink = false;
    PeerTrackerSnapshot down;
    // Configured but without a live link: it counts as configured and not as connected, and its
    // state stays 0.
    down.id = "P3";
    down.failedConnections = 4;
    down.hasOutboundLink = true;
    data.peers = {core, leaf, down};

    const nlohmann::json counts = nlohmann::json::parse(buildStatusReport(data));
    EXPECT_EQ(nlohmann::json::parse(R"({"clients":{"count":2},"peers":{"configuredConnectedCount":1,)"
                                    R"("configuredCount":2,"count":3,"leafConnectedCount":1}})"),
              counts["links"]);
    // 2 clients of 4 give 50 and 1 peer link of 4 gives 25. The peer share follows nonClientLinks,
    // not the three entries in the peer list.
    EXPECT_EQ(50.0, counts["loadPercentages"]["clients"].get<double>());
    EXPECT_EQ(25.0, counts["loadPercentages"]["peers"].get<double>());

    data.includeClientLinkDetails = true;
    data.includePeerLinkDetails = true;
    const std::string text = buildStatusReport(data);
    // The section is cut out between its own key and the next one in alphabetical order, so the
    // test does not depend on the rest of the report.
    const size_t start = text.find("\"links\":");
    const size_t end = text.find(",\"loadPercentages\"");
    ASSERT_NE(std::string::npos, start);
    // The detail depends on the peer: P1 has round trip values because it supports them, P2 leaves
    // them out, and P3, which has no link, shows only its failures, id and state.
    EXPECT_EQ(R"("links":{"clients":{"count":2,"list":["10.0.0.1:5000","10.0.0.2:5000"]},)"
              R"("peers":{"configuredConnectedCount":1,"configuredCount":2,"count":3,"leafConnectedCount":1,)"
              R"("list":[{"address":"10.0.0.9:7443","allowsTraffic":true,"caps":["api","peerRt"],)"
              R"("domainName":"example.net","failedConnections":0,"id":"P1","name":"peer one","procMs":0.5,)"
              R"("rtMs":12,"rtRating":3,"state":2,"type":1},{"address":"","allowsTraffic":false,"caps":[],)"
              R"("domainName":"","failedConnections":0,"id":"P2","name":"","state":3,"type":2},)"
              R"({"failedConnections":4,"id":"P3","state":0}]}})",
              text.substr(start, end - start));
}

TEST(StatusReport, InvalidUtf8IsReplacedNotThrown)
{
    StatusReportData data = sampleStatus();
    // The byte 0xff can never occur in UTF-8. nlohmann::json throws on it by default when writing
    // text, so one bad name would otherwise cost the whole report.
    data.name = std::string("bad\xff");
    std::string text;
    EXPECT_NO_THROW(text = buildStatusReport(data));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, and the valid part of the
    // name before it is kept.
    EXPECT_NE(std::string::npos, text.find("\"name\":\"bad\xEF\xBF\xBD\""));
}

TEST(StatusReport, MovingAverageFollowsTheIncreasePerReport)
{
    MovingAverage average;
    // The first call only sets the starting point, total 0 at 1000 ms, from which the next
    // increase is measured.
    average.update(0, 1000);
    // Two reports one second apart: alpha 1, so the average is the increase.
    average.update(8000, 2000);
    EXPECT_DOUBLE_EQ(8000, average.ema);
    // No time passed: unchanged.
    average.update(16000, 2000);
    EXPECT_DOUBLE_EQ(8000, average.ema);
    // Three seconds: alpha 0.5.
    average.update(8000, 5000);
    EXPECT_DOUBLE_EQ(4000, average.ema);
}

TEST(RouteMap, GoldenTexts)
{
    RouteMapData data;
    data.id = "CV1";
    data.name = "relay one";
    data.version = "1.263.9117";
    data.nowMs = 1700000000999;
    // Without routes the routeMap key is left out altogether instead of being written as an empty
    // list.
    EXPECT_EQ(R"({"id":"CV1","name":"relay one","ts":1700000000,"version":"1.263.9117"})", buildRouteMap(data));

    RouteSnapshot plain;
    plain.key = "GROUP-B";
    plain.token = 9;
    plain.clients = 2;
    plain.rxBlobs = 3;
    plain.rxBytes = 300;
    plain.txBlobs = 3;
    plain.txBytes = 300;
    plain.rxAddress = "239.1.1.1"; // no transmit pair: no "rx" or "tx"
    plain.rxPort = 5000;
    RouteSnapshot reflected;
    reflected.key = "GROUP-A";
    reflected.token = 4;
    reflected.peers = 1;
    reflected.reflector = true;
    reflected.rxAddress = "239.1.1.1";
    reflected.rxPort = 5000;
    reflected.txAddress = "239.1.1.2";
    reflected.txPort = 5002;
    // Handed in with GROUP-B first but expected with GROUP-A first, so the builder sorts by key.
    // The reflector key also appears only on the route that has one.
    data.routes = {plain, reflected};
    EXPECT_EQ(R"({"id":"CV1","name":"relay one","routeMap":[)"
              R"({"clients":0,"id":"GROUP-A","peers":1,"reflector":true,"rx":{"address":"239.1.1.1","port":5000},)"
              R"("rxTraffic":{"blobs":0,"bytes":0},"token":4,"tx":{"address":"239.1.1.2","port":5002},)"
              R"("txTraffic":{"blobs":0,"bytes":0}},)"
              R"({"clients":2,"id":"GROUP-B","peers":0,"rxTraffic":{"blobs":3,"bytes":300},"token":9,)"
              R"("txTraffic":{"blobs":3,"bytes":300}}],"ts":1700000000,"version":"1.263.9117"})",
              buildRouteMap(data));
}

struct GraphCase
{
    const char* name;
    LinkGraphData data;
    const char* expected;
};

// Sets different styles for core, leaf and client, so the expected text shows which one the
// builder picked. The own node uses the leaf or core style according to the first argument.
LinkGraphData graph(bool leaf, bool enclosure, bool clients, PeerSnapshot peers)
{
    LinkGraphData data;
    data.ownId = "CV1";
    data.isMeshLeaf = leaf;
    data.includeDigraphEnclosure = enclosure;
    data.includeClients = clients;
    data.coreStyling = "[shape=hexagon]";
    data.leafStyling = "[shape=box]";
    data.clientStyling = "[color=blue]";
    data.peers = std::move(peers);
    return data;
}

class LinkGraphTable : public testing::TestWithParam<GraphCase>
{
};

TEST_P(LinkGraphTable, Text)
{
    EXPECT_EQ(GetParam().expected, buildLinkGraph(GetParam().data));
}

// Called while the suite is being registered, before any test runs, so it must not rely on
// anything a test sets up.
std::vector<GraphCase> graphCases()
{
    std::vector<GraphCase> cases;
    cases.push_back(
        {"CoreWithEnclosure", graph(false, true, false, {}), "strict digraph \"CV1\"\n{\n\"CV1\"[shape=hexagon]\n}\n"});
    cases.push_back({"LeafWithoutEnclosure", graph(true, false, false, {}), "\"CV1\"[shape=box]\n"});
    // Only up clients are handed in; with includeClients off none are drawn.
    LinkGraphData clients = graph(false, false, true, {});
    clients.clientAddresses = {"10.0.0.1:5000"};
    cases.push_back({"ClientUp", clients, "\"CV1\"[shape=hexagon]\n\"10.0.0.1:5000\"->\"CV1\"[color=blue]\n"});
    LinkGraphData hiddenClients = clients;
    hiddenClients.includeClients = false;
    cases.push_back({"ClientsLeftOut", hiddenClients, "\"CV1\"[shape=hexagon]\n"});
    // The edge runs from the side that made the connection: here from CV1 to P1, and in the
    // inbound case below from P2 to CV1.
    cases.push_back({"OutboundCorePeer", graph(false, false, false, {linkedPeer("P1", 2, ctPeerOutbound, false)}),
                     "\"CV1\"[shape=hexagon]\n\"P1\"[shape=hexagon]\n\"CV1\"->\"P1\"[dir=none]\n"});
    cases.push_back({"InboundLeafPeer", graph(false, false, false, {linkedPeer("P2", 3, ctPeerInbound, true)}),
                     "\"CV1\"[shape=hexagon]\n\"P2\"[shape=box]\n\"P2\"->\"CV1\"[dir=none]\n"});
    // Only the id is set, so there is no link. The peer is still drawn, as a core node with a
    // dotted edge from the own node.
    PeerTrackerSnapshot unlinked;
    unlinked.id = "P3";
    cases.push_back({"UnlinkedPeer", graph(false, false, false, {unlinked}),
                     "\"CV1\"[shape=hexagon]\n\"P3\"[shape=hexagon]\n\"CV1\"->\"P3\"[style=dotted arrowhead=o]\n"});
    LinkGraphData unstyled = graph(false, false, false, {unlinked});
    // With an empty style the node lines disappear, both for CV1 and for P3, and only the edge
    // remains, which names both ends by itself.
    unstyled.coreStyling.clear();
    cases.push_back({"UnlinkedPeerWithoutStyling", unstyled, "\"CV1\"->\"P3\"[style=dotted arrowhead=o]\n"});
    // The id contains quotes, a line break and a backslash. Quotes and backslashes must come out
    // escaped and the line break dropped; otherwise the id would end its own quotes and add a node
    // named evil to the graph.
    PeerTrackerSnapshot hostile = linkedPeer("x\"]\n\"evil\\", 2, ctPeerOutbound, false);
    LinkGraphData quoted = graph(false, false, false, {hostile});
    quoted.ownId = "my \"id\"";
    cases.push_back({"IdsQuotedSafely", quoted,
                     "\"my \\\"id\\\"\"[shape=hexagon]\n\"x\\\"]\\\"evil\\\\\"[shape=hexagon]\n"
                     "\"my \\\"id\\\"\"->\"x\\\"]\\\"evil\\\\\"[dir=none]\n"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(LinkGraph, LinkGraphTable, testing::ValuesIn(graphCases()),
                         [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

TEST(StreamStats, CsvAndJsonWithAQuoteInAnId)
{
    // The numbers follow the order of the CSV header: blobs and bytes received, then blobs and
    // bytes sent.
    const std::vector<StreamStatsEntry> entries = {{"A\"B", 1, 100, 2, 200}, {"PLAIN", 0, 0, 0, 0}};
    // The same id is escaped differently in each format: CSV doubles the quote inside a quoted
    // field, while JSON puts a backslash before it.
    EXPECT_EQ("exportTimestampMs,id,rxBlobs,rxBytes,txBlobs,txBytes\n"
              "1700000000123,\"A\"\"B\",1,100,2,200\n"
              "1700000000123,\"PLAIN\",0,0,0,0\n",
              buildStreamStatsCsv(entries, 1700000000123));
    EXPECT_EQ(R"({"entryCount":2,"exportTimestampMs":1700000000123,"id":"CV1","name":"n","streamStats":[)"
              R"({"id":"A\"B","rxBlobs":1,"rxBytes":100,"txBlobs":2,"txBytes":200},)"
              R"({"id":"PLAIN","rxBlobs":0,"rxBytes":0,"txBlobs":0,"txBytes":0}],"version":"1.0"})",
              buildStreamStatsJson(entries, "CV1", "n", 1700000000123, 0));
    // The last argument is the indent: 0 gives everything on one line, 4 gives a line for each
    // key. With no entries the list is still written, as an empty one.
    EXPECT_EQ("{\n    \"entryCount\": 0,\n    \"exportTimestampMs\": 5,\n    \"id\": \"CV1\",\n    \"name\": "
              "\"n\",\n    \"streamStats\": [],\n    \"version\": \"1.0\"\n}",
              buildStreamStatsJson({}, "CV1", "n", 5, 4));
}

TEST(StreamStats, InvalidUtf8InAKeyIsReplaced)
{
    std::string json;
    // 0xc3 opens a sequence of two bytes, but the key ends right after it. Such a cut character
    // must be replaced like any other bad byte and not make the export throw.
    EXPECT_NO_THROW(json = buildStreamStatsJson({{std::string("K\xc3"), 0, 0, 0, 0}}, "CV1", "n", 0, 0));
    EXPECT_NE(std::string::npos, json.find("\"id\":\"K\xEF\xBF\xBD\""));
}

} // namespace
