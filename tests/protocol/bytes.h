// Building expected byte sequences in protocol tests: little-endian fields, PStrings, floats.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace orva::protocol::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The length byte keeps the low eight bits of the size: 256 characters would give length 0
// followed by 256 bytes. Keep strings to 255 bytes for a well-formed result.
inline Bytes pstr(std::string_view s) {
    Bytes b;
    b.reserve(s.size() + 1);
    b.push_back(static_cast<uint8_t>(s.size()));
    for (char c : s) b.push_back(static_cast<uint8_t>(c));
    return b;
}
// Goes through the bit pattern, so 1.0f becomes 00 00 80 3F.
inline Bytes f32(float f) { return le32(std::bit_cast<uint32_t>(f)); }

}  // namespace orva::protocol::testing
