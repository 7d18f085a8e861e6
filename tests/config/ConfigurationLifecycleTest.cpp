/*
 * Checks what copying, moving, clearing, full-output preparation and repeated reading do to whole
 * configuration objects. The copy tests dump the source first, change one side at many depths and
 * then compare the other side with that dump, so any shared storage shows up as a difference. The
 * dumps include the attached document and the full-output flag, so the base part is covered by the
 * same comparisons. The remaining tests compare an object with its expected JSON after one
 * operation.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/ConfigDumpHelpers.h"

using nlohmann::json;
using namespace ConfigurationObjects;
using ConfigDump::dump;

namespace
{

// A merge patch merges nested objects key by key, replaces arrays whole and removes a key whose
// patch value is null.
json merged(json base, const json& patch)
{
    base.merge_patch(patch);
    return base;
}

// A discovery tree with attached documents and full-output flags at several
// depths, so that a shallow copy anywhere would show.
DiscoveryConfiguration loadedDiscovery()
{
    DiscoveryConfiguration discovery;
    from_json(json{{"pelorin", {{"enabled", true}, {"tls", {{"caCertificates", {"pem"}}}}}},
                   {"ssdp", {{"searchTerms", {"urn:a"}}}},
                   {"trellisware", {{"security", {{"key", "k"}}}}}},
              discovery);
    // The attached values differ in kind (an object, an array and a string) and sit at different
    // depths, so a copy that misses the base part of one nested object is noticed.
    discovery.attached = {{"note", "top"}};
    discovery.pelorin.tls.subjectRestrictions.attached = json::array({1, 2});
    discovery.pelorin.tls.subjectRestrictions.elements = {"CN=x"};
    discovery.ssdp.address.prepareFullOutput();
    discovery.sap.advertising.attached = "adv";
    return discovery;
}

// Expects a tree from loadedDiscovery: subjectRestrictions must have a first element, and the
// attached documents must be an object and an array. It grows, edits in place, empties and nulls,
// so different ways of sharing storage would show.
void changeEverywhere(DiscoveryConfiguration& discovery)
{
    discovery.attached["note"] = "changed";
    discovery.pelorin.tls.caCertificates.push_back("more");
    discovery.pelorin.tls.subjectRestrictions.attached.push_back(3);
    discovery.pelorin.tls.subjectRestrictions.elements[0] = "CN=y";
    discovery.ssdp.searchTerms.clear();
    discovery.sap.advertising.attached = nullptr;
    discovery.trellisware.security.key = "other";
}

TEST(ConfigurationCopy, copyConstructionIsDeepAndCarriesTheBasePart)
{
    const DiscoveryConfiguration source = loadedDiscovery();
    const json before = dump(source);
    // These two checks make sure that the dump really shows the base part. Without them the
    // comparisons below could pass with the attached document or the flag lost.
    ASSERT_TRUE(before.contains("_attached"));
    ASSERT_TRUE(before["ssdp"]["address"].contains("_fullOutput"));

    DiscoveryConfiguration copy(source);
    EXPECT_EQ(before, dump(copy));
    changeEverywhere(copy);
    EXPECT_EQ(before, dump(source));
    // Proves that the changes are visible in a dump at all; otherwise the unchanged source would
    // prove nothing.
    EXPECT_NE(before, dump(copy));
}

TEST(ConfigurationCopy, copyAssignmentReplacesEveryMemberOfADirtyTarget)
{
    const DiscoveryConfiguration source = loadedDiscovery();
    const json before = dump(source);

    DiscoveryConfiguration target = loadedDiscovery();
    changeEverywhere(target);
    // The source does not have this flag set, so the assignment also has to bring a flag back to
    // false and not merely copy those that are set.
    target.cistech.address.prepareFullOutput();
    target = source;
    EXPECT_EQ(before, dump(target));
    changeEverywhere(target);
    EXPECT_EQ(before, dump(source));
}

TEST(ConfigurationCopy, baseAssignmentCopiesTheAttachedDocumentAndFlagOnly)
{
    NetworkAddress source;
    source.attached = {{"a", {1, 2}}};
    source.prepareFullOutput();
    source.address = "not copied by the base part";

    NetworkAddress target;
    // The cast selects the assignment of the base class alone, so address and port keep the
    // target's own values, "" and 0.
    static_cast<ConfigurationObjectBase&>(target) = source;
    EXPECT_EQ(json({{"address", ""}, {"port", 0}, {"_attached", {{"a", {1, 2}}}}, {"_fullOutput", true}}),
              dump(target));
    // Changes the target's document in place. The source must still hold [1, 2], which shows that
    // the JSON was copied and not shared.
    target.attached["a"].push_back(3);
    EXPECT_EQ(json({{"a", {1, 2}}}), source.attached);

    target = target; // self-assignment keeps the object
    EXPECT_EQ(json({{"a", {1, 2, 3}}}), target.attached);
}

TEST(ConfigurationCopy, statusUploadCopyIsIndependentDownToItsTlsLists)
{
    StatusUploadConfiguration source;
    readOptionalObject(json{{"statusUpload", {{"baseUrl", "u"}, {"tls", {{"crlSerials", {"01"}}}}}}}, source);
    source.tls.attached = 5;
    // Built first and assigned afterwards, so that this runs the assignment operator. Initialising
    // it from source would run the copy constructor.
    StatusUploadConfiguration copy;
    copy = source;
    const json before = dump(source);
    EXPECT_EQ(before, dump(copy));
    copy.tls.crlSerials.push_back("02");
    copy.tls.attached = 6;
    EXPECT_EQ(before, dump(source));
}

TEST(StringRestrictionListMove, takesTheElementsAndCopiesTheRest)
{
    StringRestrictionList source;
    source.type = kindBlacklist;
    source.elementsType = matchSerial;
    source.elements = {"a", "b"};
    source.attached = "doc";

    // Only elements is moved out. The source is dumped afterwards on purpose: its type,
    // elementsType and attached document must remain, with the list left empty.
    StringRestrictionList moved(std::move(source));
    EXPECT_EQ(json({{"type", 2}, {"elementsType", 3}, {"elements", {"a", "b"}}, {"_attached", "doc"}}), dump(moved));
    EXPECT_EQ(json({{"type", 2}, {"elementsType", 3}, {"elements", json::array()}, {"_attached", "doc"}}),
              dump(source));
}

// prepareFullOutput: the base version sets the flag; the four overriding
// classes reset values (or do nothing) and leave the flag false.
struct FullOutputCase
{
    const char* name;
    // Delayed until the loop runs it, and builds its own object, so the cases cannot affect one
    // another.
    std::function<json()> run;
    // Compared with the full dump. A missing "_fullOutput" key therefore asserts that the flag is
    // still false.
    json expected;
};

// T has to be named at the call, as it cannot be deduced from a lambda passed as std::function.
// The change is captured by value because the returned function outlives this call.
template <typename T> std::function<json()> prepareAfter(std::function<void(T&)> change)
{
    return [change]()
    {
        T object;
        change(object);
        object.prepareFullOutput();
        return dump(object);
    };
}

TEST(PrepareFullOutput, setsTheFlagOrResetsValuesByClass)
{
    // Each change moves members away from their defaults first, so that a reset can be told from
    // no action. The ttl of 9 must survive for NetworkTxOptions, while the watchdog's intervalMs
    // must go from 1 back to 5000.
    const FullOutputCase cases[] = {
        {"watchdog restores its defaults",
         prepareAfter<WatchdogSettings>(
             [](WatchdogSettings& w)
             {
                 w.enabled = false;
                 w.intervalMs = 1;
                 w.hangDetectionMs = 2;
                 w.abortOnHang = false;
                 w.slowExecutionThresholdMs = 3;
             }),
         {{"enabled", true},
          {"intervalMs", 5000},
          {"hangDetectionMs", 2000},
          {"abortOnHang", true},
          {"slowExecutionThresholdMs", 100}}},
        {"network address sets the flag only",
         prepareAfter<NetworkAddress>(
             [](NetworkAddress& a)
             {
                 a.address = "h";
                 a.port = 9;
             }),
         {{"address", "h"}, {"port", 9}, {"_fullOutput", true}}},
        {"tuning zeroes its limits",
         prepareAfter<TuningSettings>(
             [](TuningSettings& t)
             {
                 t.maxPooledRtpMb = 1;
                 t.maxActiveRtpProcessors = 2;
             }),
         dump(TuningSettings())},
        {"fips empties itself",
         prepareAfter<FipsCryptoSettings>(
             [](FipsCryptoSettings& f)
             {
                 f.enabled = true;
                 f.debug = true;
                 f.path = "p";
                 f.curves = "c";
                 f.ciphers = "x";
             }),
         {{"enabled", false}, {"path", ""}, {"debug", false}, {"curves", ""}, {"ciphers", ""}}},
        {"multicast tx options do nothing",
         prepareAfter<NetworkTxOptions>([](NetworkTxOptions& o) { o.ttl = 9; }),
         {{"priority", 3}, {"ttl", 9}}},
        {"tcp tx options do nothing",
         prepareAfter<TcpNetworkTxOptions>([](TcpNetworkTxOptions& o) { o.priority = 1; }),
         {{"priority", 1}, {"ttl", -1}}},
        {"tls sets the flag", prepareAfter<Tls>([](Tls&) {}), merged(dump(Tls()), {{"_fullOutput", true}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.run()) << c.name;
}

TEST(DescribeAndFlag, baseDescriptionIsEmptyAndTheFlagStartsFalse)
{
    // The object is const, so this also requires describe and isFullOutput to be callable on a
    // const object.
    const CorvaneServerLinkGraph graph;
    EXPECT_EQ("", graph.describe());
    EXPECT_FALSE(graph.isFullOutput());
}

TEST(CertificateDescriptor, startsEmptyClearsEverythingAndCopiesDeeply)
{
    // Used twice, for a new descriptor and after clear(), so both must give the same state.
    const json empty = {{"subject", ""},
                        {"issuer", ""},
                        {"selfSigned", false},
                        {"version", 0},
                        {"notBefore", ""},
                        {"notAfter", ""},
                        {"serial", ""},
                        {"fingerprint", ""},
                        {"subjectElements", json::array()},
                        {"issuerElements", json::array()},
                        {"certificatePem", ""},
                        {"publicKeyPem", ""}};
    CertificateDescriptor descriptor;
    EXPECT_EQ(empty, dump(descriptor));

    descriptor.subject = "CN=a";
    descriptor.issuer = "CN=b";
    descriptor.selfSigned = true;
    descriptor.version = 3;
    descriptor.notBefore = "Jan  1 00:00:00 2026 GMT";
    descriptor.notAfter = "Jan  1 00:00:00 2027 GMT";
    descriptor.serial = "01:02";
    descriptor.fingerprint = "AA:BB";
    descriptor.subjectElements.emplace_back("CN", "a");
    descriptor.subjectElements.emplace_back(kPrivateEnterpriseSubjectOid, "role");
    descriptor.issuerElements.emplace_back("CN", "b");
    descriptor.certificatePem = "-----BEGIN CERTIFICATE-----";
    descriptor.publicKeyPem = "-----BEGIN PUBLIC KEY-----";

    CertificateDescriptor copy(descriptor);
    const json filled = dump(descriptor);
    EXPECT_EQ(filled, dump(copy));
    // One list is edited in place and the other emptied, so a copy sharing either would alter the
    // dump of the source.
    copy.subjectElements[1].value = "changed";
    copy.issuerElements.clear();
    EXPECT_EQ(filled, dump(descriptor));

    descriptor.clear();
    EXPECT_EQ(empty, dump(descriptor));
}

TEST(NestedObjectReading, absentKeyKeepsAndPresentKeyResetsThenReads)
{
    WatchdogSettings watchdog;
    readGuardedObject("watchdog", watchdog, json{{"watchdog", {{"intervalMs", 1}}}});
    // Here the parent lacks "watchdog", so the interval of 1 from the first read must survive.
    readGuardedObject("watchdog", watchdog, json{{"limits", json::object()}});
    EXPECT_EQ(1, watchdog.intervalMs);
    // Now the key is present but without intervalMs. The interval returns to its default of 5000,
    // so a second read replaces the object and does not merge into it.
    readGuardedObject("watchdog", watchdog, json{{"watchdog", {{"enabled", false}}}});
    EXPECT_EQ(merged(dump(WatchdogSettings()), {{"enabled", false}}), dump(watchdog));
}

} // namespace
