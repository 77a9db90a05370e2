// Request and response packets of the sensor bus: wire forms, CRC-8, status and command codes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::protocol {

// Moments stamped on packets by the link (wall clock, printed as local time).
using TimePoint = std::chrono::system_clock::time_point;

// ---- Checksum: CRC-8, polynomial 0x2F, init 0xFF, no reflection, final XOR 0xFF.

// The 256-entry table that follows from the polynomial.
extern const std::array<uint8_t, 256> kCrc8Table;
inline constexpr uint8_t kCrc8Init = 0xFF;
inline constexpr uint8_t kCrc8XorOut = 0xFF;
// Register value after running over an intact packet including its checksum byte.
inline constexpr uint8_t kCrc8Residue = 0x42;

// Runs the register over `data` (register = table[register ^ byte]); no final XOR.
uint8_t crc8Update(uint8_t reg, std::span<const uint8_t> data);
// The transmitted checksum of `data`: the register from 0xFF, then XOR 0xFF.
uint8_t crc8(std::span<const uint8_t> data);

// ---- Command codes.

inline constexpr uint8_t kCmdDiscover = 1;
inline constexpr uint8_t kCmdAssignAddress = 2;
inline constexpr uint8_t kCmdStatus = 3;
inline constexpr uint8_t kCmdDescription = 4;
inline constexpr uint8_t kCmdCapabilities = 5;
inline constexpr uint8_t kCmdVersion = 6;
inline constexpr uint8_t kCmdReset = 7;
inline constexpr uint8_t kCmdSettings = 8;
inline constexpr uint8_t kCmdReadCurrentData = 9;
inline constexpr uint8_t kCmdReadNewData = 10;
inline constexpr uint8_t kCmdReadLastData = 11;
inline constexpr uint8_t kCmdTrigger = 12;
inline constexpr uint8_t kCmdBootloader = 13;
inline constexpr uint8_t kCmdUserConfig = 17;
inline constexpr uint8_t kCmdCalibConfig = 18;
// Asks the sensor to send its last response again (readiness polling).
inline constexpr uint8_t kCmdLastRsp = 31;

// The command's name for packet texts; empty for codes outside the table.
std::string_view cmdName(uint8_t cmd);

// ---- Fixed error values of the bus, compared by identity.

const Error& ErrCommand();       // "command error"
const Error& ErrPackage();       // "package error"
const Error& ErrCRC();           // "CRC error"
const Error& ErrSequence();      // "sequence number error"
const Error& ErrDisconnected();  // "disconnected"
const Error& ErrResponseSize();  // "error in response size"

// ---- Response status.

inline constexpr uint8_t kStatusOk = 0;
inline constexpr uint8_t kStatusOkPor = 1;
inline constexpr uint8_t kStatusOkWe = 2;
inline constexpr uint8_t kStatusNotReady = 5;
inline constexpr uint8_t kStatusCmdError = 13;
inline constexpr uint8_t kStatusPkgError = 14;
inline constexpr uint8_t kStatusCrcError = 15;

// The status of a response. The record keeps five bits; every test and text
// looks only at the low four.
struct OrvaBusStatus {
    uint8_t value = 0;

    constexpr OrvaBusStatus() = default;
    constexpr OrvaBusStatus(uint8_t v) : value(v) {}  // NOLINT: a status is a number
    constexpr operator uint8_t() const { return value; }

    constexpr uint8_t code() const { return value & 0x0F; }
    // "Ok", "Ok (Por)", "Ok (We)", "Not ready", "Cmd error", "Pkg error", "CRC error" or "".
    std::string_view String() const;
    // ErrCommand / ErrPackage / ErrCRC for codes 13 / 14 / 15, otherwise no error.
    orva::Error Error() const;
    bool IsOk() const { return code() <= kStatusOkWe; }
    bool NotReady() const { return code() == kStatusNotReady; }
};

// ---- Packets.

// A request from host to sensor.
struct OrvaTxPkg {
    uint8_t Addr = 0;
    uint8_t Cmd = 0;
    std::vector<uint8_t> Data{};
    uint8_t Seq = 0;
    uint8_t crc = 0;
    TimePoint Ts{};
    // How many bytes at the end of Data are secret (password hashes): the text
    // form shows a marker in their place.
    uint8_t SecretTail = 0;

    // The wire bytes: address, command | 0x20 when data | seq << 6, length and
    // data when there is data, checksum. Stores the checksum in `crc`. The command
    // is not masked and the length is the low 8 bits: callers keep Cmd < 32 and
    // the payload within one report.
    std::vector<uint8_t> Pack();
    // "cmd: %d (%s), seq: %d, len: %d, data: %v, crc: %d" ("addr: %d, " first when Addr != 1).
    // Secret bytes appear as "<n bytes hidden>" inside the data's brackets, and
    // the checksum, which is computed over them, as "<hidden>".
    std::string String() const;
};

// A response from sensor to host.
struct OrvaRxPkg {
    uint8_t Addr = 0;
    OrvaBusStatus Status;
    std::vector<uint8_t> Data{};
    uint8_t Seq = 0;
    uint8_t crc = 0;
    TimePoint Ts{};

    // The sensor's wire bytes: address, status | 0x20 when data | seq << 6, the
    // length byte (always present), data, checksum. Stores the checksum in `crc`.
    std::vector<uint8_t> Pack();
    // "status: %d (%s), seq: %d, len: %d, data: %v, crc: %d" ("addr: %d, " first when Addr != 1).
    std::string String() const;
    bool IsOk() const { return Status.IsOk(); }
    bool NotReady() const { return Status.NotReady(); }
    orva::Error Error() const { return Status.Error(); }
};

// A decoded response: the record, the error, or both (a checksum failure keeps the record).
struct RxResult {
    std::optional<OrvaRxPkg> Pkg;
    Error Err;
};

// A decoded request as a sensor sees it.
struct TxResult {
    std::optional<OrvaTxPkg> Pkg;
    Error Err;
};

// Decodes a response from the bytes of one input report (padding after the
// checksum is ignored). Too short: no record and ErrPackage. Checksum test failed:
// the record and ErrCRC.
RxResult RxPkgFromData(std::span<const uint8_t> data);

// Decodes a request from the bytes of one output report (without the report
// number), as the sensor does: the length byte is present only with the data
// flag. Too short: no record and ErrPackage; checksum failed: the record and ErrCRC.
TxResult TxPkgFromData(std::span<const uint8_t> data);

// Bytes as decimal numbers separated by spaces inside square brackets: "[1 2 3]".
std::string bytesText(std::span<const uint8_t> data);

}  // namespace orva::protocol
