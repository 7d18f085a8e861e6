/*
 * Feeds peering text from one configured source into PeeringText and hands what it accepts to
 * _apply. The watcher's callbacks and the check signal both end in processFileChange or
 * processContentChange, and load there drops text that has not changed. _running gates these
 * callers, while _signalLock makes stop wait for a signal check that is under way.
 */
#include "server/peers/PeeringWatcher.h"

#include <cerrno>

#include "config/CorvaneServer.h"
#include "server/peers/PeeringText.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

void PeeringWatcher::start()
{
    stop();
    const std::string& file = _configuration.peeringConfigurationFileName;
    const std::string& command = _configuration.peeringConfigurationFileCommand;
    // Equal means both are empty or both are set; either way there is no single source and nothing
    // starts.
    if (file.empty() == command.empty())
        return;
    // Set before the watcher starts, because its callbacks drop whatever arrives while this is
    // false.
    _running = true;
    _commandMode = !command.empty();
    if (_commandMode)
    {
        _watcher.start(
            "@" + command, _configuration.peeringConfigurationFileCheckSecs, this,
            [this](ContentWatcher*, ContentWatcher::NotificationType_t, void*, const uint8_t* data, uint64_t length)
            { processContentChange(reinterpret_cast<const char*>(data), static_cast<size_t>(length)); });
    }
    else
    {
        _watcher.start(
            file, _configuration.peeringConfigurationFileCheckSecs, this,
            [this, file](ContentWatcher*, ContentWatcher::NotificationType_t, void*, const uint8_t*, uint64_t)
            {
                if (_running)
                    processFileChange(file);
            });
    }
    _watching = true;
}

void PeeringWatcher::stop()
{
    {
        // onCheckSignal holds this lock through the file read and _apply, so _apply must not call
        // stop: the mutex is not recursive.
        std::lock_guard<std::mutex> guard(_signalLock);
        _running = false;
    }
    if (_watching)
    {
        _watcher.stop();
        _watching = false;
    }
}

void PeeringWatcher::onCheckSignal()
{
    CV_LOGD(kTag, "onCheckConfigurationSignalled");
    std::lock_guard<std::mutex> guard(_signalLock);
    if (!_watching || !_running)
        return;
    // With a command there is no file to read: the command runs instead.
    if (_commandMode)
        _watcher.wake();
    else
        processFileChange(_configuration.peeringConfigurationFileName);
}

void PeeringWatcher::processFileChange(const std::string& path)
{
    CV_LOGD(kTag, "processPeeringFileChange '%s'", path.c_str());
    // Cleared so that the err logged below is not left over from an earlier call; an empty file
    // takes that path too.
    errno = 0;
    const std::string text = Utils::readTextFile(path.c_str());
    if (text.empty())
    {
        CV_LOGF(kTag, "could not read peering configuration from '%s' err=%d", path.c_str(), errno);
        return;
    }
    ConfigurationObjects::PeeringConfiguration peering;
    uint64_t generation = 0;
    if (_text.load(text, peering, generation))
        _apply(peering, generation);
}

void PeeringWatcher::processContentChange(const char* text, size_t length)
{
    // The text carries an explicit length, so the length is tested before the first byte is read.
    if (!_running || length == 0 || text == nullptr || text[0] == '0')
        return;
    CV_LOGD(kTag, "processPeeringContentChange");
    ConfigurationObjects::PeeringConfiguration peering;
    uint64_t generation = 0;
    if (_text.load(std::string(text, length), peering, generation))
        _apply(peering, generation);
}
