/*
 * Loads small JSON documents through ConfigurationLoader and checks three results of each load:
 * the returned verdict, the CorvaneServer record and the logged lines. The fixture's load()
 * rewrites one file in a temporary directory and reads it into the same record, so a value left
 * over from an earlier load would show; tests about the path itself call the loader directly. Log
 * lines add up over loads, which is why a test that counts them clears the log before the next
 * case. What depends on the machine, such as host name, interfaces and thread count, is asked from
 * Utils at run time instead of being written down.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ConfigurationLoader.h"
#include "app/ProcessGlobals.h"
#include "shared/RecordingLogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

using ConfigurationObjects::CorvaneServer;

// Holds one temporary directory, one configuration path in it and one record for the length of a
// test. The instance id it sets is a global of the process, so it is put in place before the test
// body and taken away afterwards to keep tests independent of each other.
class ConfigurationLoading : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal. The directory name is copied out of it only after the call has
        // succeeded.
        char pattern[] = "/tmp/cfgload-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
        _path = _dir + "/corvaned.json";
        // A fixed value lets the tests write out what ${instance} expands to.
        instanceId = "0123456789ABCDEF0123456789ABCDEF";
    }

    void TearDown() override
    {
        // rmdir removes only an empty directory, so the file goes first. A test that creates
        // another entry in the directory has to remove it itself, or the directory stays behind.
        unlink(_path.c_str());
        rmdir(_dir.c_str());
        instanceId.clear();
    }

    // Truncates, so a short document written after a long one leaves no tail of the old text. The
    // stream is flushed and closed when it goes out of scope, before load() lets the loader open
    // the file.
    void write(const std::string& text)
    {
        std::ofstream out(_path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Writes the text and loads it with up to four overrides. A null override means none was
    // given, while an empty string is passed on as a value: an empty port gives 0 and an empty id
    // gives a generated one.
    bool load(const std::string& text, const char* id = nullptr, const char* port = nullptr,
              const char* certStore = nullptr, const char* password = nullptr)
    {
        write(text);
        return ConfigurationLoader::loadConfiguration(_path.c_str(), _configuration, id, port, certStore, password);
    }

    RecordingLogger _log;
    std::string _dir;
    std::string _path;
    // Reused by every load in a test and not reset here, so returning to the defaults is left to
    // the loader.
    CorvaneServer _configuration;
};

} // namespace

TEST_F(ConfigurationLoading, AcceptsOnlyOneStrictJsonDocument)
{
    // In order: nothing, white space alone, two documents, trailing text, a comment before and one
    // inside the object, a trailing comma, and a document that breaks off. Lenient parsers accept
    // several of these, so each guards a separate setting of the parser.
    const char* rejected[] = {
        "",
        "   \n",
        "{\"id\": \"a\"} {\"id\": \"b\"}",
        "{\"id\": \"a\"} x",
        "// relay\n{\"id\": \"a\"}",
        "{\"id\": \"a\" /* relay */}",
        "{\"id\": \"a\",}",
        "{\"id\": ",
    };
    for (const char* text : rejected)
    {
        _log.clear();
        EXPECT_FALSE(load(text)) << text;
        EXPECT_EQ(1, _log.count('E', "exception while loading configuration from '" + _path + "'")) << text;
    }

    _log.clear();
    // White space around the one document is allowed, which separates this case from the trailing
    // text refused above.
    EXPECT_TRUE(load(" {\"id\": \"a\"}\n\t "));
    EXPECT_EQ(1, _log.count('I', "loading configuration from '" + _path + "'"));
}

