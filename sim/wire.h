// The sensor's side of the wire: request decoding, answer framing, the CRC-8 and
// the little-endian payload primitives, as the firmware implements them.
//
// Written from the protocol's description and nothing else, so that the host's
// packet code and this model can disagree: a slip in the polynomial, the data
// flag, the sequence field or the length rules on one side shows up as a failed
// exchange instead of passing both ends.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orva::sim::wire {

// ---- Command codes the firmware knows.
inline constexpr uint8_t kCmdDiscover = 1;
inline constexpr uint8_t kCmdStatus = 3;
inline constexpr uint8_t kCmdDescription = 4;
inline constexpr uint8_t kCmdCapabilities = 5;
inline constexpr uint8_t kCmdReset = 7;
inline constexpr uint8_t kCmdReadCurrentData = 9;
inline constexpr uint8_t kCmdReadNewData = 10;
inline constexpr uint8_t kCmdTrigger = 12;
inline constexpr uint8_t kCmdUserConfig = 17;
inline constexpr uint8_t kCmdBootloader = 13;  // the bootloader's own requests
inline constexpr uint8_t kCmdCalibConfig = 18;
inline constexpr uint8_t kCmdLastRsp = 31;  // send the last answer again

// ---- Answer statuses (bits 0 to 4 of the answer's second byte).
inline constexpr uint8_t kStatusOk = 0;
inline constexpr uint8_t kStatusOkPor = 1;  // success; also reports a power-on reset
inline constexpr uint8_t kStatusOkWe = 2;   // success with a warning
inline constexpr uint8_t kStatusNotReady = 5;
inline constexpr uint8_t kStatusCmdError = 13;
inline constexpr uint8_t kStatusPkgError = 14;
inline constexpr uint8_t kStatusCrcError = 15;
inline constexpr uint8_t kStatusMask = 0x1F;

// CRC-8/AUTOSAR: polynomial 0x2F, register from 0xFF, no reflection, result
// XOR 0xFF. Shifted out bit by bit (no table).
uint8_t crc8(std::span<const uint8_t> bytes);

// A request as the firmware takes it apart.
struct Request {
    uint8_t addr = 0;
    uint8_t cmd = 0;  // bits 0 to 4 of the second byte
    uint8_t seq = 0;  // bits 6 and 7 of the second byte
    std::vector<uint8_t> data;
};

enum class Fault {
    None,
    Truncated,  // the length byte points past the report
    Checksum,   // the checksum byte does not match
};

struct Received {
    Request req;  // address, command and sequence are filled in whenever two bytes came
    Fault fault = Fault::None;
};

// Takes one output report apart (report number removed, zero padded). Layout:
// address; command | 0x20 when data follows | sequence << 6; with the data flag a
// length byte n and n data bytes; then the checksum over all bytes before it.
Received decodeRequest(std::span<const uint8_t> report);

// An answer before it is framed: its status and payload.
struct Answer {
    uint8_t status = 0;
    std::vector<uint8_t> data;
};

// Frames an answer: address; status | 0x20 when there is data | sequence << 6;
// the length byte (always present); the data; the checksum over all bytes before it.
std::vector<uint8_t> encodeAnswer(uint8_t addr, uint8_t status, uint8_t seq, std::span<const uint8_t> data);

// ---- Payload primitives: little-endian integers, binary32 floats, texts with
// one length byte, compact-dictionary entries.
class Out {
public:
    Out& u8(uint8_t v);
    Out& u16(uint16_t v);
    Out& u32(uint32_t v);
    Out& f32(float v);
    // One length byte and the text's bytes; the caller keeps texts within 255 bytes.
    Out& text(std::string_view s);
    Out& raw(std::span<const uint8_t> b);
    // A compact-dictionary entry: key byte (key << 3 | size code), a length byte
    // with size code 7, then the data. The smallest size code that fits is used.
    Out& entry(uint8_t key, std::span<const uint8_t> data);

    size_t size() const { return b_.size(); }
    const std::vector<uint8_t>& bytes() const& { return b_; }
    std::vector<uint8_t> bytes() && { return std::move(b_); }

private:
    std::vector<uint8_t> b_;
};

// Little-endian values at a position; the caller has checked the length.
uint16_t le16(std::span<const uint8_t> b, size_t at);
uint32_t le32(std::span<const uint8_t> b, size_t at);

}  // namespace orva::sim::wire
