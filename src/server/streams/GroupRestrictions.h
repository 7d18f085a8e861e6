#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/CertificateDescriptor.h"
#include "config/NetworkSettings.h"
#include "config/ServerListSettings.h"

namespace ConfigurationObjects
{
class CorvaneServer;
}

// PCRE2 search of pattern anywhere in content; an empty pattern, or one that
// does not compile, never matches. The pattern is compiled anew each call.
bool regexContentSearch(const std::string& content, const std::string& pattern);

// Whether pattern compiles; otherwise message names the compiler's error.
// An empty pattern is invalid and leaves message as it was.
bool isValidRegex(const std::string& pattern, std::string& message);

// The text of the far end's certificate that a restriction's elementsType
// names; false for field kinds that never match (and for a missing private
// attribute).
bool certificateFieldText(const ConfigurationObjects::CertificateDescriptor& certificate, int32_t elementsType,
                          std::string& text);

// The group restriction policy of registrations, peer subscriptions and
// static reflectors.
//
// Written by prepare on the thread that starts the server, before any
// registration exists; read-only afterwards, so any thread may read it.
class GroupRestrictions
{
  public:
    // Checks the configuration's lists and keeps what the checks need.
    // False, with the fatal line written and error set, when start must fail.
    bool prepare(const ConfigurationObjects::CorvaneServer& configuration, std::string& error);

    // key must already be upper case to match the list.
    bool isGroupAllowed(const std::string& key) const;

    // Null when the far end meets the extended restrictions of key; else the
    // refusal's result text ("OnBlacklist" or "NotOnWhitelist"). A far end
    // whose certificate is unknown (null) is taken as matching every
    // blacklist and no whitelist.
    const char* checkExtendedGroupRestrictions(const ConfigurationObjects::CertificateDescriptor* farEnd,
                                               const std::string& key) const;

    bool hasExtendedRestrictionFor(const std::string& key) const;

    // The keys of the plain list, as peers are told of them.
    const std::set<std::string>& restrictionKeys() const { return _groupRestrictionKeys; }

  private:
    const ConfigurationObjects::CorvaneExtendedGroupRestriction* findExtended(const std::string& key) const;
    static bool anyElementMatches(const ConfigurationObjects::CertificateDescriptor* farEnd,
                                  const ConfigurationObjects::StringRestrictionList& restriction);

    int32_t _accessPolicy = 0;
    int32_t _listType = 0;
    std::set<std::string> _groupRestrictionKeys;
    std::vector<ConfigurationObjects::CorvaneExtendedGroupRestriction> _extended;
};
