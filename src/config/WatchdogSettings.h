#pragma once

#include <cstdint>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{

// Watchdog of a task executor: "watchdog" of the server and node configurations.
class WatchdogSettings : public ConfigurationObjectBase
{
  public:
    WatchdogSettings() { clear(); }

    void clear();
    // Restores the defaults; leaves the full-output flag alone.
    void prepareFullOutput() override;

    bool enabled;
    int32_t intervalMs;
    int32_t hangDetectionMs;
    bool abortOnHang;
    int32_t slowExecutionThresholdMs;
};

// Resets to the defaults, then reads the keys of `json`.
void from_json(const nlohmann::json& json, WatchdogSettings& settings);

} // namespace ConfigurationObjects
