#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "config/PeeringConfiguration.h"

// The last peering text this server accepted, and the generation that
// orders accepted documents: a document is applied only when no later one
// has been applied before it.
//
// Any thread: the watcher and signal threads load, "cvMainQ" reads the text
// for its hellos. _mutex guards both members.
class PeeringText
{
  public:
    // True when text is new and valid: out then holds it (disabled peers
    // left out) and generation the number it was accepted under.
    bool load(const std::string& text, ConfigurationObjects::PeeringConfiguration& out, uint64_t& generation);
    std::string lastAccepted() const;
    // Forgets the last text (a restarted server applies its file again);
    // generations keep rising.
    void forget();

  private:
    mutable std::mutex _mutex;
    std::string _lastAccepted;
    uint64_t _generation = 0;
};
