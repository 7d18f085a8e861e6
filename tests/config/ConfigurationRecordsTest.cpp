/*
 * Runs a large table of reading scenarios over the configuration records and compares the complete
 * dump after each. RecordTable builds the scenarios: it stores a reader, the documents to read in
 * turn and the expected result, which is the record's defaults with a small patch merged in. The
 * add...Cases functions fill one shared vector by area, allCases joins them, and one parameterised
 * test runs each entry. A new record or rule needs just another table entry, and unpatched members
 * are checked against their defaults as well.
 */
#include <cctype>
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

// One reading scenario: a freshly built record reads each document in turn
// with `read`; its dump must equal the record's defaults with `patch` merged in.
struct RecordCase
{
    // Made of the table name and the case text, and also the source of the test name, so the
    // combination must be unique.
    std::string name;
    // Builds a fresh record inside each call and returns its dump. This hides the record type, so
    // one vector can hold cases for different types.
    std::function<json(const std::vector<json>&)> readAll;
    // Read in order into the same record. An empty vector checks the record as constructed; two
    // documents check what the second read keeps or resets.
    std::vector<json> docs;
    json expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name and not
// the contents of the struct.
std::ostream& operator<<(std::ostream& out, const RecordCase& c)
{
    return out << c.name;
}

// The patch names just the members that differ. Nested objects are merged, but an array in the
// patch replaces the default array whole, and a null would remove the key from the expected dump.
json merged(json base, const json& patch)
{
    base.merge_patch(patch);
    return base;
}

// Either reads the record's own value or looks it up in a parent document. Only the second kind
// can show what an absent key does.
template <typename T> using Reader = std::function<void(const json&, T&)>;

// The document is the record itself here, with no surrounding key. The call is resolved by the
// type of the object, so T needs a from_json that can be found in its namespace.
template <typename T> Reader<T> valueReader()
{
    return [](const json& doc, T& object) { from_json(doc, object); };
}

// Adds the cases every record shares: defaults as built, every key read, and
// a present but empty (or non-object) value returning a read record to its
// defaults. `full` sets every member to something other than its default.
template <typename T> class RecordTable
{
  public:
    // The defaults are written out by hand in the tables and not taken from a new T, so a changed
    // default in the record makes its cases fail.
    RecordTable(std::vector<RecordCase>& cases, std::string name, json defaults, Reader<T> reader = valueReader<T>())
        : _cases(cases), _name(std::move(name)), _defaults(std::move(defaults)), _reader(std::move(reader))
    {
    }

    // Feeds `full` to the reader directly, so it suits tables whose reader takes the value itself.
    // Tables that read under a key add the same three cases by hand, with the documents wrapped in
    // a parent.
    RecordTable& standard(const json& full, const json& emptyValue = json::object())
    {
        // Compares just the number of top-level keys. Whether nested objects are complete, and
        // whether each value differs from its default, is up to whoever writes `full`.
        EXPECT_EQ(_defaults.size(), full.size()) << _name << ": the full document must set every member";
        add("defaults", {}, json::object());
        add("reads every key", {full}, full);
        add("present value resets to defaults", {full, emptyValue}, json::object());
        return *this;
    }

    // In the calls the outermost braces are the vector, the next ones a document and the inner
    // ones its pairs: {{{"port", 70000}}} is a single document {"port": 70000}.
    RecordTable& add(const std::string& what, std::vector<json> docs, const json& patch)
    {
        // Copied into a local so that the lambda owns its reader. The tables are temporaries that
        // are gone when the tests run, so capturing `this` to reach _reader would dangle.
        Reader<T> reader = _reader;
        _cases.push_back({_name + ": " + what,
                          [reader](const std::vector<json>& docs)
                          {
                              // One object for all documents of the case, so that the effect of an
                              // earlier document can be seen after a later one.
                              T object;
                              for (const auto& doc : docs)
                                  reader(doc, object);
                              return dump(object);
                          },
                          std::move(docs), merged(_defaults, patch)});
        return *this;
    }

  private:
    // A reference to the caller's vector, which must outlive the table. Cases are only appended,
    // so tables for different records can follow one another.
    std::vector<RecordCase>& _cases;
    std::string _name;
    json _defaults;
    Reader<T> _reader;
};

const json kAddressDefaults = {{"address", ""}, {"port", 0}};
// Defined before kTlsDefaults, which copies it twice during initialisation; globals in one source
// file are initialised from top to bottom.
const json kStringListDefaults = {{"type", 0}, {"elementsType", 0}, {"elements", json::array()}};
const json kTlsDefaults = {{"verifyPeers", true},
                           {"allowSelfSignedCertificates", false},
                           {"caCertificates", json::array()},
                           {"subjectRestrictions", kStringListDefaults},
                           {"issuerRestrictions", kStringListDefaults},
                           {"crlSerials", json::array()}};
// The two restriction lists have different types (1 and 2) and element types (5 and 6), so
// swapping subject and issuer would be noticed. The same numbers return in the cases where a reset
// leaves them in place.
const json kTlsFull = {{"verifyPeers", false},
                       {"allowSelfSignedCertificates", true},
                       {"caCertificates", {"-----BEGIN CERTIFICATE-----", "@certstore://ca1"}},
                       {"subjectRestrictions", {{"type", 1}, {"elementsType", 5}, {"elements", {"CN=a"}}}},
                       {"issuerRestrictions", {{"type", 2}, {"elementsType", 6}, {"elements", {"CN=b"}}}},
                       {"crlSerials", {"AB:CD", "0102"}}};
const json kCertificateDefaults = {{"certificate", ""}, {"key", ""}};
// These references are expected back as the same text. Reading stores them and does not open the
// file or the store they point to.
const json kCertificateFull = {{"certificate", "@file:///etc/c.pem"}, {"key", "@certstore://k"}};
const json kAdvertisingDefaults = {{"enabled", false}, {"intervalMs", 20000}, {"alwaysAdvertise", false}};

void addNetworkCases(std::vector<RecordCase>& cases)
{
    // Reading takes the port without a range check: 70000 and -5 are stored as given, and 5000.7
    // becomes 5000. Quoted digits are not converted and give 0. The value 5 passed to standard
    // shows that a non-object resets the record just like {} does.
    RecordTable<NetworkAddress>(cases, "NetworkAddress", kAddressDefaults)
        .standard({{"address", "10.1.2.3"}, {"port", 7000}}, json(5))
        .add("port as quoted number reads 0", {{{"port", "7000"}}}, json::object())
        .add("port is not validated", {{{"port", 70000}}}, {{"port", 70000}})
        .add("negative port kept", {{{"port", -5}}}, {{"port", -5}})
        .add("fractional port truncated", {{{"port", 5000.7}}}, {{"port", 5000}})
        .add("address as number reads empty", {{{"address", "x"}}, {{"address", 1}}}, json::object());

    // Reads the same record through its parent, which separates "key absent" from "key present but
    // empty".
    const Reader<NetworkAddress> keyed = [](const json& parent, NetworkAddress& a)
    { readOptionalObject("host", a, parent); };
    // An absent key, or a parent that is not an object, leaves the address from the first
    // document. That is the opposite of the table above, where reading the value itself starts
    // from the defaults.
    RecordTable<NetworkAddress>(cases, "NetworkAddress under a key", kAddressDefaults, keyed)
        .add("absent key keeps the address", {{{"host", {{"address", "h"}, {"port", 1}}}}, {{"other", 1}}},
             {{"address", "h"}, {"port", 1}})
        .add("parent not an object keeps the address", {{{"host", {{"port", 1}}}}, json::array()}, {{"port", 1}});

    RecordTable<NetworkAddressRxTx>(cases, "NetworkAddressRxTx", {{"rx", kAddressDefaults}, {"tx", kAddressDefaults}})
        .standard(
            {{"rx", {{"address", "239.0.0.1"}, {"port", 5000}}}, {"tx", {{"address", "239.0.0.2"}, {"port", 6000}}}})
        .add("missing side stays empty", {{{"rx", {{"address", "a"}, {"port", 1}}}}},
             {{"rx", {{"address", "a"}, {"port", 1}}}});

    const json pair = {{"rx", {{"address", "239.0.0.1"}, {"port", 5000}}},
                       {"tx", {{"address", "239.0.0.2"}, {"port", 6000}}}};
    // What an array element without usable content turns into, for example the bare 5 in the table
    // below.
    const json emptyPair = {{"rx", kAddressDefaults}, {"tx", kAddressDefaults}};
    // The two keys are independent: a missing type gives 0 while the elements are still read, and
    // a missing elements key empties the list. The type follows the enum rules, so 1.9 becomes 1
    // but true gives 0. The value -1 is stored as it is, and isSupportedRestrictionListKind is
    // what rejects it.
    RecordTable<NetworkAddressRestrictionList>(cases, "NetworkAddressRestrictionList",
                                               {{"type", 0}, {"elements", json::array()}})
        .standard({{"type", 2}, {"elements", {pair}}})
        .add("elements without type read as type 0", {{{"elements", {pair}}}}, {{"elements", {pair}}})
        .add("elements as object leave none", {{{"type", 1}, {"elements", {{"a", 1}}}}}, {{"type", 1}})
        .add("type without elements empties the list", {{{"type", 2}, {"elements", {pair}}}, {{"type", 1}}},
             {{"type", 1}})
        .add("every array element yields one entry", {{{"elements", {5, {{"rx", {{"address", "a"}, {"port", 1}}}}}}}},
             {{"elements", {emptyPair, merged(emptyPair, {{"rx", {{"address", "a"}, {"port", 1}}}})}}})
        .add("fractional type truncated", {{{"type", 1.9}}}, {{"type", 1}})
        .add("boolean type reads 0", {{{"type", true}}}, json::object())
        .add("unsupported type stored for start-up to refuse", {{{"type", -1}}}, {{"type", -1}});

    // The mixed array ["x", 1] must leave an empty list although the first document stored "a".
    // The list getter alone would keep the old entries, so the record has to be emptied before its
    // keys are read.
    RecordTable<StringRestrictionList>(cases, "StringRestrictionList", kStringListDefaults)
        .standard({{"type", 1}, {"elementsType", 4}, {"elements", {"a", "b"}}})
        .add("text type and mixed elements read as type 0 and no elements",
             {{{"type", 1}, {"elements", {"a"}}}, {{"type", "1"}, {"elements", {"x", 1}}}}, json::object());

    // The key is passed in because the same record type can appear under different names. Here
    // "rxImpairment" is read, and a document with just "txImpairment" counts as absent.
    const Reader<TransportImpairment> impairment = [](const json& parent, TransportImpairment& i)
    { readOptionalObject("rxImpairment", i, parent); };
    const json impairmentFull = {{"jitterMs", 10}, {"lossPercentage", 20}, {"errorPercentage", 30}};
    // The three values 10, 20 and 30 differ from each other, so a key read into the wrong member
    // is caught. After {} all three are 0 again, while a parent without the key keeps them.
    RecordTable<TransportImpairment>(cases, "TransportImpairment",
                                     {{"jitterMs", 0}, {"lossPercentage", 0}, {"errorPercentage", 0}}, impairment)
        .add("defaults", {}, json::object())
        .add("reads every key", {{{"rxImpairment", impairmentFull}}}, impairmentFull)
        .add("present value resets", {{{"rxImpairment", impairmentFull}}, {{"rxImpairment", json::object()}}},
             json::object())
        .add("absent key keeps", {{{"rxImpairment", impairmentFull}}, {{"txImpairment", json::object()}}},
             impairmentFull);

    const Reader<PacketCapturer> capture = [](const json& parent, PacketCapturer& c)
    { readOptionalObject("rxCapture", c, parent); };
    // Uses 0 for maxMb because the default is 10: an explicit 0 must be stored and not treated as
    // "not given".
    const json captureFull = {{"enabled", true}, {"maxMb", 0}, {"filePrefix", "/tmp/cap"}};
    // maxMb is unsigned, so -1 is stored as 4294967295, the same low 32 bits. There is no clamping
    // to 0 or to the default.
    RecordTable<PacketCapturer>(cases, "PacketCapturer", {{"enabled", false}, {"maxMb", 10}, {"filePrefix", ""}},
                                capture)
        .add("defaults", {}, json::object())
        .add("reads every key, maxMb 0 kept", {{{"rxCapture", captureFull}}}, captureFull)
        .add("empty object resets", {{{"rxCapture", captureFull}}, {{"rxCapture", json::object()}}}, json::object())
        .add("absent key keeps", {{{"rxCapture", captureFull}}, {{"other", 1}}}, captureFull)
        .add("negative maxMb keeps the low 32 bits", {{{"rxCapture", {{"maxMb", -1}}}}}, {{"maxMb", 4294967295u}});
}

void addTlsCases(std::vector<RecordCase>& cases)
{
    // This overload takes no key argument; the documents show that it looks for "tls" in the
    // parent.
    const Reader<Tls> tls = [](const json& parent, Tls& t) { readOptionalObject(parent, t); };
    // Wrong types fall back to the defaults: the text "false" leaves verifyPeers true, and a CA
    // list with one number in it is dropped whole. In the last case the restriction types were
    // never changed from 0, so resetting gives the plain defaults.
    RecordTable<Tls>(cases, "Tls", kTlsDefaults, tls)
        .add("defaults", {}, json::object())
        .add("reads every key", {{{"tls", kTlsFull}}}, kTlsFull)
        .add("absent key keeps", {{{"tls", kTlsFull}}, {{"other", 1}}}, kTlsFull)
        // The reset empties only the restriction lists' elements; their types stay.
        .add("empty object resets all but restriction types", {{{"tls", kTlsFull}}, {{"tls", json::object()}}},
             {{"subjectRestrictions", {{"type", 1}, {"elementsType", 5}}},
              {"issuerRestrictions", {{"type", 2}, {"elementsType", 6}}}})
        .add("verifyPeers as text reads true", {{{"tls", {{"verifyPeers", "false"}}}}}, json::object())
        .add("CA list with a number reads empty", {{{"tls", {{"caCertificates", {"pem", 1}}}}}}, json::object())
        .add("non-object resets", {{{"tls", {{"verifyPeers", false}, {"crlSerials", {"01"}}}}}, {{"tls", 3}}},
             json::object());

    const Reader<SecurityCertificate> certificate = [](const json& parent, SecurityCertificate& c)
    { readOptionalObject("certificate", c, parent); };
    // A present object replaces the whole pair, so {"key": "k2"} must not leave the earlier
    // certificate beside a new key. In the last case "key" sits in the parent itself, outside
    // "certificate", and is ignored.
    RecordTable<SecurityCertificate>(cases, "SecurityCertificate", kCertificateDefaults, certificate)
        .add("defaults", {}, json::object())
        .add("reads every key", {{{"certificate", kCertificateFull}}}, kCertificateFull)
        .add("only key empties the certificate",
             {{{"certificate", kCertificateFull}}, {{"certificate", {{"key", "k2"}}}}}, {{"key", "k2"}})
        .add("absent key keeps", {{{"certificate", kCertificateFull}}, {{"key", "x"}}}, kCertificateFull);

    const Reader<StatusUploadConfiguration> upload = [](const json& parent, StatusUploadConfiguration& u)
    { readOptionalObject(parent, u); };
    // 120 seconds is stored unchanged, and the apiKey placeholder is expected back as plain text,
    // not expanded by reading.
    const json uploadFull = {
        {"baseUrl", "https://reports.example/"}, {"timeoutSecs", 120}, {"apiKey", "$@{KEY}"}, {"tls", kTlsFull}};
    // The "tls" object belongs inside "statusUpload"; one beside it in the parent changes nothing.
    // A timeout of 0 is stored as 0 and does not fall back to 3. When the section is present
    // without tls, the earlier TLS values are reset in the same way as in the Tls table.
    RecordTable<StatusUploadConfiguration>(cases, "StatusUploadConfiguration",
                                           {{"baseUrl", ""}, {"timeoutSecs", 3}, {"apiKey", ""}, {"tls", kTlsDefaults}},
                                           upload)
        .add("defaults", {}, json::object())
        .add("reads every key, timeout not capped", {{{"statusUpload", uploadFull}}}, uploadFull)
        .add("absent key keeps", {{{"statusUpload", uploadFull}}, {{"tls", json::object()}}}, uploadFull)
        .add("present without tls gives a default tls",
             {{{"statusUpload", uploadFull}}, {{"statusUpload", {{"baseUrl", "u"}}}}},
             // Tls::clear leaves restriction types as they were.
             {{"baseUrl", "u"},
              {"tls",
               {{"subjectRestrictions", {{"type", 1}, {"elementsType", 5}}},
                {"issuerRestrictions", {{"type", 2}, {"elementsType", 6}}}}}})
        .add("timeout 0 stored as 0", {{{"statusUpload", {{"timeoutSecs", 0}}}}}, {{"timeoutSecs", 0}})
        .add("non-object resets", {{{"statusUpload", {{"apiKey", "k"}}}}, {{"statusUpload", "x"}}}, json::object());
}

void addTransportCases(std::vector<RecordCase>& cases)
{
    // In the last case the first document sets enabled to false. The number 1 then restores the
    // default true because it is no boolean, and for the same reason abortOnHang: 0 gives true and
    // not false.
    RecordTable<WatchdogSettings>(cases, "WatchdogSettings",
                                  {{"enabled", true},
                                   {"intervalMs", 5000},
                                   {"hangDetectionMs", 2000},
                                   {"abortOnHang", true},
                                   {"slowExecutionThresholdMs", 100}})
        .standard({{"enabled", false},
                   {"intervalMs", 1000},
                   {"hangDetectionMs", 500},
                   {"abortOnHang", false},
                   {"slowExecutionThresholdMs", 20}})
        .add("text interval gives the default", {{{"intervalMs", "10"}}}, json::object())
        .add("numbers are not booleans", {{{"enabled", false}}, {{"enabled", 1}, {"abortOnHang", 0}}}, json::object());

    // The full document counts from 1 to 15, so that no two members share a value and a key stored
    // in the wrong member cannot go unnoticed. The limits are unsigned: -1 reads as 4294967295.
    RecordTable<CorvaneServerLimits>(cases, "CorvaneServerLimits",
                                     {{"maxClients", 0},
                                      {"maxPeers", 0},
                                      {"maxMulticastReflectors", 0},
                                      {"maxRegisteredStreams", 0},
                                      {"maxStreamPaths", 0},
                                      {"maxRxPacketsPerSec", 0},
                                      {"maxTxPacketsPerSec", 0},
                                      {"maxRxBytesPerSec", 0},
                                      {"maxTxBytesPerSec", 0},
                                      {"maxQOpsPerSec", 0},
                                      {"maxInboundBacklog", 64},
                                      {"lowPriorityQueueThreshold", 64},
                                      {"normalPriorityQueueThreshold", 256},
                                      {"denyNewConnectionCpuThreshold", 75},
                                      {"warnAtCpuThreshold", 65}})
        .standard({{"maxClients", 1},
                   {"maxPeers", 2},
                   {"maxMulticastReflectors", 3},
                   {"maxRegisteredStreams", 4},
                   {"maxStreamPaths", 5},
                   {"maxRxPacketsPerSec", 6},
                   {"maxTxPacketsPerSec", 7},
                   {"maxRxBytesPerSec", 8},
                   {"maxTxBytesPerSec", 9},
                   {"maxQOpsPerSec", 10},
                   {"maxInboundBacklog", 11},
                   {"lowPriorityQueueThreshold", 12},
                   {"normalPriorityQueueThreshold", 13},
                   {"denyNewConnectionCpuThreshold", 14},
                   {"warnAtCpuThreshold", 15}})
        .add("negative maxClients keeps the low 32 bits", {{{"maxClients", -1}}}, {{"maxClients", 4294967295u}});

    // The defaults are all 0, so numbering the members from 1 to 10 makes each one differ both
    // from its default and from its neighbours.
    RecordTable<TuningSettings>(cases, "TuningSettings",
                                {{"maxPooledRtpMb", 0},
                                 {"maxPooledRtpObjects", 0},
                                 {"maxActiveRtpObjects", 0},
                                 {"maxPooledBlobMb", 0},
                                 {"maxPooledBlobObjects", 0},
                                 {"maxActiveBlobObjects", 0},
                                 {"maxPooledBufferMb", 0},
                                 {"maxPooledBufferObjects", 0},
                                 {"maxActiveBufferObjects", 0},
                                 {"maxActiveRtpProcessors", 0}})
        .standard({{"maxPooledRtpMb", 1},
                   {"maxPooledRtpObjects", 2},
                   {"maxActiveRtpObjects", 3},
                   {"maxPooledBlobMb", 4},
                   {"maxPooledBlobObjects", 5},
                   {"maxActiveBlobObjects", 6},
                   {"maxPooledBufferMb", 7},
                   {"maxPooledBufferObjects", 8},
                   {"maxActiveBufferObjects", 9},
                   {"maxActiveRtpProcessors", 10}});

    RecordTable<FipsCryptoSettings>(
        cases, "FipsCryptoSettings",
        {{"enabled", false}, {"path", ""}, {"debug", false}, {"curves", ""}, {"ciphers", ""}})
        .standard({{"enabled", true},
                   {"path", "/opt/fips"},
                   {"debug", true},
                   {"curves", "P-256"},
                   {"ciphers", "TLS_AES_256_GCM_SHA384"}});

    // A missing ttl gives 1 here. The priority is read like an enum, so true gives the default 3
    // and not 1.
    RecordTable<NetworkTxOptions>(cases, "NetworkTxOptions", {{"priority", 3}, {"ttl", 1}})
        .standard({{"priority", 5}, {"ttl", 8}})
        .add("without ttl gives 1", {{{"priority", 1}}}, {{"priority", 1}})
        .add("boolean priority gives 3", {{{"priority", true}}}, json::object());
    // Shares its keys and default priority with the table above but has -1 as the default ttl. A
    // read without ttl must restore -1, which shows that the inherited default of 1 is not used.
    RecordTable<TcpNetworkTxOptions>(cases, "TcpNetworkTxOptions", {{"priority", 3}, {"ttl", -1}})
        .standard({{"priority", 5}, {"ttl", 8}})
        .add("without ttl gives -1", {{{"priority", 1}}}, {{"priority", 1}});

    const json familyDefaults = {{"enabled", true}, {"external", kAddressDefaults}};
    // Both families are disabled and have different external endpoints, so mixing up ipv4 and ipv6
    // would show. The priority and ttl keys stand directly in this object and not in one of their
    // own.
    const json udpFull = {{"enabled", false},
                          {"cryptoType", 3},
                          {"listenPort", 9000},
                          {"ipv4", {{"enabled", false}, {"external", {{"address", "192.0.2.1"}, {"port", 9001}}}}},
                          {"ipv6", {{"enabled", false}, {"external", {{"address", "2001:db8::1"}, {"port", 9002}}}}},
                          {"keepaliveIntervalSecs", 30},
                          {"priority", 6},
                          {"ttl", 32}};
    // true gives 1 for listenPort, an integer, but would give the default for an enum. When the
    // second document leaves out ipv6, the disabled state and the address from udpFull must go:
    // the family returns to enabled with an empty address. A family given as text changes nothing
    // from the defaults.
    RecordTable<CorvaneUdpStreaming>(cases, "CorvaneUdpStreaming",
                                     {{"enabled", true},
                                      {"cryptoType", 1},
                                      {"listenPort", 7444},
                                      {"ipv4", familyDefaults},
                                      {"ipv6", familyDefaults},
                                      {"keepaliveIntervalSecs", 15},
                                      {"priority", 3},
                                      {"ttl", 64}})
        .standard(udpFull)
        .add("text cryptoType gives 1", {{{"cryptoType", "sharedKeyAes256IdxIv"}}}, json::object())
        .add("boolean listenPort gives 1", {{{"listenPort", true}}}, {{"listenPort", 1}})
        .add("absent ipv6 stays enabled without external address", {udpFull, {{"ipv4", udpFull["ipv4"]}}},
             {{"ipv4", udpFull["ipv4"]}})
        .add("family given as text keeps its defaults", {{{"ipv4", "off"}}}, json::object());

    // A listenPort of 0 is stored as 0 and does not fall back to 8443. The nested certificate is
    // read as an object of its own and must return to empty strings when the section is reset.
    RecordTable<CorvaneWebsocketSettings>(cases, "CorvaneWebsocketSettings",
                                          {{"enabled", false},
                                           {"listenPort", 8443},
                                           {"certificate", kCertificateDefaults},
                                           {"requireClientCertificate", false},
                                           {"requireTls", true}})
        .standard({{"enabled", true},
                   {"listenPort", 0},
                   {"certificate", kCertificateFull},
                   {"requireClientCertificate", true},
                   {"requireTls", false}});

    // 7443.9 is cut to 7443. That equals the default, so the patch is empty.
    RecordTable<CorvaneQuicSettings>(cases, "CorvaneQuicSettings", {{"enabled", false}, {"listenPort", 7443}})
        .standard({{"enabled", true}, {"listenPort", 4433}})
        .add("fractional port truncated", {{{"listenPort", 7443.9}}}, json::object());

    // The subscription timeout has 0 as its default, and reading does not derive another value
    // from the query interval.
    RecordTable<IgmpSnooping>(cases, "IgmpSnooping",
                              {{"enabled", false}, {"queryIntervalMs", 125000}, {"subscriptionTimeoutMs", 0}})
        .standard({{"enabled", true}, {"queryIntervalMs", 1000}, {"subscriptionTimeoutMs", 2000}});

    RecordTable<ExternalHealthCheckResponder>(cases, "ExternalHealthCheckResponder",
                                              {{"listenPort", 0}, {"immediateClose", true}})
        .standard({{"listenPort", 8080}, {"immediateClose", false}});

    // serviceName has a non-empty default, so a value of the wrong type restores
    // "_corvane._tcp.local." and not an empty string.
    RecordTable<CorvaneAdvertisingSettings>(cases, "CorvaneAdvertisingSettings",
                                            {{"enabled", false},
                                             {"hostName", ""},
                                             {"serviceName", "_corvane._tcp.local."},
                                             {"interfaceName", ""},
                                             {"port", 0},
                                             {"ttl", 60}})
        .standard({{"enabled", true},
                   {"hostName", "relay1"},
                   {"serviceName", "_x._tcp.local."},
                   {"interfaceName", "eth0"},
                   {"port", 7443},
                   {"ttl", 120}})
        .add("numeric serviceName gives the default", {{{"serviceName", 5}}}, json::object());
}

void addReportCases(std::vector<RecordCase>& cases)
{
    // intervalSecs is an integer, so true reads as 1 and not as the default 60. Placeholders such
    // as ${id} and ${fn} are expected back unexpanded.
    RecordTable<CorvaneServerStatusReportConfiguration>(cases, "CorvaneServerStatusReportConfiguration",
                                                        {{"fileName", ""},
                                                         {"intervalSecs", 60},
                                                         {"enabled", false},
                                                         {"includeLinks", false},
                                                         {"includePeerLinkDetails", false},
                                                         {"includeClientLinkDetails", false},
                                                         {"runCmd", ""}})
        .standard({{"fileName", "/var/status-${id}.json"},
                   {"intervalSecs", 10},
                   {"enabled", true},
                   {"includeLinks", true},
                   {"includePeerLinkDetails", true},
                   {"includeClientLinkDetails", true},
                   {"runCmd", "cp ${fn} /tmp"}})
        .add("boolean interval gives 1", {{{"intervalSecs", true}}}, {{"intervalSecs", 1}});

    // The default styling texts are spelled out here and must match the record's own defaults
    // character by character.
    const char* core = "[shape=hexagon color=firebrick style=filled]";
    const char* leaf = "[shape=box color=gray style=filled]";
    // An empty styling text is a real choice and is kept. A number or null is not text, so these
    // bring back the default styling.
    RecordTable<CorvaneServerLinkGraph>(cases, "CorvaneServerLinkGraph",
                                        {{"fileName", ""},
                                         {"minRefreshSecs", 5},
                                         {"enabled", false},
                                         {"includeDigraphEnclosure", true},
                                         {"includeClients", false},
                                         {"coreCvStyling", core},
                                         {"leafCvStyling", leaf},
                                         {"clientStyling", ""},
                                         {"runCmd", ""}})
        .standard({{"fileName", "g.dot"},
                   {"minRefreshSecs", 1},
                   {"enabled", true},
                   {"includeDigraphEnclosure", false},
                   {"includeClients", true},
                   {"coreCvStyling", "[a]"},
                   {"leafCvStyling", "[b]"},
                   {"clientStyling", "[c]"},
                   {"runCmd", "dot ${fn}"}})
        .add("empty styling text kept", {{{"coreCvStyling", ""}}}, {{"coreCvStyling", ""}})
        .add("numeric styling gives the default", {{{"coreCvStyling", 5}, {"leafCvStyling", nullptr}}}, json::object());

    // minRefreshSecs accepts 0 as a value of its own; it is not replaced by the default 5.
    RecordTable<CorvaneServerRouteMap>(cases, "CorvaneServerRouteMap",
                                       {{"fileName", ""}, {"minRefreshSecs", 5}, {"enabled", false}, {"runCmd", ""}})
        .standard({{"fileName", "r.json"}, {"minRefreshSecs", 0}, {"enabled", true}, {"runCmd", "x"}});

    // Does not use standard(), because here a reset does not lead back to the constructed state. A
    // new record has format 1, but reading an object without a usable format gives 0. The value 7
    // is stored unchecked. Format 1 is missing from the patch of the full case because it equals
    // the constructed default.
    RecordTable<CorvaneServerStreamStatsExport>(cases, "CorvaneServerStreamStatsExport",
                                                {{"fileName", ""},
                                                 {"intervalSecs", 60},
                                                 {"enabled", false},
                                                 {"resetCountersAfterExport", false},
                                                 {"runCmd", ""},
                                                 {"format", 1}})
        .add("defaults: JSON", {}, json::object())
        .add("reads every key",
             {{{"fileName", "s-${file_num}.csv"},
               {"intervalSecs", 5},
               {"enabled", true},
               {"resetCountersAfterExport", true},
               {"runCmd", "r"},
               {"format", 1}}},
             {{"fileName", "s-${file_num}.csv"},
              {"intervalSecs", 5},
              {"enabled", true},
              {"resetCountersAfterExport", true},
              {"runCmd", "r"}})
        .add("present object without format selects CSV", {json::object()}, {{"format", 0}})
        .add("text format selects CSV", {{{"format", "json"}}}, {{"format", 0}})
        .add("unknown format number stored", {{{"format", 7}}}, {{"format", 7}});
}

void addDiscoveryCases(std::vector<RecordCase>& cases)
{
    const json pelorinDefaults = {
        {"enabled", false}, {"interfaceName", ""}, {"security", kCertificateDefaults}, {"tls", kTlsDefaults}};
    // State of a record that has not been read: the address is empty and the port is 0. The
    // substitutes below appear only once an "ssdp" object has been read, and the same holds for
    // sap.
    const json ssdpDefaults = {{"enabled", false},
                               {"interfaceName", ""},
                               {"address", kAddressDefaults},
                               {"searchTerms", json::array()},
                               {"ageTimeoutMs", 30000},
                               {"advertising", kAdvertisingDefaults}};
    const json sapDefaults = {{"enabled", false},
                              {"interfaceName", ""},
                              {"address", kAddressDefaults},
                              {"ageTimeoutMs", 30000},
                              {"advertising", kAdvertisingDefaults},
                              {"sharedDigestText", "{3E7B9A41-6C2D-4F85-B0E9-1D5A8C7F2B63}"}};
    const json cistechDefaults = {
        {"enabled", false}, {"interfaceName", ""}, {"address", kAddressDefaults}, {"ageTimeoutMs", 30000}};
    // The nested sections are complete, so a patch can change one deep member and leave the
    // neighbouring sections checked against their defaults.
    const json defaults = {{"pelorin", pelorinDefaults},
                           {"ssdp", ssdpDefaults},
                           {"sap", sapDefaults},
                           {"cistech", cistechDefaults},
                           {"trellisware", {{"enabled", false}, {"security", kCertificateDefaults}}}};
    const json advertisingFull = {{"enabled", true}, {"intervalMs", 1000}, {"alwaysAdvertise", true}};
    // The interface names run from eth1 to eth4, and the age timeouts and addresses differ as
    // well, so a value that landed in another protocol's section would be noticed. The SSDP and
    // SAP endpoints also differ from the substitutes, which proves that given values are not
    // overwritten.
    const json full = {
        {"pelorin", {{"enabled", true}, {"interfaceName", "eth1"}, {"security", kCertificateFull}, {"tls", kTlsFull}}},
        {"ssdp",
         {{"enabled", true},
          {"interfaceName", "eth2"},
          {"address", {{"address", "239.255.255.250"}, {"port", 1901}}},
          {"searchTerms", {"urn:a", "urn:b"}},
          {"ageTimeoutMs", 1000},
          {"advertising", advertisingFull}}},
        {"sap",
         {{"enabled", true},
          {"interfaceName", "eth3"},
          {"address", {{"address", "224.2.127.253"}, {"port", 9876}}},
          {"ageTimeoutMs", 2000},
          {"advertising", advertisingFull},
          {"sharedDigestText", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}}},
        {"cistech",
         {{"enabled", true},
          {"interfaceName", "eth4"},
          {"address", {{"address", "239.1.1.1"}, {"port", 5555}}},
          {"ageTimeoutMs", 3000}}},
        {"trellisware", {{"enabled", true}, {"security", kCertificateFull}}}};

    // Filled in while reading when the section gives no address or port. Address and port are
    // handled one by one.
    const json ssdpSubstitutes = {{"address", {{"address", "255.255.255.255"}, {"port", 1900}}}};
    const json sapSubstitutes = {{"address", {{"address", "224.2.127.254"}, {"port", 9875}}}};
    // Tls::clear leaves the restriction lists' types as they were.
    const json restrictionTypesKept = {{"pelorin",
                                        {{"tls",
                                          {{"subjectRestrictions", {{"type", 1}, {"elementsType", 5}}},
                                           {"issuerRestrictions", {{"type", 2}, {"elementsType", 6}}}}}}}};
    // A section that is an object gets its substitutes even when its address is text or its search
    // terms are unusable. A section that is itself text is not read, so it keeps the empty
    // address. Cistech has no substitutes. After `full`, an empty document returns ssdp and sap to
    // an empty address and port 0, because neither section is present in it.
    RecordTable<DiscoveryConfiguration>(cases, "DiscoveryConfiguration", defaults)
        .add("defaults", {}, json::object())
        .add("reads every key", {full}, full)
        .add("present value resets", {full, json::object()}, restrictionTypesKept)
        .add("non-object value resets", {full, json(7)}, restrictionTypesKept)
        .add("empty ssdp gets the SSDP address and port", {{{"ssdp", json::object()}}}, {{"ssdp", ssdpSubstitutes}})
        .add("sap with only a port keeps the port", {{{"sap", {{"address", {{"port", 5000}}}}}}},
             {{"sap", {{"address", {{"address", "224.2.127.254"}, {"port", 5000}}}}}})
        .add("sap with a negative port gets 9875", {{{"sap", {{"address", {{"address", "239.2.2.2"}, {"port", -1}}}}}}},
             {{"sap", {{"address", {{"address", "239.2.2.2"}, {"port", 9875}}}}}})
        .add("empty sap gets the SAP address and port", {{{"sap", json::object()}}}, {{"sap", sapSubstitutes}})
        .add("ssdp address as text gets the substitutes", {{{"ssdp", {{"address", "x"}}}}}, {{"ssdp", ssdpSubstitutes}})
        .add("cistech without address has no substitute", {{{"cistech", {{"enabled", true}}}}},
             {{"cistech", {{"enabled", true}}}})
        .add("ssdp as text keeps its defaults and the rest is read",
             {{{"ssdp", "on"}, {"sap", "on"}, {"pelorin", {{"enabled", true}}}, {"trellisware", {{"enabled", true}}}}},
             {{"pelorin", {{"enabled", true}}}, {"trellisware", {{"enabled", true}}}})
        .add("advertising as text is reset", {{{"ssdp", {{"advertising", "x"}}}}}, {{"ssdp", ssdpSubstitutes}})
        .add("wrong search terms leave none", {{{"ssdp", {{"searchTerms", {"a", 2}}}}}}, {{"ssdp", ssdpSubstitutes}})
        .add("pelorin present with empty tls", {{{"pelorin", {{"tls", json::object()}, {"interfaceName", 3}}}}},
             json::object());
}

// Called when GoogleTest generates the parameters, so the cases exist before the first test body
// runs. A new add...Cases function has to be called here, or its cases are never run.
std::vector<RecordCase> allCases()
{
    std::vector<RecordCase> cases;
    addNetworkCases(cases);
    addTlsCases(cases);
    addTransportCases(cases);
    addReportCases(cases);
    addDiscoveryCases(cases);
    return cases;
}

class RecordReading : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(RecordReading, givesTheDefaultsWithTheDocumentsValues)
{
    const RecordCase& c = GetParam();
    // Converts the vector into one JSON array, so the trace shows the documents of the case on a
    // single line and in reading order.
    json docs = c.docs;
    SCOPED_TRACE("documents: " + docs.dump());
    // Compares the complete dump, so a member that changes without being named in the patch fails
    // the case too.
    EXPECT_EQ(c.expected, c.readAll(c.docs));
}

INSTANTIATE_TEST_SUITE_P(AllRecords, RecordReading, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<RecordCase>& info)
                         {
                             // The record name in front keeps shared case texts apart: "Tls:
                             // defaults" becomes "Tls__defaults". Two texts that differ only in
                             // punctuation would collide, and GoogleTest rejects duplicate names.
                             std::string name;
                             for (char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

} // namespace
