// Record layouts, CRC-16 and password hash of the simulated firmware's configuration store.
#include "sim/config_record.h"

#include <blake2.h>

#include <cstring>

#include <fmt/format.h>

#include "sim/wire.h"

namespace orva::sim::config {

// Builds the byte records of the simulated configuration store and the password hash, and converts
// bytes to and from hexadecimal text. Both record builders take the same Content, write their own
// header, hand the channels to one shared routine, add their own factor and trailing fields, and
// finish by appending the CRC. The CRC covers everything before it, so it has to be written last.
// Nothing here keeps state between calls.
uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t reg = 0;
    for (uint8_t b : bytes) {
        reg = static_cast<uint16_t>(reg ^ b);
        for (int bit = 0; bit < 8; ++bit) {
            // The low bit is read before the shift drops it, and decides whether the polynomial is
            // applied. The single byte 0x01 ends as 0xC0C1.
            const bool low = reg & 1u;
            reg = static_cast<uint16_t>(reg >> 1);
            if (low) reg = static_cast<uint16_t>(reg ^ 0xA001u);
        }
    }
    return reg;
}

std::vector<uint8_t> passwordHash(std::string_view password, uint32_t serial) {
    // The 32-byte parameter block: digest length, key length, fanout, depth,
    // leaf length, node offset, node depth, inner length, salt, personalisation.
    blake2s_param p;
    // Clears the fields not set below, so the hash is unkeyed and the personalisation is zero.
    std::memset(&p, 0, sizeof p);
    // BLAKE2s mixes the digest length into its start state, so this hash is not the first 10 bytes
    // of a 32-byte one.
    p.digest_length = kHashSize;
    p.fanout = 1;
    p.depth = 1;
    // Salted with the serial number as the host knows it: bit 31 is a flag of
    // the discover answer, not part of the number.
    serial &= 0x7FFFFFFFu;
    // Written byte by byte so the salt does not depend on the machine's byte order: 0x80000001
    // loses its flag and gives 01 00 00 00, then four zeros.
    const uint8_t salt[8] = {static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8),
                             static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 24), 0, 0, 0, 0};
    std::memcpy(p.salt, salt, sizeof salt);
    blake2s_state st;
    blake2s_init_param(&st, &p);
    blake2s_update(&st, reinterpret_cast<const uint8_t*>(password.data()), password.size());
    std::vector<uint8_t> h(kHashSize);
    blake2s_final(&st, h.data(), h.size());
    return h;
}

namespace {

// Returns a view into s, so s must outlive its use.
std::string_view cut(const std::string& s) { return std::string_view(s).substr(0, 255); }

// Both layouts share the channel lists: headers, symbols, names, units and
// display accuracies, each in ascending channel order.
void channelLists(wire::Out& o, const Content& c) {
    o.u8(static_cast<uint8_t>(c.channels.size()));
    // The low seven bits hold the channel number and bit 7 the active flag: active channel 5 gives
    // 0x85, inactive 0x05.
    for (const auto& [nb, ch] : c.channels) o.u8(static_cast<uint8_t>((nb & 0x7F) | (ch.active ? 0x80 : 0)));
    for (const auto& [nb, ch] : c.channels) o.text(cut(ch.symbol));
    for (const auto& [nb, ch] : c.channels) o.text(cut(ch.name));
    for (const auto& [nb, ch] : c.channels) o.text(cut(ch.unit));
    // Digits take bits 0 to 2 and the mode bits 3 and 4: mode 1 with 3 digits gives 11. Higher
    // bits of either are masked off so they cannot spill into the other.
    for (const auto& [nb, ch] : c.channels) o.u8(static_cast<uint8_t>((ch.mode & 3) << 3 | (ch.digits & 7)));
}

std::vector<uint8_t> seal(wire::Out& o) {
    const uint16_t crc = crc16(o.bytes());
    o.u16(crc);
    // The writer is given up here, so callers must not use it after sealing.
    return std::move(o).bytes();
}

}  // namespace

std::vector<uint8_t> userRecord(const Content& c) {
    wire::Out o;
    o.u16(kUserId).u32(c.changeDate).u32(0).text(cut(c.name)).text("").text(cut(c.person));
    channelLists(o, c);
    // Only the first two of the four factors are written here; the calibration record writes all
    // four.
    for (const auto& [nb, ch] : c.channels) o.f32(ch.factors[0]).f32(ch.factors[1]);
    o.text(cut(c.description));
    return seal(o);
}

std::vector<uint8_t> calibrationRecord(const Content& c) {
    wire::Out o;
    o.u16(kCalibrationId).u32(c.changeDate).u32(0).text(cut(c.name)).text(cut(c.person)).u32(c.validity);
    channelLists(o, c);
    for (const auto& [nb, ch] : c.channels)
        for (float f : ch.factors) o.f32(f);
    for (const auto& [nb, ch] : c.channels) o.f32(ch.rangeStart).f32(ch.rangeEnd);
    o.text(cut(c.description));
    // The length is stored in one byte, so the count is capped first and the same n limits the
    // bytes written.
    const size_t n = std::min<size_t>(c.sigValue.size(), 255);
    o.u8(c.sigType).u8(static_cast<uint8_t>(n)).raw(std::span(c.sigValue).first(n));
    return seal(o);
}

std::string hex(std::span<const uint8_t> b) {
    std::string s;
    s.reserve(2 * b.size());
    for (uint8_t x : b) s += fmt::format("{:02x}", x);
    return s;
}

Result<std::vector<uint8_t>> unhex(std::string_view s) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checked first, because the loop reads digits in pairs and s[i + 1] must exist. An empty text
    // passes and gives no bytes.
    if (s.size() % 2 != 0) return Error::make("an odd number of hexadecimal digits");
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return errorf("\"{}\" is not a hexadecimal digit", hi < 0 ? s[i] : s[i + 1]);
        // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace orva::sim::config
