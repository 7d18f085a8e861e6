#pragma once

#include <vector>

#include "discovery/DiscoveredRecords.h"

// Turns a Pelorin core device's configuration document into talk-group
// assets. No state: may run on any thread, as long as the caller does not
// share the output list during the call.
class PelorinParser
{
  public:
    // Appends one asset per readable element of "talkGroups" (in element
    // order), each carrying the document's "thingInfo" "id" as its node id,
    // and returns true, also when no element was readable. False for a null,
    // empty, invalid or too deeply nested text, a top-level value that is not
    // an object, or no talk-group elements ("no talk group elements found");
    // the list is then emptied, earlier contents included.
    static bool parse(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* text);
};
