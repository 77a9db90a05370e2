// The sensor's side of the wire: framing, CRC-8/AUTOSAR and payload primitives.
#include "sim/wire.h"

#include <bit>

namespace orva::sim::wire {

// Each byte goes through high bit first, folding in 0x2F whenever a set bit is shifted out. No
// bytes give 0x00 (0xFF ^ 0xFF); the single byte 0xFF clears the register and gives 0xFF.
uint8_t crc8(std::span<const uint8_t> bytes) {
    uint8_t reg = 0xFF;
    for (uint8_t b : bytes) {
        reg ^= b;
        for (int i = 0; i < 8; ++i) reg = (reg & 0x80) ? static_cast<uint8_t>((reg << 1) ^ 0x2F) : static_cast<uint8_t>(reg << 1);
    }
    return reg ^ 0xFF;
}

Received decodeRequest(std::span<const uint8_t> report) {
    Received r;
    if (report.size() < 2) {
        r.fault = Fault::Truncated;
        return r;
    }
    r.req.addr = report[0];
    // A second byte of 0x69 splits into command 9, data flag set, sequence 1.
    r.req.cmd = report[1] & 0x1F;
    r.req.seq = report[1] >> 6;
    const bool hasData = (report[1] & 0x20) != 0;
    size_t sumAt = 2;  // where the checksum byte sits
    if (hasData) {
        if (report.size() < 3) {
            r.fault = Fault::Truncated;
            return r;
        }
        const size_t n = report[2];
        sumAt = 3 + n;
        // The length byte may claim more than arrived, so this comes before the copy and the
        // checksum read. In a 64-byte report n = 60 puts the checksum at index 63, the last byte;
        // n = 61 is truncated.
        if (sumAt >= report.size()) {
            r.fault = Fault::Truncated;
            return r;
        }
        r.req.data.assign(report.begin() + 3, report.begin() + static_cast<std::ptrdiff_t>(sumAt));
    } else if (report.size() < 3) {
        r.fault = Fault::Truncated;
        return r;
    }
    // The checksum's place follows from the length byte, not the report's end, so padding after it
    // is ignored. On a mismatch the data stays in r.req.
    if (crc8(report.first(sumAt)) != report[sumAt]) r.fault = Fault::Checksum;
    return r;
}

std::vector<uint8_t> encodeAnswer(uint8_t addr, uint8_t status, uint8_t seq, std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    out.reserve(4 + data.size());
    out.push_back(addr);
    out.push_back(static_cast<uint8_t>((status & kStatusMask) | (data.empty() ? 0 : 0x20) | ((seq & 0x03) << 6)));
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(crc8(out));
    return out;
}

Out& Out::u8(uint8_t v) {
    b_.push_back(v);
    return *this;
}

Out& Out::u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}

Out& Out::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Out& Out::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }

Out& Out::text(std::string_view s) {
    b_.push_back(static_cast<uint8_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
}

Out& Out::raw(std::span<const uint8_t> b) {
    b_.insert(b_.end(), b.begin(), b.end());
    return *this;
}

Out& Out::entry(uint8_t key, std::span<const uint8_t> data) {
    const size_t n = data.size();
    const auto k = static_cast<uint8_t>(key << 3);
    // Even sizes 2 to 12 become codes 1 to 6; sizes without a code, 0 included, take 7 and a
    // length byte. Key 5 with 6 bytes starts with 0x2B, with 3 bytes 0x2F 0x03.
    if (n == 1)
        u8(k);
    else if (n >= 2 && n <= 12 && n % 2 == 0)
        u8(static_cast<uint8_t>(k | n / 2));
    else
        u8(static_cast<uint8_t>(k | 7)).u8(static_cast<uint8_t>(n));
    return raw(data);
}

uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    // Widened before shifting: as an int, a byte of 0x80 or more shifted by 24 would reach the
    // sign bit.
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace orva::sim::wire
