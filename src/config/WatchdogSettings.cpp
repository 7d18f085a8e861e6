/*
 * Supplies the watchdog defaults and reads the watchdog section from JSON over them.
 */
#include "config/WatchdogSettings.h"

namespace ConfigurationObjects
{

namespace
{
// The constants serve both clear() and the reader; changing one changes new objects and absent
// keys together.
constexpr bool kDefaultEnabled = true;
constexpr int32_t kDefaultIntervalMs = 5000;
constexpr int32_t kDefaultHangDetectionMs = 2000;
constexpr bool kDefaultAbortOnHang = true;
constexpr int32_t kDefaultSlowExecutionThresholdMs = 100;
} // namespace

void WatchdogSettings::clear()
{
    enabled = kDefaultEnabled;
    intervalMs = kDefaultIntervalMs;
    hangDetectionMs = kDefaultHangDetectionMs;
    abortOnHang = kDefaultAbortOnHang;
    slowExecutionThresholdMs = kDefaultSlowExecutionThresholdMs;
}

void WatchdogSettings::prepareFullOutput()
{
    // Values set earlier are lost, so fill the object after this call.
    clear();
}

void from_json(const nlohmann::json& json, WatchdogSettings& settings)
{
    // Resets first, so {"intervalMs": 1000} gives 1000 with hangDetectionMs at 2000 and
    // slowExecutionThresholdMs at 100, whatever was held before.
    settings.clear();
    readOptionalBool("enabled", settings.enabled, json, kDefaultEnabled);
    readOptionalInt32("intervalMs", settings.intervalMs, json, kDefaultIntervalMs);
    readOptionalInt32("hangDetectionMs", settings.hangDetectionMs, json, kDefaultHangDetectionMs);
    readOptionalBool("abortOnHang", settings.abortOnHang, json, kDefaultAbortOnHang);
    readOptionalInt32("slowExecutionThresholdMs", settings.slowExecutionThresholdMs, json,
                      kDefaultSlowExecutionThresholdMs);
}

} // namespace ConfigurationObjects
