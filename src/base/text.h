// Text forms of durations, byte lists, points in time and floats as the program prints them; integers as a command line gives them; how alike two words are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orva::text {

using SysTime = std::chrono::system_clock::time_point;

// Compact duration text: "0s", "500ms", "1.4s", "3m20s", "1h2m3s", "1.5µs", "-1s".
// Whole hours and minutes keep their lower units ("1h0m0s", "1m0s").
std::string formatDuration(std::chrono::nanoseconds d);

// Reads a duration such as "1s", "500ms", "1m30s", "1.5h", "-1s", "300us", "1µs".
// A sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), optionally signed; "0" alone needs no unit.
// Errors read like: time: invalid duration "x", time: missing unit in duration "1",
// time: unknown unit "d" in duration "1d".
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// Byte list as decimal numbers in brackets: "[1 2 3]", "[]".
std::string formatBytes(std::span<const uint8_t> b);

// RFC 3339 time in the local zone with the fraction trimmed of trailing zeros
// (and left out when zero): "2024-09-20T16:48:27.123+02:00". A zero local offset
// is written "Z", whatever the zone is called, as RFC 3339 itself allows.
std::string formatRfc3339(SysTime t);

// A point in time over the years 0 to 9999 that RFC 3339 texts can name, to the
// nanosecond, in UTC: seconds since 1970-01-01 00:00:00 UTC and the fraction.
// The default is the first instant of year 1, the "zero time" of records whose
// date was never set.
struct WideTime {
    static constexpr int64_t kYearOne = -62135596800;
    int64_t sec = kYearOne;
    int64_t nsec = 0;  // 0 to 999999999

    bool operator==(const WideTime&) const = default;
    // The same instant on the clock; the clock holds about 292 years either side
    // of 1970, so this may be out of its range.
    std::optional<SysTime> sysTime() const;
    static WideTime from(SysTime t);
};

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in UTC, the fraction trimmed as above.
std::string formatRfc3339Utc(const WideTime& t);

// Reads an RFC 3339 text as parseRfc3339 does, over the years 0 to 9999.
std::optional<WideTime> parseRfc3339Wide(std::string_view s);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Gives nothing for
// malformed text, out-of-range fields, or times the clock cannot hold
// (before 1678 or after 2261; the year-one "zero time" among them).
std::optional<SysTime> parseRfc3339(std::string_view s);

// Local date and time: "2024-09-20 16:48:27.123 +0200 CEST"; the fraction is
// trimmed of trailing zeros and left out when zero.
std::string formatLocalTime(SysTime t);

// Classic Unix date form in local time: "Fri Sep 20 16:48:27 CEST 2024",
// the day of the month padded with a space to two characters.
std::string formatUnixDate(SysTime t);

// Shortest text that reads back as the same float32: plain notation, or exponent
// form when abs < 1e-6 or abs >= 1e21 ("1e-7", "1.5e+21"); "-0" for negative zero.
// NaN and infinities, which JSON cannot hold, are written "NaN", "+Inf", "-Inf"
// (json::dump writes null for them).
std::string formatFloat32(float f);

// The same rules for float64.
std::string formatFloat64(double d);

// Appends the UTF-8 form of `c`; surrogates and values beyond U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, char32_t c);

// Decodes the UTF-8 sequence at s[i] into `cp`; returns its length, or 0 when it
// is not valid UTF-8 (bad lead byte, overlong form, surrogate, beyond U+10FFFF, cut off).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);

// UTF-8 text as the UTF-16 that the wide Windows calls take; bytes that are not
// UTF-8 become U+FFFD.
std::u16string toUtf16(std::string_view s);

// UTF-16 from the wide Windows calls (names, the command line, the
// environment) as UTF-8; a lone surrogate becomes U+FFFD.
std::string fromUtf16(std::u16string_view s);

// Text from outside (a sensor, the catalogue, a package, a scenario) as it may
// reach a terminal: control characters written as escapes that show what they
// were ("\x1b", "\x7f", "\n", "\t", "\r", C1 controls as "\u009b"), bytes that
// are not UTF-8 as "\xff"; everything else, "°C" and "µs" among it, as it is.
// With `keepLines`, line breaks and tabs stay as they are (for whole messages).
std::string terminalSafe(std::string_view s, bool keepLines = false);

// Integers as a command line gives them: decimal, or with a 0x, 0o, 0b or 0
// (octal) prefix; an optional sign for signed values only. Errors:
// "invalid syntax", "value out of range".
Result<int64_t> parseInt(std::string_view s);
Result<uint64_t> parseUint(std::string_view s);

// Similarity of two words from 0 (nothing alike) to 1 (equal), Jaro-Winkler.
double similarity(std::string_view a, std::string_view b);

}  // namespace orva::text
