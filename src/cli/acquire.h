// Reading sensors: the acquisition loops of the value command (also run per
// sensor by the values command).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "cli/output.h"
#include "device/orva_device.h"
#include "protocol/orvabus.h"

namespace orva::cli {

// The minimum interval for a sensor with conversion time c and pause p, when
// `interval` is shorter than c+p: c+p+50ms rounded to the nearest 100 ms.
std::optional<std::chrono::nanoseconds> adjustedInterval(std::chrono::nanoseconds interval,
                                                         std::chrono::nanoseconds c, std::chrono::nanoseconds p);

// Reads the device at `interval`, `count` times (negative: until cancelled).
Error acquireData(Command& c, device::OrvaDevice& dev, std::chrono::nanoseconds interval, int64_t count,
                  const std::string& format, bool quiet, ReadingTarget target = {});
// The same without identification, with the conversion time given by the user.
Error acquireDataRaw(Command& c, protocol::Orvabus& bus, std::chrono::nanoseconds ct,
                     std::chrono::nanoseconds interval, int64_t count, const std::string& format);
// Streams autonomous-mode samples as JSON documents.
Error acquireDataFast(Command& c, device::OrvaDevice& dev, std::chrono::nanoseconds period, int64_t count,
                      bool quiet, ReadingTarget target = {});

}  // namespace orva::cli
