// Records of the sensor's status event buffer and the texts of its status codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/packet.h"

namespace orva::protocol {

struct OrvaDeviceSensorStatus {
    uint8_t value = 0;
    constexpr OrvaDeviceSensorStatus() = default;
    constexpr OrvaDeviceSensorStatus(uint8_t v) : value(v) {}  // NOLINT: a status is a number
    constexpr operator uint8_t() const { return value; }
    // "Unknown", "Init", "Warmup", "Ready", "Busy", "Closed", "Error",
    // "ErrorNotReady", "ErrorI2C", "ErrorUART", "ErrorSPI"; "???" otherwise.
    std::string_view String() const;
};

inline constexpr uint8_t kSensorStatusErrorI2C = 12;
inline constexpr uint8_t kSensorStatusErrorSPI = 14;

struct OrvaDeviceSystemStatus {
    uint8_t value = 0;
    constexpr OrvaDeviceSystemStatus() = default;
    constexpr OrvaDeviceSystemStatus(uint8_t v) : value(v) {}  // NOLINT: a status is a number
    constexpr operator uint8_t() const { return value; }
    // "Unknown", "PowerUp"; "???" otherwise.
    std::string_view String() const;
};

struct StatusEventSensorStatus {
    OrvaDeviceSensorStatus Status;
    uint16_t Err1 = 0;  // sent only with ErrorI2C and ErrorSPI
    uint32_t Err2 = 0;
    uint8_t Res = 0;
};

struct StatusEventSystemStatus {
    OrvaDeviceSystemStatus Status;
};

struct StatusEvent {
    TimePoint Time{};  // host time of the event, to the millisecond
    uint32_t Ts = 0;   // sensor clock, ticks of 1/32768 s
    std::optional<StatusEventSensorStatus> SensorStatus;  // exactly one of the two is set
    std::optional<StatusEventSystemStatus> SystemStatus;
};

// The sensor clock's ticks per second.
inline constexpr int64_t kSensorClockHz = 32768;

// Most events one read of the event buffer takes, far above what any sensor
// keeps: a sensor that reports more beyond it is faulty, and the read ends
// with ErrTooManyEvents instead of going on for ever.
inline constexpr size_t kMaxStatusEvents = 65536;
const Error& ErrTooManyEvents();

void to_json(json::Json& j, const StatusEventSensorStatus& v);
void to_json(json::Json& j, const StatusEventSystemStatus& v);
void to_json(json::Json& j, const StatusEvent& v);

}  // namespace orva::protocol
