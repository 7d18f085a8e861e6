/*
 * Checks the two stages that decide whether a link may use a group: a plain list of group keys
 * under a policy, and per-group lists of regular expressions matched against the far end's
 * certificate. In both, a configuration is filled in and handed to prepare, which validates it and
 * must succeed before the checks are asked. The plain check answers yes or no, while the
 * certificate check returns null for allowed or the text of the refusal. The regular expression
 * helpers beneath the second stage are also tested on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/streams/GroupRestrictions.h"
#include "server/wire/MessageType.h"
#include "shared/Certificates.h"
#include "shared/TestCertsHelpers.h"

using ConfigurationObjects::CertificateDescriptor;
using ConfigurationObjects::CorvaneExtendedGroupRestriction;
using ConfigurationObjects::CorvaneServer;
using ConfigurationObjects::StringRestrictionList;

namespace
{

// In these tests type 1 acts as a whitelist and type 2 as a blacklist. For certificate lists
// elementsType picks the text to search: 2 the private attribute, 3 the serial, 4 the fingerprint,
// 5 the subject and 6 the issuer.
StringRestrictionList restrictionList(int32_t type, int32_t elementsType, std::vector<std::string> elements)
{
    StringRestrictionList list;
    list.type = type;
    list.elementsType = elementsType;
    list.elements = std::move(elements);
    return list;
}

// The far end's certificate description as a link fills it.
CertificateDescriptor describe(const std::vector<std::pair<std::string, std::string>>& subject,
                               std::vector<uint8_t> serial = {})
{
    TestCerts::CertificateSpec spec;
    spec.subject = subject;
    spec.serial = std::move(serial);
    TestCerts::Identity identity = TestCerts::makeCertificate(spec, &TestCerts::pki().intermediate);
    CertificateDescriptor descriptor;
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. A failure marks the running test but the descriptor is still
    // returned.
    EXPECT_TRUE(Crypto::fillCertificateDescriptor(identity.certificate.get(), descriptor));
    return descriptor;
}

struct BasicCase
{
    int32_t policy;
    int32_t type;
    const char* key;
    bool allowed;
};

class BasicGroupRestrictions : public ::testing::TestWithParam<BasicCase>
{
};

// The list holds "alpha" in lower case; keys reach the check upper-cased.
TEST_P(BasicGroupRestrictions, PolicyAndListTypeDecide)
{
    const BasicCase& c = GetParam();
    CorvaneServer configuration;
    configuration.groupRestrictionAccessPolicyType = c.policy;
    // A list of type 0 must be empty, or prepare would refuse it and the row would never reach the
    // check.
    configuration.groupRestrictions =
        restrictionList(c.type, 0, c.type == 0 ? std::vector<std::string>{} : std::vector<std::string>{"alpha"});
    GroupRestrictions restrictions;
    std::string error;
    ASSERT_TRUE(restrictions.prepare(configuration, error)) << error;
    EXPECT_EQ(c.allowed, restrictions.isGroupAllowed(c.key));
}

// Under policy 0 the list only takes away: no list admits everybody, a whitelist admits its hits
// and a blacklist refuses its hits. Under policy 1 only a whitelist hit admits, so BETA stays out
// even though the blacklist does not name it. The row with the key "alpha" is refused because the
// stored element was upper-cased and the key is compared as it comes. The policies 2 and -1 refuse
// even where a whitelist names the key.
INSTANTIATE_TEST_SUITE_P(Table, BasicGroupRestrictions,
                         ::testing::Values(BasicCase{0, 0, "ALPHA", true}, BasicCase{0, 0, "BETA", true},
                                           BasicCase{0, 1, "ALPHA", true}, BasicCase{0, 1, "BETA", false},
                                           BasicCase{0, 1, "alpha", false}, BasicCase{0, 2, "ALPHA", false},
                                           BasicCase{0, 2, "BETA", true}, BasicCase{1, 0, "ALPHA", false},
                                           BasicCase{1, 1, "ALPHA", true}, BasicCase{1, 1, "BETA", false},
                                           BasicCase{1, 2, "ALPHA", false}, BasicCase{1, 2, "BETA", false},
                                           BasicCase{2, 0, "ALPHA", false}, BasicCase{-1, 1, "ALPHA", false}));

TEST(GroupRestrictionStart, UnusableListsFailTheStart)
{
    struct Case
    {
        int32_t type;
        std::vector<std::string> elements;
        bool accepted;
    };
    // An empty whitelist is an error while an empty blacklist is fine. Type 3 and type 0 fail here
    // because they carry an element; type -1 without elements passes.
    const Case cases[] = {
        {3, {"A"}, false}, {0, {"A"}, false}, {1, {}, false}, {2, {}, true}, {-1, {}, true},
    };
    for (const Case& c : cases)
    {
        CorvaneServer configuration;
        configuration.groupRestrictions = restrictionList(c.type, 0, c.elements);
        GroupRestrictions restrictions;
        std::string error;
        EXPECT_EQ(c.accepted, restrictions.prepare(configuration, error)) << "type " << c.type;
        // The error text is filled exactly when prepare fails, so a caller can report it without a
        // further test.
        EXPECT_EQ(c.accepted, error.empty()) << error;
    }
}

TEST(GroupRestrictionStart, AnInvalidPatternAnywhereFailsTheStartNamingTheCompilerError)
{
    CorvaneServer configuration;
    CorvaneExtendedGroupRestriction entry;
    entry.id = "alpha";
    // Even a restriction of an ignored type is checked.
    entry.restrictions = {restrictionList(1, 5, {"O=Good"}), restrictionList(7, 5, {"fine", "(unclosed"})};
    configuration.extendedGroupRestrictions = {entry};
    GroupRestrictions restrictions;
    std::string error;
    EXPECT_FALSE(restrictions.prepare(configuration, error));
    // A find result of 0 means the message starts with this text. The rest comes from the regular
    // expression library and is left open, as its wording may differ between versions.
    EXPECT_EQ(0u, error.find("extendedGroupRestriction regex string is invalid: pcre2_compile failed for [(unclosed]"))
        << error;
}

TEST(RegexSearch, SearchesUnanchoredAndRefusesWhatDoesNotCompile)
{
    EXPECT_TRUE(regexContentSearch("C=DE, O=Acme Corp, CN=x", "O=Acme"));
    EXPECT_TRUE(regexContentSearch("C=DE, O=Acme Corp, CN=x", "^C=DE"));
    EXPECT_FALSE(regexContentSearch("C=DE, O=Acme Corp, CN=x", "^O=Acme"));
    // An empty pattern counts as no match, although the library itself would find it in every
    // text. An empty content, in contrast, is searched normally, as the "^$" line below shows.
    EXPECT_FALSE(regexContentSearch("anything", ""));
    // A pattern that does not compile gives false rather than an error, so a caller of the search
    // cannot tell it from a miss. Validation has to happen beforehand.
    EXPECT_FALSE(regexContentSearch("(", "("));
    EXPECT_TRUE(regexContentSearch("", "^$"));

    std::string message = "untouched";
    EXPECT_FALSE(isValidRegex("", message));
    // The empty pattern is refused without writing the message, so a caller must go by the return
    // value and not by a changed text.
    EXPECT_EQ("untouched", message);
    EXPECT_TRUE(isValidRegex("a+b", message));
    EXPECT_FALSE(isValidRegex("[z-a]", message));
    EXPECT_EQ(0u, message.find("pcre2_compile failed for [[z-a]], err="));
    // The message quotes the pattern, and 1000 characters would not fit, so the text is cut to at
    // most 511 characters.
    EXPECT_FALSE(isValidRegex(std::string(1000, '('), message));
    EXPECT_LE(message.size(), 511u);
}

struct ExtendedCase
{
    // Becomes part of the test's name through the generator at the end of the table, so it may
    // hold only letters, digits and underscores and must be unique.
    const char* name;
    std::vector<StringRestrictionList> restrictions;
    const char* result; // null: allowed
};

class ExtendedGroupRestrictions : public ::testing::TestWithParam<ExtendedCase>
{
};

// The far end: O=Acme Corp, CN=unit-7, private attribute "ops-team", serial 0x1234.
TEST_P(ExtendedGroupRestrictions, CertificateFieldsDecide)
{
    // Static, so that the certificate is made and signed once and shared by the rows run in this
    // process. The serial bytes 0x12 and 0x34 appear to the patterns as "12:34".
    static const CertificateDescriptor farEnd = describe(
        {{"O", "Acme Corp"}, {"CN", "unit-7"}, {ConfigurationObjects::kPrivateEnterpriseSubjectOid, "ops-team"}},
        {0x12, 0x34});
    const ExtendedCase& c = GetParam();
    CorvaneServer configuration;
    CorvaneExtendedGroupRestriction entry;
    // Mixed case on purpose: the check below asks for "ALPHA", so prepare has to fold the case of
    // the configured id.
    entry.id = "Alpha";
    entry.restrictions = c.restrictions;
    configuration.extendedGroupRestrictions = {entry};
    GroupRestrictions restrictions;
    std::string error;
    ASSERT_TRUE(restrictions.prepare(configuration, error)) << error;

    const char* result = restrictions.checkExtendedGroupRestrictions(&farEnd, "ALPHA");
    if (c.result == nullptr)
        EXPECT_EQ(nullptr, result);
    else
        EXPECT_STREQ(c.result, result);
    // Other streams are never refused by this check.
    EXPECT_EQ(nullptr, restrictions.checkExtendedGroupRestrictions(&farEnd, "BETA"));
}

// The two refusals: kBl when a blacklist decides, kWl when there is a whitelist but none of them
// matched.
const char* const kBl = ProtocolUtils::Results::onBlacklist;
const char* const kWl = ProtocolUtils::Results::notOnWhitelist;

// A blacklist hit refuses wherever it stands in the order, and whitelists count together, so one
// hit in any of them is enough. "WhitelistHitInSecondList" misses "O=Other" in the subject but
// finds "^ops-" in the private attribute and passes. In "UnknownFieldsNeverMatch" the pattern "."
// would fit any text, yet the blacklists stay silent; the list of type 1 still counts as a
// whitelist without a hit, which gives kWl. Lists of type 0 or 3 neither refuse nor demand a
// match.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtendedGroupRestrictions,
    ::testing::Values(
        ExtendedCase{"BlacklistedOrganisation", {restrictionList(2, 5, {"O=Other", "O=Acme"})}, kBl},
        ExtendedCase{"BlacklistOfOthers", {restrictionList(2, 5, {"O=Other"})}, nullptr},
        ExtendedCase{"WhitelistMissed", {restrictionList(1, 5, {"O=Other", "CN=unit-8"})}, kWl},
        ExtendedCase{"WhitelistHitInSecondList",
                     {restrictionList(1, 5, {"O=Other"}), restrictionList(1, 2, {"^ops-"})},
                     nullptr},
        ExtendedCase{
            "BlacklistWinsOverWhitelist", {restrictionList(1, 5, {"O=Acme"}), restrictionList(2, 2, {"team$"})}, kBl},
        ExtendedCase{"PrivateAttributeValueOnly", {restrictionList(1, 2, {"O=Acme"})}, kWl},
        ExtendedCase{"Serial", {restrictionList(2, 3, {"^12:34$"})}, kBl},
        ExtendedCase{"IssuerIsNotSubject", {restrictionList(1, 6, {"CN=unit-7"})}, kWl},
        ExtendedCase{"FingerprintField", {restrictionList(1, 4, {"^[0-9A-Fa-f:]+$"})}, nullptr},
        ExtendedCase{"UnknownFieldsNeverMatch",
                     {restrictionList(2, 0, {"."}), restrictionList(2, 7, {"."}), restrictionList(1, 1, {"."})},
                     kWl},
        ExtendedCase{"OtherTypesIgnored", {restrictionList(0, 5, {"."}), restrictionList(3, 5, {"."})}, nullptr}),
    [](const ::testing::TestParamInfo<ExtendedCase>& info) { return std::string(info.param.name); });

TEST(ExtendedGroupRestrictionsFarEnd, MissingPrivateAttributeFailsAWhitelistOnIt)
{
    const CertificateDescriptor farEnd = describe({{"O", "Acme Corp"}, {"CN", "unit-9"}});
    CorvaneServer configuration;
    CorvaneExtendedGroupRestriction entry;
    entry.id = "ALPHA";
    // The pattern ".*" fits even an empty text, so the refusal shows that an absent attribute is
    // treated as a miss and not searched as an empty string.
    entry.restrictions = {restrictionList(1, 2, {".*"})};
    configuration.extendedGroupRestrictions = {entry};
    GroupRestrictions restrictions;
    std::string error;
    ASSERT_TRUE(restrictions.prepare(configuration, error));
    EXPECT_STREQ(kWl, restrictions.checkExtendedGroupRestrictions(&farEnd, "ALPHA"));
}

TEST(ExtendedGroupRestrictionsFarEnd, UnknownCertificateIsRefusedByAnyListButPassesElsewhere)
{
    struct Case
    {
        const char* name;
        std::vector<StringRestrictionList> restrictions;
        const char* result;
    };
    // A null descriptor stands for the unknown certificate. A blacklist then refuses although its
    // pattern was never found, a whitelist refuses although its pattern fits anything, and with
    // both present the blacklist's answer is the one returned. A list of an ignored type still
    // changes nothing.
    const Case cases[] = {
        {"blacklist only", {restrictionList(2, 5, {"O=Nobody"})}, kBl},
        {"whitelist matching anything", {restrictionList(1, 5, {".*"})}, kWl},
        {"whitelist and blacklist", {restrictionList(1, 5, {".*"}), restrictionList(2, 5, {"O=Nobody"})}, kBl},
        {"ignored list type", {restrictionList(0, 5, {".*"})}, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CorvaneServer configuration;
        CorvaneExtendedGroupRestriction entry;
        entry.id = "ALPHA";
        entry.restrictions = c.restrictions;
        configuration.extendedGroupRestrictions = {entry};
        GroupRestrictions restrictions;
        std::string error;
        ASSERT_TRUE(restrictions.prepare(configuration, error));
        const char* result = restrictions.checkExtendedGroupRestrictions(nullptr, "ALPHA");
        if (c.result == nullptr)
            EXPECT_EQ(nullptr, result);
        else
            EXPECT_STREQ(c.result, result);
        EXPECT_EQ(nullptr, restrictions.checkExtendedGroupRestrictions(nullptr, "BETA"));
    }
}

} // namespace
