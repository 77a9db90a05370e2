// Options, status codes and errors of the password-protected configuration transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"

namespace orva::protocol {

const Error& ErrWrongPassword();  // "wrong password"
const Error& ErrTimeout();        // "timeout error"

// Phases of a transfer: the first byte of each request.
inline constexpr uint8_t kConfigWriteStart = 1;
inline constexpr uint8_t kConfigWriteData = 2;
inline constexpr uint8_t kConfigWriteEnd = 3;
inline constexpr uint8_t kConfigReadStart = 4;
inline constexpr uint8_t kConfigReadData = 5;
inline constexpr uint8_t kConfigReadEnd = 6;

// Configuration status, the first byte of every reply.
inline constexpr uint8_t kConfigOk = 1;
inline constexpr uint8_t kConfigOkLater = 2;
inline constexpr uint8_t kConfigNotReady = 3;
inline constexpr uint8_t kConfigIdentError = 4;
inline constexpr uint8_t kConfigPasswordError = 5;
inline constexpr uint8_t kConfigSizeError = 6;
inline constexpr uint8_t kConfigCrcError = 7;
inline constexpr uint8_t kConfigDataError = 8;

// "Ok", "OkLater", "NotReady", ..., "ProgramError"; "unknown" for 0 and above 11.
std::string_view configStatusName(uint8_t status);

// Record bytes carried by one write Data request: 3 bytes of header and 57
// record bytes fill the 60 payload bytes of a packet.
inline constexpr size_t kConfigDataChunk = 57;
// Lengths and offsets are 16-bit.
inline constexpr size_t kMaxConfigRecord = 0xFFFF;
// A read gives up when this many Data replies in a row bring no record bytes.
inline constexpr int kMaxEmptyConfigReplies = 8;
// Length of a password hash.
inline constexpr size_t kPasswordHashSize = 10;

// How many bytes at the end of a request's data are a password hash: the
// unlock hash after the record id and length of a write Start, the lock hash of
// a write End, the unlock hash of a read Start. 0 for every other request.
size_t passwordTail(uint8_t cmd, std::span<const uint8_t> data);

struct ConfigOpts {
    std::vector<uint8_t> unlock_pw;  // sent with Start
    std::vector<uint8_t> lock_pw;    // sent with the write End
    std::chrono::nanoseconds timeout = std::chrono::seconds(1);  // how long a write waits for the End
    // How the write End waits between its attempts (tests put a clock of their own here).
    std::function<void(Duration)> sleep;
};

using ConfigOpt = std::function<void(ConfigOpts&)>;

ConfigOpt WithConfigOptPassword(std::vector<uint8_t> hash);
ConfigOpt WithConfigOptUnlockPassword(std::vector<uint8_t> hash);
ConfigOpt WithConfigOptLockPassword(std::vector<uint8_t> hash);
ConfigOpt WithConfigOptTimeout(std::chrono::nanoseconds timeout);
ConfigOpt WithConfigOptSleep(std::function<void(Duration)> sleep);

}  // namespace orva::protocol
