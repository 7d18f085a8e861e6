#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "config/PeeringConfiguration.h"
#include "shared/ContentWatcher.h"

class PeeringText;

namespace ConfigurationObjects
{
class CorvaneServer;
}

// Where peering documents come from: a file watched for changes, or a
// command whose output is fetched every interval, and the configuration-check
// signal that asks for a look at once. Each accepted document is handed to
// apply with its generation; apply posts it to "cvMainQ".
//
// start and stop run on the starting thread; the callbacks on the watcher's
// thread ("contentWatcher") and the signal listener's, which read the flags
// stop writes: they are atomic. The peering text guards itself.
class PeeringWatcher
{
  public:
    using Apply = std::function<void(const ConfigurationObjects::PeeringConfiguration&, uint64_t generation)>;

    PeeringWatcher(const ConfigurationObjects::CorvaneServer& configuration, PeeringText& text, Apply apply)
        : _configuration(configuration), _text(text), _apply(std::move(apply))
    {
    }
    ~PeeringWatcher() { stop(); }
    PeeringWatcher(const PeeringWatcher&) = delete;
    PeeringWatcher& operator=(const PeeringWatcher&) = delete;

    // Nothing when neither a file nor a command is configured.
    void start();
    void stop();
    // The configuration-check signal: the file is read at once; in command
    // mode the watcher runs the command at once.
    void onCheckSignal();

    // Any thread.
    void processFileChange(const std::string& path);
    void processContentChange(const char* text, size_t length);

  private:
    const ConfigurationObjects::CorvaneServer& _configuration;
    PeeringText& _text;
    const Apply _apply;
    ContentWatcher _watcher;
    std::atomic<bool> _watching{false};
    std::atomic<bool> _commandMode{false};
    std::atomic<bool> _running{false};
};
