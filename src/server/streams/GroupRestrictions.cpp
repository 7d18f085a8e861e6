/*
 * Decides whether a group key may be used, first by a plain list of keys, then by regular
 * expressions searched in a field of the far end's certificate. prepare comes first: it checks the
 * configured lists and patterns and copies them into the members. After that, isGroupAllowed looks
 * a key up in the plain set, while checkExtendedGroupRestrictions finds the key's entry and passes
 * certificate text to regexContentSearch. The checks take no lock, so prepare must not run
 * alongside them.
 */
#include "server/streams/GroupRestrictions.h"

// Has to stand before the include: pcre2.h uses it to map names such as pcre2_compile to their
// 8-bit variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "config/CorvaneServer.h"
#include "server/wire/MessageType.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "GroupRestrictions";
// Room of a compiler error message handed back by isValidRegex.
constexpr size_t kRegexMessageChars = 511;

// Works byte by byte; the unsigned char parameter matters because toupper is undefined for
// negative values other than EOF.
std::string toUpper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Returns null on failure, with errorCode and errorOffset set; otherwise the caller must free the
// result. No options are passed, so matching is case-sensitive unless the pattern itself says
// otherwise, as with (?i). The pattern ends at its first NUL byte.
pcre2_code* compilePattern(const std::string& pattern, int& errorCode, PCRE2_SIZE& errorOffset)
{
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, 0, &errorCode,
                         &errorOffset, nullptr);
}

} // namespace

bool regexContentSearch(const std::string& content, const std::string& pattern)
{
    if (pattern.empty())
        return false;
    CV_LOGD(kTag, "#DBG#: regexContentSearch content=[%s], pattern=[%s]", Utils::loggable(content).c_str(),
            pattern.c_str());

    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = compilePattern(pattern, errorCode, errorOffset);
    if (code == nullptr)
    {
        CV_LOGF(kTag, "pcre2_compile failed for [%s], err=%d, ofs=%zu", pattern.c_str(), errorCode,
                static_cast<size_t>(errorOffset));
        return false;
    }
    // Sized from the compiled pattern, so it has room for the capture groups of that pattern.
    pcre2_match_data* matchData = pcre2_match_data_create_from_pattern(code, nullptr);
    if (matchData == nullptr)
    {
        CV_LOGF(kTag, "pcre2_match_data failed for [%s]", pattern.c_str());
        pcre2_code_free(code);
        return false;
    }
    // The content goes in with its length, so a NUL byte inside it does not end the search, unlike
    // in the pattern.
    const int result =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(content.data()), content.size(), 0, 0, matchData, nullptr);
    pcre2_match_data_free(matchData);
    pcre2_code_free(code);
    // A match gives 1 or more; no match is -1, and match errors are negative too, so they also
    // count as not found.
    return result >= 0;
}

bool isValidRegex(const std::string& pattern, std::string& message)
{
    if (pattern.empty())
        return false;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = compilePattern(pattern, errorCode, errorOffset);
    if (code != nullptr)
    {
        pcre2_code_free(code);
        return true;
    }
    // snprintf cuts the text to fit and still ends it with NUL, so a very long pattern can push
    // the error number and offset out of the message.
    char text[kRegexMessageChars + 1];
    snprintf(text, sizeof(text), "pcre2_compile failed for [%s], err=%d, ofs=%zu", pattern.c_str(), errorCode,
             static_cast<size_t>(errorOffset));
    message = text;
    return false;
}

