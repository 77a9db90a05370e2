// The configuration records kept in a sensor: the user configuration (id 2) and the
// calibration configuration (id 101) with its signature; binary and JSON forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "protocol/codec.h"
#include "protocol/identification.h"

namespace orva::protocol {

// "crc error in configuration": the CRC over a whole record is not 0.
const Error& ErrConfigCRC();

// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), initial value 0, no final XOR.
uint16_t crc16Arc(std::span<const uint8_t> data);

// Dates of the records: seconds since 2000-01-01 00:00:00 UTC in 32 bits.
using ConfigTime = text::WideTime;
inline constexpr int64_t kConfigEpoch = 946684800;  // 2000-01-01T00:00:00Z in Unix seconds
// The stored form: the difference to the epoch in nanoseconds, saturated at the
// limits of 64 bits, truncated to whole seconds; its low 32 bits.
uint32_t packConfigDate(const ConfigTime& t);
// The epoch plus the unsigned count of seconds.
ConfigTime unpackConfigDate(uint32_t secs);

inline constexpr uint16_t kUserConfigId = 2;
inline constexpr uint16_t kCalibrationConfigId = 101;
// A channel header byte keeps seven bits of channel number.
inline constexpr uint8_t kMaxConfigChannel = 127;

// ---- User configuration

struct UserConfig2ConversionFactors {
    float A0 = 0;  // offset
    float A1 = 0;  // factor
};

struct UserConfig2ChannelConfig {
    bool Active = false;
    std::string Symbol;
    std::string Name;
    std::string Unit;
    protocol::DisplayAccuracy DisplayAccuracy;
    UserConfig2ConversionFactors ConversionFactors;
};

struct UserConfig2 {
    ConfigTime ChangeDate;
    std::string Name;
    std::string User;
    // Absent (none) is written as JSON null; an unpacked record always has a table.
    std::optional<std::map<uint8_t, UserConfig2ChannelConfig>> ChannelConfig;
    std::string Description;

    Result<std::vector<uint8_t>> Pack() const;
    // The bytes consumed (on failure the position reached) and the error.
    IoResult Unpack(std::span<const uint8_t> body);
};

struct UserConfig {
    uint16_t Id = 0;
    std::optional<UserConfig2> Config;
    uint16_t Checksum = 0;  // as found by the last Unpack; never used for packing

    Result<std::vector<uint8_t>> Pack() const;
    // Fills the envelope only when the whole record was read; returns its length.
    Result<size_t> Unpack(std::span<const uint8_t> record);
    Error UnmarshalJSON(std::string_view text);
    Error fromJson(const json::Json& j);
};

// ---- Calibration configuration

struct CalibrationConfig1ConversionFactors {
    float A0 = 0;  // constant term
    float A1 = 0;
    float A2 = 0;
    float A3 = 0;
};

struct CalibrationConfig1CalibrationRange {
    float Start = 0;
    float End = 0;
};

struct CalibrationConfig1ChannelConfig {
    bool Active = false;
    std::string Symbol;
    std::string Name;
    std::string Unit;
    protocol::DisplayAccuracy DisplayAccuracy;
    CalibrationConfig1ConversionFactors ConversionFactors;
    CalibrationConfig1CalibrationRange CalibrationRange;
};

// Signature types.
inline constexpr uint8_t kSignatureTypeEd25519 = 1;

struct CalibrationConfig1Signature {
    uint8_t Type = 0;
    std::vector<uint8_t> Value;  // JSON null when empty
    // The bytes the signature covers: 65 00 and the body up to the end of the
    // description, as last packed or as received. Set by every Pack and Unpack.
    std::vector<uint8_t> SignedBytes;
};

// Makes a signature over the signed bytes: its type and value.
using CalibrationSigner = std::function<Result<std::pair<uint8_t, std::vector<uint8_t>>>(std::span<const uint8_t>)>;
// Checks a signature (type, value) over the signed bytes.
using CalibrationVerifier =
    std::function<bool(uint8_t, std::span<const uint8_t>, std::span<const uint8_t>)>;

struct CalibrationConfig1 {
    ConfigTime ChangeDate;
    std::string Name;
    std::string Calibrator;
    ConfigTime Validity;
    std::optional<std::map<uint8_t, CalibrationConfig1ChannelConfig>> ChannelConfig;
    std::string Description;
    CalibrationConfig1Signature Signature;

    // Sets the signed bytes.
    Result<std::vector<uint8_t>> Pack();
    IoResult Unpack(std::span<const uint8_t> body);
    // Packs the signed part (for the signed bytes) and stores what the signer
    // returns; the signature it replaces plays no part.
    Error Sign(const CalibrationSigner& signer);
    // The verifier's answer over the signed bytes of the last Pack or Unpack.
    bool Verify(const CalibrationVerifier& verifier) const;
};

struct CalibrationConfig {
    uint16_t Id = 0;
    std::optional<CalibrationConfig1> Config;
    uint16_t Checksum = 0;

    Result<std::vector<uint8_t>> Pack();
    Result<size_t> Unpack(std::span<const uint8_t> record);
    Error UnmarshalJSON(std::string_view text);
    Error fromJson(const json::Json& j);
};

// ---- Ed25519 signatures of calibration records

// Seed followed by the public key.
using Ed25519PrivateKey = std::array<uint8_t, 64>;
using Ed25519PublicKey = std::array<uint8_t, 32>;

// Signs the sensor's serial number (4 bytes, little-endian) followed by the
// signed bytes with pure Ed25519; type 1.
CalibrationSigner CalibrationConfig1SignaturSignType1Helper(const Ed25519PrivateKey& key, uint32_t serial);
// Checks a signature over the same message; the type is not looked at.
CalibrationVerifier CalibrationConfig1SignaturVerifyType1Helper(const Ed25519PublicKey& key, uint32_t serial);

// ---- JSON forms, members in field order.

void to_json(json::Json& j, const UserConfig2ChannelConfig& v);
void to_json(json::Json& j, const UserConfig2& v);
void to_json(json::Json& j, const UserConfig& v);
void to_json(json::Json& j, const CalibrationConfig1ChannelConfig& v);
void to_json(json::Json& j, const CalibrationConfig1Signature& v);
void to_json(json::Json& j, const CalibrationConfig1& v);
void to_json(json::Json& j, const CalibrationConfig& v);

}  // namespace orva::protocol
