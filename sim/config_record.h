// The firmware's configuration records as it stores them: the record layouts of the user
// (id 2) and the calibration configuration (id 101), their CRC-16, and the password hash
// the firmware compares with what the host sends.
//
// Written from the protocol's description, independent of the program's record code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::sim::config {

inline constexpr uint16_t kUserId = 2;
inline constexpr uint16_t kCalibrationId = 101;
// Seconds since 1970 of 2000-01-01T00:00:00Z, where record dates count from.
inline constexpr int64_t kEpoch = 946684800;
// The firmware keeps a record in a flash page of this size.
inline constexpr size_t kMaxRecord = 2048;
inline constexpr size_t kHashSize = 10;

// CRC-16/ARC: reflected polynomial 0x8005 (shifted right through 0xA001),
// register from 0, no final XOR. A record ends with its CRC low byte first, so
// the CRC over a whole intact record is 0.
uint16_t crc16(std::span<const uint8_t> bytes);

// The password hash: BLAKE2s with a 10-byte digest, fanout and depth 1, the
// serial number without bit 31 (little-endian) in the first four salt bytes.
std::vector<uint8_t> passwordHash(std::string_view password, uint32_t serial);

struct Channel {
    bool active = true;
    std::string symbol, name, unit;
    uint8_t digits = 0, mode = 0;
    std::array<float, 4> factors{0, 1, 0, 0};  // a0 and a1 only in a user record
    float rangeStart = 0, rangeEnd = 0;        // calibration only
};

// The content of either record; `person` is the user or the calibrator.
struct Content {
    uint32_t changeDate = 0;  // seconds since 2000
    std::string name, person;
    uint32_t validity = 0;  // calibration only
    std::map<uint8_t, Channel> channels;
    std::string description;
    uint8_t sigType = 0;  // calibration only
    std::vector<uint8_t> sigValue;
};

// The whole record: id, body, CRC. Texts beyond 255 bytes are cut.
std::vector<uint8_t> userRecord(const Content& c);
std::vector<uint8_t> calibrationRecord(const Content& c);

std::string hex(std::span<const uint8_t> b);
Result<std::vector<uint8_t>> unhex(std::string_view s);

}  // namespace orva::sim::config
