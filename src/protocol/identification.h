// Identification records of a sensor: discover answer, description, capabilities and their JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orva::protocol {

using json::Json;

// A sub-command of Discover or Trigger: yields the request payload. Only the
// first provider given to an operation is used.
using SubCmdProvider = std::function<std::vector<uint8_t>()>;

// The bootloader sub-command of Discover: 0x01 and the four-letter confirmation
// word the bootloader expects (a build setting shared with the sensor firmware).
std::vector<uint8_t> WithDiscoverSubCmdBootloader();

// The confirmation word sent by WithDiscoverSubCmdBootloader.
std::string_view bootloaderConfirmWord();

struct Discover {
    uint8_t Version = 0;
    uint32_t Serial = 0;
    uint8_t Class = 0;  // 1 = bootloader, 2 = measuring application
};

struct DescriptionBootloader {
    uint16_t SwNumber = 0;
    uint16_t SwMinor = 0;
    uint16_t SwMajor = 0;
    std::string Desc;
};

struct DescriptionApplication {
    uint16_t SwNumber = 0;
    uint16_t SwMinor = 0;
    uint16_t SwMajor = 0;
    std::string Desc;
};

struct DescriptionOtp1 {
    uint32_t Serial = 0;
    uint16_t BootloaderSwNumber = 0;
    uint16_t ApplicationSwNumber = 0;
    uint16_t PrintNumber = 0;
    uint8_t HwConfig = 0;
};

// The optional blocks of a description, keyed "application", "bootloader",
// "otp1" and "uid96" (the JSON order, keys sorted as text); each present only
// when the device sent it.
struct DescriptionDict {
    std::optional<DescriptionApplication> application;
    std::optional<DescriptionBootloader> bootloader;
    std::optional<DescriptionOtp1> otp1;
    // The 96-bit unique id, most significant byte first.
    std::optional<std::array<uint8_t, 12>> uid96;

    bool empty() const { return !application && !bootloader && !otp1 && !uid96; }
};

struct Description {
    uint16_t SwMinor = 0;
    uint16_t SwMajor = 0;
    uint16_t PrintNumber = 0;
    uint16_t SwNumber = 0;
    uint8_t HwConfig = 0;
    uint16_t ProdData = 0;
    std::string SwDesc;
    DescriptionDict Dict;
};

// How a channel's values are shown; one byte on the wire (digits in bits 2-0,
// mode in bits 4-3).
struct DisplayAccuracy {
    uint8_t Digits = 0;  // 0..7
    uint8_t Mode = 0;    // 0..3: 1 fixed, 2 exponent, 0/3 significant digits
    std::string Fmt;     // printf-style format derived from the two

    uint8_t Pack() const;
    // Decodes the first byte; returns the bytes used (1).
    Result<size_t> Unpack(std::span<const uint8_t> b);
};

struct CapabilitiesClass2Channel {
    std::string Symbol;
    std::string Name;
    std::string Unit;
    protocol::DisplayAccuracy DisplayAccuracy;
};

struct CapabilitiesClass2 {
    uint8_t Version = 0;
    uint8_t Extension = 0;  // capabilities class extension number; 0 = none
    uint8_t NumberOfChannels = 0;
    uint16_t LeadTime = 0;
    uint16_t ConversionTime = 0;  // ms
    uint16_t PauseTime = 0;       // ms
    float IdleCurrent = 0;
    float CycleCurrentWarm = 0;
    float CycleCurrentCold = 0;
    std::string Name;
    std::map<uint8_t, CapabilitiesClass2Channel> Channels;
};

struct CapabilitiesClassExtension1 {
    uint8_t Version = 0;
    float SampleRate = 0;  // samples per second in autonomous mode
};

struct CapabilitiesClassExtension {
    uint8_t Class = 0;
    // Class 1 from the device: a CapabilitiesClassExtension1. Read back from
    // JSON the value keeps its generic form.
    std::variant<std::monostate, CapabilitiesClassExtension1, Json> Value;

    const CapabilitiesClassExtension1* GetExtension1() const { return std::get_if<CapabilitiesClassExtension1>(&Value); }
};

struct CapabilitiesClass {
    std::vector<uint8_t> Hash;  // 4 bytes, or empty
    uint8_t Class = 0;
    std::optional<CapabilitiesClass2> Value;
    std::optional<CapabilitiesClassExtension> ExtClass;  // filled in by the device object

    // The class-2 value, or null when the record holds none.
    const CapabilitiesClass2* GetCapabilitiesClass2() const { return Value ? &*Value : nullptr; }
    // Fills the record from its JSON form.
    Error UnmarshalJSON(std::string_view text);
};

// JSON forms, members in field order with the record's keys.
void to_json(Json& j, const Discover& v);
void to_json(Json& j, const DescriptionBootloader& v);
void to_json(Json& j, const DescriptionApplication& v);
void to_json(Json& j, const DescriptionOtp1& v);
void to_json(Json& j, const DescriptionDict& v);
void to_json(Json& j, const Description& v);
void to_json(Json& j, const DisplayAccuracy& v);
void to_json(Json& j, const CapabilitiesClass2Channel& v);
void to_json(Json& j, const CapabilitiesClass2& v);
void to_json(Json& j, const CapabilitiesClassExtension1& v);
void to_json(Json& j, const CapabilitiesClassExtension& v);
void to_json(Json& j, const CapabilitiesClass& v);

// Decodes a class-2 record from its JSON form (as read back from a capabilities document).
Result<CapabilitiesClass2> capabilitiesClass2FromJson(const Json& j);

}  // namespace orva::protocol