TEST_F(ConfigurationLoading, MissingPathOrUnreadableFileFails)
{
    EXPECT_FALSE(ConfigurationLoader::loadConfiguration(nullptr, _configuration, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(ConfigurationLoader::loadConfiguration("", _configuration, nullptr, nullptr, nullptr, nullptr));
    // The count is 2 because null and the empty string each end in this same fatal line, and the
    // log is not cleared between them.
    EXPECT_EQ(2, _log.count('F', "no configuration file - aborting"));

    const std::string missing = _dir + "/absent.json";
    EXPECT_FALSE(
        ConfigurationLoader::loadConfiguration(missing.c_str(), _configuration, nullptr, nullptr, nullptr, nullptr));
    // An absent file is an error naming the path, not the fatal line given when there is no path
    // at all.
    EXPECT_EQ(1, _log.count('E', "exception while loading configuration from '" + missing + "'"));
}

// A path naming something that is not a regular file is refused at once, as a
// directory is: opening a FIFO for reading would wait for a writer for ever.
TEST_F(ConfigurationLoading, PathThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    const std::string fifo = _dir + "/fifo.json";
    // Created inside the fixture's directory, so it is unlinked at the end of the test for the
    // rmdir in TearDown to succeed.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const struct
    {
        std::string path;
        std::string reason;
    } cases[] = {
        {fifo, "it is not a regular file"},
        {"/dev/null", "it is not a regular file"},
        {_dir, "it is a directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        _log.clear();
        // The load runs on its own thread so that the test can notice one that hangs. The future
        // of std::async waits for its thread when destroyed, so merely giving up on a stuck load
        // would hang the test too; the loop below is what sets it free.
        std::future<bool> loaded =
            std::async(std::launch::async,
                       [this, &c] {
                           return ConfigurationLoader::loadConfiguration(c.path.c_str(), _configuration, nullptr,
                                                                         nullptr, nullptr, nullptr);
                       });
        // Generous: only a load that waits on the path takes anywhere near it.
        const bool ended = loaded.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Writers that come and go end each wait of the reader, so that a run
        // that waits still ends.
        for (int i = 0; i < 1000 && loaded.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
        {
            // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open
            // for reading, so the test cannot get stuck here itself. If the loader is waiting in
            // its own open, this open succeeds and wakes it, and the close then gives it end of
            // file.
            const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
        }
        EXPECT_TRUE(ended) << "loading waited on the path";
        // Taking the result also waits for the thread to end, so the log is read only after the
        // load has finished writing to it.
        EXPECT_FALSE(loaded.get());
        EXPECT_EQ(1, _log.count('E', "exception while loading configuration from '" + c.path + "'"));
        EXPECT_EQ(1, _log.count('E', "cannot read configuration '" + c.path + "': " + c.reason))
            << ::testing::PrintToString(_log.lines());
        // The reason in the log and the answer of Utils::whyUnreadable for the same path must
        // agree.
        EXPECT_EQ(c.reason, Utils::whyUnreadable(c.path.c_str()));
    }
    unlink(fifo.c_str());
}

TEST_F(ConfigurationLoading, StartsFromDefaultsEveryTime)
{
    // The first load sets two values away from their defaults. The second document names neither,
    // so 9000 turning back into 7443 and the name into an empty string shows that the record is
    // reset and not merged into.
    ASSERT_TRUE(load("{\"id\": \"a\", \"listenPort\": 9000, \"name\": \"first\"}"));
    EXPECT_EQ(9000, _configuration.listenPort);
    ASSERT_TRUE(load("{\"id\": \"a\"}"));
    EXPECT_EQ(7443, _configuration.listenPort);
    EXPECT_EQ("", _configuration.name);
}

TEST_F(ConfigurationLoading, OverridesReplaceTheFileValues)
{
    // The file gives a value for each of the four settings, so an override that was ignored would
    // show as the file's value and not as a default.
    ASSERT_TRUE(load("{\"id\": \"file-id\", \"listenPort\": 9000, \"certStoreFileName\": \"/file.cs\","
                     " \"certStorePasswordHex\": \"00\"}",
                     "cli-id", "7555", "/cli/${id}.cs", "$@{HOME}"));
    EXPECT_EQ("cli-id", _configuration.id);
    EXPECT_EQ(7555, _configuration.listenPort);
    EXPECT_EQ("/cli/${id}.cs", _configuration.certStoreFileName) << "store settings are not expanded";
    EXPECT_EQ("$@{HOME}", _configuration.certStorePasswordHex);

    struct PortCase
    {
        const char* text;
        int32_t port;
    };
    // Text that is not a whole number from 0 to 65535 gives 0, not the 9000 of the file: 80x is
    // refused for its trailing letter and 65536 for being one too large. An unusable override
    // therefore still replaces the file's port.
    const PortCase ports[] = {{"65535", 65535}, {"0", 0},  {"65536", 0}, {"70000", 0}, {"abc", 0},
                              {"", 0},          {"-1", 0}, {"80x", 0},   {"443", 443}};
    for (const PortCase& c : ports)
    {
        ASSERT_TRUE(load("{\"id\": \"a\", \"listenPort\": 9000}", nullptr, c.text));
        EXPECT_EQ(c.port, _configuration.listenPort) << "'" << c.text << "'";
    }
}

TEST_F(ConfigurationLoading, NodeWithoutIdGetsHostNameAndUuid)
{
    for (const char* text : {"{}", "{\"id\": \"\"}"})
    {
        _log.clear();
        ASSERT_TRUE(load(text));
        const std::string host = Utils::getHostName();
        // The host name goes through the same character replacement as an id, and the dot is added
        // only when there is a name. On a machine without one the generated id is the UUID alone.
        const std::string prefix = host.empty() ? "" : Utils::replaceUnsafeCharacters(host.c_str()) + ".";
        ASSERT_EQ(prefix, _configuration.id.substr(0, prefix.size())) << _configuration.id;
        const std::string uuid = _configuration.id.substr(prefix.size());
        // Upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 with the braces included.
        // regex_match has to cover the whole rest of the id, so nothing may follow the closing
        // brace.
        EXPECT_TRUE(
            std::regex_match(uuid, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
            << uuid;
        EXPECT_EQ(1, _log.count('W', "configuration did not specify an id - generated '" + _configuration.id + "'"));
    }

    // An empty override also asks for a generated id.
    ASSERT_TRUE(load("{\"id\": \"file-id\"}", ""));
    // The opening brace comes from the UUID, so finding it shows that the id was generated and not
    // just emptied.
    EXPECT_NE("file-id", _configuration.id);
    EXPECT_NE(std::string::npos, _configuration.id.find('{'));
}

TEST_F(ConfigurationLoading, IdIsMadeSafe)
{
    // After the C++ and JSON escapes are undone, the id holds a space, a slash, a semicolon, a
    // comma, a backslash and a tab between its seven letters. Each becomes one underscore, so the
    // length stays the same.
    ASSERT_TRUE(load("{\"id\": \"a b/c;d,e\\\\f\\tg\"}"));
    EXPECT_EQ("a_b_c_d_e_f_g", _configuration.id);
    ASSERT_TRUE(load("{\"id\": \"x\"}", "over ride"));
    // An id given as an override is cleaned in the same way as one from the file.
    EXPECT_EQ("over_ride", _configuration.id);
}

TEST_F(ConfigurationLoading, ReportAndUploadSettingsAreExpanded)
{
    // One variable is known to be set and the other known to be unset, whatever environment the
    // tests run in. The first is removed again right after the load, since the expectations look
    // only at the stored values.
    setenv("CV_CFGLOAD_TEST_VAR", "value", 1);
    unsetenv("CV_CFGLOAD_TEST_UNSET");
    const std::string home = Utils::getEnvVarOrDefault("HOME", "");

    ASSERT_TRUE(load(R"({
        "id": "relay 1",
        "statusReport": {"fileName": "/var/log/${id}-${instance}.json", "runCmd": "cp ${fn} $@{CV_CFGLOAD_TEST_VAR}"},
        "statusUpload": {"baseUrl": "https://$@{CV_CFGLOAD_TEST_VAR}/${id}/", "apiKey": "${id}-$@{CV_CFGLOAD_TEST_VAR}"},
        "linkGraph": {"fileName": "$@{HOME}/${id}.dot"},
        "routeMap": {"fileName": "/x/$@{CV_CFGLOAD_TEST_UNSET}${instance}"},
        "streamStatsExport": {"fileName": "/s/${id}-${file_num}"},
        "name": "${id}"
    })"));
    unsetenv("CV_CFGLOAD_TEST_VAR");

    // The id was written with a space but appears here as relay_1, so it has to be made safe
    // before the settings that refer to it are expanded.
    EXPECT_EQ("/var/log/relay_1-0123456789ABCDEF0123456789ABCDEF.json", _configuration.statusReport.fileName);
    EXPECT_EQ("https://value/relay_1/", _configuration.statusUpload.baseUrl);
    EXPECT_EQ("${id}-value", _configuration.statusUpload.apiKey) << "the key takes environment references only";
    EXPECT_EQ(home + "/relay_1.dot", _configuration.linkGraph.fileName);
    // A reference to an unset variable expands to nothing, leaving only the instance id after the
    // slash.
    EXPECT_EQ("/x/0123456789ABCDEF0123456789ABCDEF", _configuration.routeMap.fileName);
    // A placeholder the loader does not fill in is kept as written, while ${id} in the same string
    // is replaced.
    EXPECT_EQ("/s/relay_1-${file_num}", _configuration.streamStatsExport.fileName);
    EXPECT_EQ("cp ${fn} $@{CV_CFGLOAD_TEST_VAR}", _configuration.statusReport.runCmd) << "commands expand when run";
    EXPECT_EQ("${id}", _configuration.name);
}

TEST_F(ConfigurationLoading, IoPoolsBelowOneBecomeTheHardwareThreadCount)
{
    const int threads = Utils::hardwareConcurrency();
    // The thread count can be reported as less than one, and then the loader's own fallback is
    // expected. Both a missing ioPools and an explicit 0 lead to this value, while 3 is kept as
    // given.
    const int expected = threads >= 1 ? threads : ConfigurationLoader::kFallbackIoPools;
    ASSERT_TRUE(load("{\"id\": \"a\"}"));
    EXPECT_EQ(expected, _configuration.ioPools);
    ASSERT_TRUE(load("{\"id\": \"a\", \"ioPools\": 0}"));
    EXPECT_EQ(expected, _configuration.ioPools);
    ASSERT_TRUE(load("{\"id\": \"a\", \"ioPools\": 3}"));
    EXPECT_EQ(3, _configuration.ioPools);
}

TEST_F(ConfigurationLoading, UnknownInterfaceFailsAndListsTheHostInterfaces)
{
    EXPECT_FALSE(load("{\"id\": \"a\", \"interfaceName\": \"no-such-nic9\"}"));
    EXPECT_EQ(1, _log.count('F', "interface 'no-such-nic9' not found found - the following nics are present:"));
    int nicLines = 0;
    // A recorded line starts with its level letter, so this prefix picks out the fatal lines that
    // describe one interface each. Their number must equal what Utils enumerates, which shows that
    // the whole list was printed.
    for (const std::string& line : _log.lines())
        nicLines += line.rfind("F main name='", 0) == 0 ? 1 : 0;
    EXPECT_EQ(static_cast<int>(Utils::enumerateNics().size()), nicLines);

    _log.clear();
    EXPECT_FALSE(
        load("{\"id\": \"a\", \"allowMulticastForwarding\": true, \"multicastInterfaceName\": \"no-such-nic9\"}"));
    EXPECT_EQ(1,
              _log.count('F', "multicast interface 'no-such-nic9' not found found - the following nics are present:"));

    _log.clear();
    EXPECT_TRUE(load("{\"id\": \"a\", \"interfaceName\": \"lo\", \"multicastInterfaceName\": \"no-such-nic9\"}"))
        << "the multicast interface is only checked with multicast forwarding on";
}

TEST_F(ConfigurationLoading, MulticastInterfaceIsCheckedOrChosen)
{
    Utils::NicInfo loopback;
    ASSERT_TRUE(Utils::getNicByName("lo", AF_INET, loopback));

    // The unicast interface stands in for a missing multicast one.
    const bool loadedWithLo = load("{\"id\": \"a\", \"interfaceName\": \"lo\", \"allowMulticastForwarding\": true}");
    // Whether the loopback interface supports multicast differs between machines, so the expected
    // verdict is taken from the interface itself, and the branches check the chosen name or the
    // reason for the failure.
    EXPECT_EQ(loopback.supportsMulticast, loadedWithLo);
    if (loopback.supportsMulticast)
        EXPECT_EQ("lo", _configuration.multicastInterfaceName);
    else
        EXPECT_EQ(1, _log.count(
                         'F', "multicast interface 'lo' does not support multicast - the following nics are present:"));

    // Neither named: the first multicast-capable IPv4 interface that is not a loopback.
    _log.clear();
    Utils::NicInfo first;
    // Asks for the same choice the loader should make. A machine with no such interface is a valid
    // case, where the load must fail with its own message.
    const bool haveOne = Utils::getFirstNonLoopbackNic(first, AF_INET, true);
    EXPECT_EQ(haveOne, load("{\"id\": \"a\", \"allowMulticastForwarding\": true}"));
    if (haveOne)
        EXPECT_EQ(first.name, _configuration.multicastInterfaceName);
    else
        EXPECT_EQ(1, _log.count('F', "no multicast-capable NIC found - the following nics are present:"));
}

// Each top-level key no reader asks for is named once, as text that cannot
// break the log line; a key that only nested objects know is one of them.
TEST_F(ConfigurationLoading, UnknownTopLevelKeysAreWarnedAboutOnceAndEscaped)
{
    // The JSON parser turns the escapes of the fifth document into a real line break and a real
    // escape character, and the log must show them as visible text again. The last two documents
    // are the counter-examples: known keys, and the free-form _attached key with its contents.
    const struct
    {
        const char* document;
        const char* shownKey; // null: no warning
    } cases[] = {
        {R"({"enabled": true})", "enabled"},
        {R"({"port": 7443})", "port"},
        {R"({"key": "x"})", "key"},
        {R"({"bogusKey": 1})", "bogusKey"},
        {R"({"bad\nkey\u001b[2J": 1})", "bad\\nkey\\x1b[2J"},
        {R"({"listenPort": 7443, "quic": {"enabled": false}})", nullptr},
        {R"({"_attached": {"anything": [1, {"goes": true}]}})", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.document);
        _log.clear();
        EXPECT_TRUE(load(c.document));
        // These documents have no id, so a warning about the generated one is logged as well.
        // Counting only lines with this phrase keeps it out, and a total of one shows that the key
        // is not reported twice.
        int unknown = 0;
        for (const std::string& line : _log.lines())
            unknown += line.find("is not known") != std::string::npos ? 1 : 0;
        EXPECT_EQ(c.shownKey != nullptr ? 1 : 0, unknown) << ::testing::PrintToString(_log.lines());
        if (c.shownKey != nullptr)
        {
            EXPECT_EQ(1, _log.count('W', std::string("configuration key '") + c.shownKey + "' is not known - ignored"))
                << ::testing::PrintToString(_log.lines());
        }
    }
}

// Every port a record gives is refused outside 0 to 65535 with one fatal
// line naming its key path: the sockets would otherwise cut it to 16 bits and
// bind, send to or announce another port than the one written. 0 keeps its
// meaning for each (off, the system picks, or the server's own listen port); a
// negative value is taken only where it has one: the advertised port reads it
// as the listen port, the SSDP and SAP addresses as their default port.
TEST_F(ConfigurationLoading, PortsOutsideTheRangeFailNamingTheirKey)
{
    const struct
    {
        const char* path;
        // Decides only the negative values: where this is false, -1 must be refused like 65536.
        bool negativeHasAMeaning;
    } keys[] = {
        {"listenPort", false},
        {"udpStreaming.listenPort", false},
        {"udpStreaming.ipv4.external.port", false},
        {"udpStreaming.ipv6.external.port", false},
        {"websocket.listenPort", false},
        {"quic.listenPort", false},
        {"externalHealthCheckResponder.listenPort", false},
        {"advertising.port", true},
        {"discovery.ssdp.address.port", true},
        {"discovery.sap.address.port", true},
        {"discovery.cistech.address.port", false},
        {"staticReflectors[0].rx.port", false},
        {"staticReflectors[0].tx.port", false},
        {"staticReflectors[1].additionalTx[1].port", false},
        {"multicastRestrictions.elements[0].rx.port", false},
        {"multicastRestrictions.elements[0].tx.port", false},
    };
    // Every list element a path names exists, with ports in the range.
    const nlohmann::json base = nlohmann::json::parse(R"({
        "id": "a",
        "discovery": {"ssdp": {"address": {}}, "sap": {"address": {}}, "cistech": {"address": {}}},
        "staticReflectors": [
            {"id": "s0", "rx": {"address": "239.1.1.1", "port": 5}, "tx": {"address": "239.1.1.2", "port": 6}},
            {"id": "s1", "rx": {"address": "239.1.1.3", "port": 7}, "tx": {"address": "239.1.1.4", "port": 8},
             "additionalTx": [{"address": "239.1.1.5", "port": 9}, {"address": "239.1.1.6", "port": 10}]}],
        "multicastRestrictions": {"type": 2, "elements": [{"rx": {"address": "239.1.1.1", "port": 5},
                                                           "tx": {"address": "239.1.1.2", "port": 6}}]}})");
    // Both ends of the range, then values that 16 bits would change into valid ports: 65536 would
    // become 0, 100135 would become 34599 and -1 would become 65535.
    const int64_t values[] = {0, 65535, 65536, 100135, -1, -2147483648LL};
    for (const auto& key : keys)
    {
        // "a[1].b" becomes the pointer "/a/1/b".
        std::string pointer = std::string("/") + key.path;
        // Traced on the longest path: staticReflectors[1].additionalTx[1].port first gets a
        // leading slash, then slashes for its dots and opening brackets, and loses its closing
        // brackets, giving /staticReflectors/1/additionalTx/1/port.
        std::replace(pointer.begin(), pointer.end(), '.', '/');
        std::replace(pointer.begin(), pointer.end(), '[', '/');
        pointer.erase(std::remove(pointer.begin(), pointer.end(), ']'), pointer.end());
        for (const int64_t value : values)
        {
            SCOPED_TRACE(std::string(key.path) + " " + std::to_string(value));
            nlohmann::json document = base;
            // Indexing by a JSON pointer creates the objects missing on the way, so
            // /quic/listenPort works although the base document has no quic object. Each case
            // starts from a fresh copy, so just one port differs from the base.
            document[nlohmann::json::json_pointer(pointer)] = value;
            const bool accepted = value <= 65535 && (value >= 0 || key.negativeHasAMeaning);
            _log.clear();
            EXPECT_EQ(accepted, load(document.dump()));
            const std::string line =
                std::string(key.path) + " " + std::to_string(value) + " is not a port number (0 to 65535)";
            EXPECT_EQ(accepted ? 0 : 1, _log.count('F', line)) << ::testing::PrintToString(_log.lines());
            // Counts fatal lines of every wording, so a second one with another text would be
            // noticed, as would any fatal line from an accepted load.
            int fatal = 0;
            for (const std::string& logged : _log.lines())
                fatal += logged[0] == 'F' ? 1 : 0;
            EXPECT_EQ(accepted ? 0 : 1, fatal) << "one line for the load's end";
        }
    }
}

// A misspelt key inside a nested object is named with its path, as a top-level
// one is; keys the nested readers take, in lists and in the node form too, and
// the free-form "_attached" values are not.
TEST_F(ConfigurationLoading, UnknownNestedKeysAreWarnedAboutWithTheirPath)
{
    // The expected paths carry no list index, so the key bogus in two reflectors gives a single
    // warning. In the last case the reflector has neither id nor tx; the load still succeeds and
    // its unknown key is not reported.
    const struct
    {
        const char* name;
        const char* document;
        std::vector<std::string> shownKeys;
    } cases[] = {
        {"WebSocketEnable", R"({"websocket": {"enable": true, "listenPort": 8443}})", {"websocket.enable"}},
        {"DeepInTls", R"({"statusUpload": {"tls": {"verifyPeer": false}}})", {"statusUpload.tls.verifyPeer"}},
        {"InListElementsOnce",
         R"({"staticReflectors": [{"id": "a", "rx": {"address": "239.1.1.1", "port": 5, "ttl": 1},
                                   "tx": {"address": "239.1.1.2", "port": 6}, "bogus": 1},
                                  {"id": "b", "rx": {"address": "239.1.1.3", "port": 7},
                                   "tx": {"address": "239.1.1.4", "port": 8}, "bogus": 2}]})",
         {"staticReflectors.rx.ttl", "staticReflectors.bogus"}},
        {"InRestrictionElements",
         R"({"multicastRestrictions": {"type": 1, "elements": [{"rx": {}, "rxx": {}}]}})",
         {"multicastRestrictions.elements.rxx"}},
        {"InDiscoveryMethod", R"({"discovery": {"ssdp": {"enabled": true, "adress": {}}}})", {"discovery.ssdp.adress"}},
        {"InNodeForm",
         R"({"nsm": {"stateMachine": {"networking": {"adress": "x"}, "resources": [{"id": "r", "prio": 1}]},
                     "cot": {"locationPoll": {"enable": true}}, "statusReport": {"immediate": {"on": 1}}}})",
         {"nsm.stateMachine.networking.adress", "nsm.stateMachine.resources.prio", "nsm.cot.locationPoll.enable",
          "nsm.statusReport.immediate.on"}},
        {"Escaped", "{\"quic\": {\"en\\nabled\\u001b[2J\": true}}", {"quic.en\\nabled\\x1b[2J"}},
        {"NothingUnknown",
         R"({"websocket": {"enabled": true, "_attached": {"free": {"form": 1}}},
             "staticReflectors": [{"id": "a", "rx": {"address": "239.1.1.1", "port": 5},
                                   "tx": {"address": "239.1.1.2", "port": 6},
                                   "additionalTx": [{"address": "239.1.1.5", "port": 9}],
                                   "directionRestriction": 1}],
             "peerRtBehaviors": [{"behavior": 1, "atOrAboveMs": 5, "runCmd": ""}],
             "nsm": {"domainId": "d", "domainName": "n", "stateMachine": {"id": "s"}}})",
         {}},
        {"ListNotTakenIsNotSearched",
         R"({"staticReflectors": [{"rx": {"address": "239.1.1.1", "port": 5}, "later": 1}]})",
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        _log.clear();
        // Unknown keys only lead to warnings; the load itself has to succeed in each case.
        ASSERT_TRUE(load(c.document));
        std::vector<std::string> unknown;
        for (const std::string& line : _log.lines())
        {
            if (line.find("is not known") != std::string::npos)
                unknown.push_back(line);
        }
        // The total catches warnings that should not be there and the loop below catches missing
        // ones, so together they fix the exact set without depending on its order.
        EXPECT_EQ(c.shownKeys.size(), unknown.size()) << ::testing::PrintToString(unknown);
        for (const std::string& key : c.shownKeys)
            EXPECT_EQ(1, _log.count('W', "configuration key '" + key + "' is not known - ignored"))
                << ::testing::PrintToString(unknown);
    }
}