// The return value tells whether there is a field to search, not whether it holds text: an empty
// serial still gives true, and a pattern such as ^$ would match it. On false, text is left as it
// was.
bool certificateFieldText(const ConfigurationObjects::CertificateDescriptor& certificate, int32_t elementsType,
                          std::string& text)
{
    switch (elementsType)
    {
    case ConfigurationObjects::matchOidSubjectElement:
        for (const ConfigurationObjects::CertificateSubjectElement& element : certificate.subjectElements)
        {
            // The first element with this OID decides; later ones with the same OID are not looked
            // at.
            if (element.name == ConfigurationObjects::kPrivateEnterpriseSubjectOid)
            {
                text = element.value;
                return true;
            }
        }
        return false;
    case ConfigurationObjects::matchSerial:
        text = certificate.serial;
        return true;
    case ConfigurationObjects::matchFingerprint:
        text = certificate.fingerprint;
        return true;
    case ConfigurationObjects::matchSubject:
        text = certificate.subject;
        return true;
    case ConfigurationObjects::matchIssuer:
        text = certificate.issuer;
        return true;
    default:
        return false;
    }
}

// Does its checking before it changes a member, so a refused configuration leaves the earlier
// policy in place.
bool GroupRestrictions::prepare(const ConfigurationObjects::CorvaneServer& configuration, std::string& error)
{
    const ConfigurationObjects::StringRestrictionList& list = configuration.groupRestrictions;
    if (list.type > ConfigurationObjects::kindBlacklist)
    {
        CV_LOGF(kTag, "unsupported group restriction type %d - cannot continue operation", list.type);
        error = "unsupported group restriction type";
        return false;
    }
    // Without a type, nothing says whether the listed keys are to be permitted or refused. An
    // untyped empty list passes and stands for no plain list.
    if (list.type == ConfigurationObjects::kindUndefined && !list.elements.empty())
    {
        CV_LOGF(kTag, "a group restriction list was provided but with no type - cannot continue operation");
        error = "a group restriction list was provided but with no type";
        return false;
    }
    // An empty whitelist would make isGroupAllowed refuse every key. An empty blacklist passes,
    // since under groupAccessByRestrictionType it simply refuses nobody.
    if (list.type == ConfigurationObjects::kindWhitelist && list.elements.empty())
    {
        CV_LOGF(kTag, "groupIdRestrictions is set to whitelist but none specified - cannot continue operation");
        error = "groupIdRestrictions is set to whitelist but none specified";
        return false;
    }

    // A pattern that does not compile would later count as no match, which would quietly disable a
    // blacklist entry, so it stops the start here instead. An empty pattern is refused as well,
    // with nothing after the colon in error.
    for (const ConfigurationObjects::CorvaneExtendedGroupRestriction& entry : configuration.extendedGroupRestrictions)
    {
        for (const ConfigurationObjects::StringRestrictionList& restriction : entry.restrictions)
        {
            for (const std::string& pattern : restriction.elements)
            {
                std::string message;
                if (!isValidRegex(pattern, message))
                {
                    CV_LOGF(kTag, "extendedGroupRestriction regex string is invalid [%s] - cannot continue operation",
                            message.c_str());
                    error = "extendedGroupRestriction regex string is invalid: " + message;
                    return false;
                }
            }
        }
    }

    _accessPolicy = configuration.groupRestrictionAccessPolicyType;
    _listType = list.type;
    _groupRestrictionKeys.clear();
    // Stored in upper case because isGroupAllowed compares exactly; "news" and "NEWS" become one
    // key.
    for (const std::string& element : list.elements)
        _groupRestrictionKeys.insert(toUpper(element));
    _extended = configuration.extendedGroupRestrictions;
    return true;
}

// Combines the access policy with the list type. With a blacklist of "A" under
// groupAccessByRestrictionType, "B" is allowed and "A" refused; under groupAccessWhitelistOnly
// both are refused, since only a whitelist can permit a key there. An unknown policy or list type
// refuses.
bool GroupRestrictions::isGroupAllowed(const std::string& key) const
{
    if (_accessPolicy != ConfigurationObjects::groupAccessByRestrictionType &&
        _accessPolicy != ConfigurationObjects::groupAccessWhitelistOnly)
    {
        CV_LOGF(kTag, "undefined groupRestrictionAccessPolicyType %d", _accessPolicy);
        return false;
    }
    const bool listed = _groupRestrictionKeys.count(key) != 0;
    switch (_listType)
    {
    case ConfigurationObjects::kindUndefined:
        // With no list configured, access is open unless the policy insists on a whitelist.
        return _accessPolicy == ConfigurationObjects::groupAccessByRestrictionType;
    case ConfigurationObjects::kindWhitelist:
        return listed;
    case ConfigurationObjects::kindBlacklist:
        return _accessPolicy == ConfigurationObjects::groupAccessByRestrictionType && !listed;
    default:
        CV_LOGF(kTag, "undefined groupRestrictions %d", _listType);
        return false;
    }
}

