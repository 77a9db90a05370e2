// UTF-16 names and the two-step name reads of the hub requests.
#include "topology/names.h"

#include <array>

#include "base/text.h"

namespace orva::topology {

namespace {

// Reads UTF-16 names through a caller-supplied I/O control function and returns them as UTF-8.
// Each name takes two requests with the same code and input: announcedLength gets the length from
// a small first answer, then nameFrom decodes a second answer whose buffer was sized from it. The
// offsets differ by request: a root hub answer has its length at byte 0 and name at 4, a port
// answer at 4 and 8. le32 does no bounds check, so callers test the size first.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The length a first request announces at `at`.
Result<uint32_t> announcedLength(const Result<std::vector<uint8_t>>& answer, size_t at) {
    if (!answer) return answer.error();
    if (answer->size() < at + 4) return errorf("short answer of {} bytes", answer->size());
    uint32_t len = le32(*answer, at);
    // The cap bounds the second buffer and keeps the small additions to the length from
    // overflowing 32 bits.
    if (len > kMaxNameLength) return errorf("name length {} out of range", len);
    return len;
}

// The name from `at` to the end of a second request's answer.
Result<std::string> nameFrom(const Result<std::vector<uint8_t>>& answer, size_t at) {
    if (!answer) return answer.error();
    // An answer of exactly `at` bytes passes and gives an empty name; a shorter one would make
    // subspan undefined.
    if (answer->size() < at) return errorf("short answer of {} bytes", answer->size());
    return BytesToString(std::span<const uint8_t>(*answer).subspan(at));
}

// The 10-byte request of a port: the port number, then six zero bytes.
std::array<uint8_t, 10> portRequest(uint32_t port) {
    return {uint8_t(port), uint8_t(port >> 8), uint8_t(port >> 16), uint8_t(port >> 24), 0, 0, 0, 0, 0, 0};
}

}  // namespace

std::string BytesToString(std::span<const uint8_t> b) {
    std::u16string units;
    // Writing the bound as i + 1 avoids the unsigned wrap that size() - 1 would have on empty
    // input.
    for (size_t i = 0; i + 1 < b.size(); i += 2) units += char16_t(b[i] | b[i + 1] << 8);
    size_t first = units.find_first_not_of(u'\0');
    if (first == std::u16string::npos) return {};
    size_t last = units.find_last_not_of(u'\0');
    std::string out;
    for (size_t i = first; i <= last; ++i) {
        char32_t c = units[i];
        // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // Testing i < last keeps the lookahead inside the trimmed text.
        if (c >= 0xD800 && c <= 0xDBFF && i < last && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
            ++i;
        }
        text::appendUtf8(out, c);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

Result<std::string> readRootHubName(const IoControl& ioctl) {
    auto len = announcedLength(ioctl(kIoctlGetRootHubName, {}, 6), 0);
    if (!len) return len.error();
    // An announced length of 20 asks for 24 bytes, the extra four being the length field before
    // the name.
    return nameFrom(ioctl(kIoctlGetRootHubName, {}, *len + 4), 4);
}

Result<std::string> readDriverKeyName(const IoControl& ioctl, uint32_t port) {
    auto in = portRequest(port);
    auto len = announcedLength(ioctl(kIoctlGetNodeConnectionDriverkeyName, in, in.size()), 4);
    if (!len) return len.error();
    return nameFrom(ioctl(kIoctlGetNodeConnectionDriverkeyName, in, *len + 10), 8);
}

Result<std::string> readHubName(const IoControl& ioctl, uint32_t port) {
    auto in = portRequest(port);
    auto len = announcedLength(ioctl(kIoctlGetNodeConnectionName, in, 10), 4);
    if (!len) return len.error();
    // Fewer than two bytes can't hold one UTF-16 unit. From there the buffer adds the eight bytes
    // ahead of the name: length 30 asks for 38.
    if (*len < 2) return errorf("name length {} out of range", *len);
    return nameFrom(ioctl(kIoctlGetNodeConnectionName, in, *len > 2 ? *len + 8 : 10), 8);
}

const Error& ErrUnexpectedPropertyType() {
    static const Error e = Error::make("unexpected proterty type returned");
    return e;
}

Result<std::string> stringProperty(uint32_t type, std::span<const uint8_t> value) {
    // The type is tested before decoding, so bytes of another type are never read as text.
    if (type != kPropertyTypeString) return ErrUnexpectedPropertyType();
    return BytesToString(value);
}

}  // namespace orva::topology
