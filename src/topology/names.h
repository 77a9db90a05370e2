// Names as the other platform's hub requests return them: UTF-16 text, the
// two-step reads of variable-length names, and string-typed device properties.
// A source for that platform reads its names through these.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace orva::topology {

// UTF-16 little-endian to UTF-8 (a byte-order mark is an ordinary character,
// unpaired surrogates become U+FFFD, an odd last byte is ignored), with NUL
// characters trimmed from both ends.
std::string BytesToString(std::span<const uint8_t> b);

// One I/O control request on an open node: control code, input bytes and output
// buffer size; gives the output buffer as the driver filled it.
using IoControl =
    std::function<Result<std::vector<uint8_t>>(uint32_t code, std::span<const uint8_t> in, size_t outSize)>;

// Hub I/O control codes.
inline constexpr uint32_t kIoctlGetRootHubName = 0x220408;
inline constexpr uint32_t kIoctlGetNodeInformation = 0x220408;
inline constexpr uint32_t kIoctlGetNodeConnectionInformation = 0x22040C;
inline constexpr uint32_t kIoctlGetNodeConnectionName = 0x220414;
inline constexpr uint32_t kIoctlGetNodeConnectionDriverkeyName = 0x220420;

// The longest name length a driver may announce; longer ones are errors.
inline constexpr uint32_t kMaxNameLength = 64 * 1024;

// The root hub's name, read from a host controller.
Result<std::string> readRootHubName(const IoControl& ioctl);
// The driver key name of the device on port `port` of a hub.
Result<std::string> readDriverKeyName(const IoControl& ioctl, uint32_t port);
// The device name of the external hub on port `port` of a hub.
Result<std::string> readHubName(const IoControl& ioctl, uint32_t port);

// The property type of text.
inline constexpr uint32_t kPropertyTypeString = 18;

// "unexpected proterty type returned"
const Error& ErrUnexpectedPropertyType();

// A device property that must be text: its value decoded, or
// ErrUnexpectedPropertyType for any other type.
Result<std::string> stringProperty(uint32_t type, std::span<const uint8_t> value);

}  // namespace orva::topology