// Compares ids without regard to case, so the configured ids need no upper-casing in prepare. The
// first entry with the id wins, and the pointer leads into _extended, so it is valid until prepare
// next replaces that vector.
const ConfigurationObjects::CorvaneExtendedGroupRestriction*
GroupRestrictions::findExtended(const std::string& key) const
{
    for (const ConfigurationObjects::CorvaneExtendedGroupRestriction& entry : _extended)
    {
        if (strcasecmp(entry.id.c_str(), key.c_str()) == 0)
            return &entry;
    }
    return nullptr;
}

bool GroupRestrictions::hasExtendedRestrictionFor(const std::string& key) const
{
    return findExtended(key) != nullptr;
}

// True as soon as one pattern is found in the field the restriction names. A restriction without
// patterns, or one naming a field the certificate lacks, matches nothing: as a blacklist it
// refuses nobody, as a whitelist it admits nobody.
bool GroupRestrictions::anyElementMatches(const ConfigurationObjects::CertificateDescriptor* farEnd,
                                          const ConfigurationObjects::StringRestrictionList& restriction)
{
    // Without the certificate a blacklist cannot be ruled out, nor a
    // whitelist met.
    if (farEnd == nullptr)
        return restriction.type == ConfigurationObjects::kindBlacklist;
    std::string field;
    if (!certificateFieldText(*farEnd, restriction.elementsType, field))
        return false;
    for (const std::string& pattern : restriction.elements)
    {
        if (regexContentSearch(field, pattern))
            return true;
    }
    return false;
}

// Goes through the blacklists before the whitelists, so a blacklist match decides wherever it
// stands in the entry. Whitelists are alternatives: with two of them, matching either is enough. A
// key without an entry, or an entry with neither kind of list, gives null.
const char* GroupRestrictions::checkExtendedGroupRestrictions(const ConfigurationObjects::CertificateDescriptor* farEnd,
                                                              const std::string& key) const
{
    const ConfigurationObjects::CorvaneExtendedGroupRestriction* entry = findExtended(key);
    if (entry == nullptr)
        return nullptr;

    bool blacklisted = false;
    for (const ConfigurationObjects::StringRestrictionList& restriction : entry->restrictions)
    {
        if (restriction.type == ConfigurationObjects::kindBlacklist && anyElementMatches(farEnd, restriction))
        {
            blacklisted = true;
            break;
        }
    }
    bool whitelistPresent = false;
    bool whitelisted = false;
    if (!blacklisted)
    {
        for (const ConfigurationObjects::StringRestrictionList& restriction : entry->restrictions)
        {
            if (restriction.type != ConfigurationObjects::kindWhitelist)
                continue;
            // Noted before the match is tried, so that an unmet whitelist can be told from having
            // none, which must not refuse.
            whitelistPresent = true;
            if (anyElementMatches(farEnd, restriction))
            {
                whitelisted = true;
                break;
            }
        }
    }

    if (blacklisted)
    {
        CV_LOGW(kTag,
                "onRegisterStream denying registration of %s - far-end does not meet group restriction "
                "requirements (BL)",
                key.c_str());
        return ProtocolUtils::Results::onBlacklist;
    }
    if (whitelistPresent && !whitelisted)
    {
        CV_LOGW(kTag,
                "onRegisterStream denying registration of %s - far-end does not meet group restriction "
                "requirements (WL)",
                key.c_str());
        return ProtocolUtils::Results::notOnWhitelist;
    }
    return nullptr;
}
