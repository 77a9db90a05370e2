// Reading sensors: the acquisition loops of the value command (also run per
// sensor by the values command) and the output of readings.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "device/orva_device.h"
#include "protocol/orvabus.h"

namespace orva::cli {

using SysTime = std::chrono::system_clock::time_point;

// Rounds `t` to the nearest multiple of `d` counted from the first instant of
// year 1 (halfway rounds up); `d` of zero or less leaves `t` as it is.
SysTime roundTime(SysTime t, std::chrono::nanoseconds d);

// The time of a reading in the human layout: "Jan _2 15:04:05.000" in local
// time, with trailing zeros of the milliseconds and a bare point removed.
std::string stampText(SysTime t);

// Channel labels "%*d: %s (%s)" for `n` channels, width n/10+1.
std::vector<std::string> channelLabels(const device::OrvaDevice& dev, size_t n);

// The minimum interval for a sensor with conversion time c and pause p, when
// `interval` is shorter than c+p: c+p+50ms rounded to the nearest 100 ms.
std::optional<std::chrono::nanoseconds> adjustedInterval(std::chrono::nanoseconds interval,
                                                         std::chrono::nanoseconds c, std::chrono::nanoseconds p);

// One value of a reading in JSON.
struct jsonValue {
    uint8_t channel = 0;  // counted from 1
    std::string name, symbol, unit;
    std::optional<float> value;  // none: an average over no reading (written as null)
    std::string fmt;
};

// One reading in JSON.
struct jsonMeas {
    uint32_t serial = 0;
    std::optional<SysTime> time;
    std::optional<uint8_t> cnt;
    std::string flags;
    std::vector<jsonValue> values;
};

void to_json(json::Json& j, const jsonValue& v);
void to_json(json::Json& j, const jsonMeas& m);

// Reads the device at `interval`, `count` times (negative: until cancelled).
Error acquireData(Command& c, device::OrvaDevice& dev, std::chrono::nanoseconds interval, int64_t count,
                  const std::string& format, bool quiet);
// The same without identification, with the conversion time given by the user.
Error acquireDataRaw(Command& c, protocol::Orvabus& bus, std::chrono::nanoseconds ct,
                     std::chrono::nanoseconds interval, int64_t count, const std::string& format);
// Streams autonomous-mode samples as JSON documents.
Error acquireDataFast(Command& c, device::OrvaDevice& dev, std::chrono::nanoseconds period, int64_t count,
                      bool quiet);

}  // namespace orva::cli
