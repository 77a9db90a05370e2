// The values command's sensor list: entries of a serial number or a device
// path, each with an optional interval or fast-mode setting.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orva::cli {

// Per-sensor settings.
struct sConf {
    std::chrono::nanoseconds Every = std::chrono::seconds(1);
    bool Fast = false;
};

// One entry of the list as read: "IDENTIFIER[+SETTING[+ignored]]".
struct SensorEntry {
    std::string id;
    bool isSerial = false;      // the identifier reads as a 32-bit unsigned decimal number
    std::optional<sConf> conf;  // none: the setting was rejected
    std::string message;        // with a rejected setting, the line saying so (with its newline)
};

// Reads an entry. The setting is "f" or "F" for fast mode, a duration
// ("10s", "500ms", "1m30s") or a whole number of seconds; a setting that is
// none of these, or a negative interval, rejects the entry.
SensorEntry parseSensorEntry(std::string_view entry);

}  // namespace orva::cli
