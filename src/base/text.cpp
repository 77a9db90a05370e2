// Text forms of durations, byte lists, points in time and floats as the program prints them; integers as a command line gives them; how alike two words are.
#include "base/text.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace orva::text {

namespace {

using std::chrono::nanoseconds;

// Unit sizes in nanoseconds. They are unsigned 64-bit so they can be multiplied and compared with
// magnitudes up to kMaxMag, which is one more than a signed 64-bit count holds.
constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;

// Writes the fraction of v / 10^prec in front of `w` (".25", nothing when zero),
// trailing zeros dropped; returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
    // Digits come off the low end of `v`, so each goes in front of those before it. `print` turns
    // on at the first non-zero digit, which drops trailing zeros but keeps inner ones: v = 1050
    // with prec = 3 skips the last 0, keeps "05", writes ".05" and returns 1.
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; i++) {
        auto digit = static_cast<char>('0' + v % 10);
        print = print || digit != '0';
        if (print) frac.insert(frac.begin(), digit);
        v /= 10;
    }
    // `out` already holds the unit at this point, so the fraction lands between the whole number,
    // added next by the caller, and that unit.
    if (print) out.insert(0, "." + frac);
    return v;
}

// Durations are built from right to left, so callers add the smallest unit first and each larger
// one in front of it.
void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// Quotes a text the way duration errors show it: printable ASCII as it is with
// '"' and '\' escaped, every other byte as \xhh.
std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values and `c >>
    // 4` stays a valid index into `hex`; a signed char would be negative there.
    for (unsigned char c : s) {
        if (c >= 0x80 || c < ' ') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Takes the whole text the user gave, sign included, not what is left of it when parsing stops.
Error invalidDuration(std::string_view orig) { return errorf("time: invalid duration {}", quote(orig)); }

// The magnitude of the most negative 64-bit count, 2^63. A positive duration must stay one below
// it, which parseDuration checks at its end, once the sign matters.
constexpr uint64_t kMaxMag = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Seconds since the epoch (rounded down) and the nanoseconds within that second.
struct SplitTime {
    int64_t sec;
    int64_t nsec;
};

// Keeps `nsec` in 0..999999999 for times before 1970 too, which trimmedFraction relies on.
// Division truncates towards zero, so -1 ns first gives sec 0 and nsec -1, and the correction
// turns that into sec -1 and nsec 999999999.
SplitTime split(SysTime t) {
    auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t sec = ns / 1'000'000'000;
    int64_t nsec = ns % 1'000'000'000;
    if (nsec < 0) {
        nsec += 1'000'000'000;
        sec -= 1;
    }
    return {sec, nsec};
}

// Calendar fields in local time with the parts that std::tm does not carry on every platform.
// `zone` may be empty; the formatters then print the offset in its place.
struct LocalTime {
    std::tm tm{};
    int64_t nsec = 0;
    long offset = 0;   // seconds east of UTC
    std::string zone;  // abbreviation such as "CEST"
};

#ifdef _WIN32
// The UTC calendar fields of a time in seconds since 1970, for any second.
std::tm utcCalendar(int64_t sec) {
    // Rounds the day down, so that the time of day is not negative: second -1 becomes day -1 with
    // 86399 seconds, 23:59:59 on 1969-12-31.
    int64_t days = sec / 86400, rest = sec % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    std::tm tm{};
    tm.tm_hour = static_cast<int>(rest / 3600);
    tm.tm_min = static_cast<int>(rest / 60 % 60);
    tm.tm_sec = static_cast<int>(rest % 60);
    // `days % 7` lies in -6..6, and adding 11 rather than 4 keeps the sum positive with the same
    // remainder. Day 0 gives 11 % 7 = 4, Thursday; day -1 gives 3, Wednesday.
    tm.tm_wday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    // The proleptic Gregorian date of a day count (the inverse of daysFromCivil below).
    const int64_t z = days + 719468;
    // `z` counts days from 0000-03-01, and an era is 400 years of 146097 days. Taking off 146096
    // before dividing a negative `z` rounds the era down, so `doe` stays in 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March here, which puts the leap day at the end of the year. For day
    // 0, `doy` is 306 and `mp` is 10, so January; `y` then gains one because January and February
    // belong to the next calendar year: 1970.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m - 1);
    tm.tm_mday = static_cast<int>(d);
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    static constexpr int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // tm_yday counts from 0, and the leap day shifts the dates from March on.
    tm.tm_yday = before[m - 1] + static_cast<int>(d) - 1 + (leap && m > 2 ? 1 : 0);
    return tm;
}
#endif

// The local view shared by the formatters that print local time. Where the C library cannot
// convert the time, the fields hold UTC with a zero offset and the zone "UTC", so that the printed
// text still names the right moment.
LocalTime toLocal(SysTime t) {
    auto [sec, nsec] = split(t);
    LocalTime lt;
    auto tt = static_cast<std::time_t>(sec);
    lt.nsec = nsec;
#ifdef _WIN32
    // Windows names its zones in words ("W. Europe Standard Time"), not in
    // abbreviations: the offset stands for the zone. The offset is what the
    // local time differs from UTC by at that moment.
    // Windows' calendar functions refuse times before 1970: those are shown in UTC.
    if (localtime_s(&lt.tm, &tt) != 0) {
        lt.tm = utcCalendar(sec);
        lt.zone = "UTC";
        return lt;
    }
    // Works on a copy because _mkgmtime may rewrite the fields it is given. Reading local fields
    // as if they were UTC yields the offset: 14:00 local at 12:00 UTC gives 7200.
    std::tm asUtc = lt.tm;
    lt.offset = static_cast<long>(_mkgmtime(&asUtc) - tt);
#else
    if (localtime_r(&tt, &lt.tm) == nullptr) {
        gmtime_r(&tt, &lt.tm);
        lt.tm.tm_gmtoff = 0;
        lt.tm.tm_zone = "UTC";
    }
    lt.offset = lt.tm.tm_gmtoff;
    // The abbreviation is copied because tm_zone points to text that the C library owns.
    lt.zone = lt.tm.tm_zone != nullptr ? lt.tm.tm_zone : "";
#endif
    return lt;
}

// ".123" for 123 ms, nothing for a whole second.
std::string trimmedFraction(int64_t nsec) {
    if (nsec == 0) return {};
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 5000000
    // becomes "005000000" and then ".005". Zero has returned already, so stripping stops at a
    // non-zero digit.
    std::string digits = fmt::format("{:09d}", nsec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return "." + digits;
}

std::string dateTime(const std::tm& tm, char sep) {
    return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Zone offset as sign, hours, separator, minutes ("+02:00", "-0530").
std::string offsetText(long offset, const char* sep) {
    // The sign is split off first, so that hours and minutes are both divided as positive numbers:
    // -19800 gives 330 minutes and, with ":", "-05:30". Seconds of an offset are dropped.
    char sign = offset < 0 ? '-' : '+';
    long mins = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{}{:02d}{}{:02d}", sign, mins / 60, sep, mins % 60);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years start in March for this count, so January and February belong to the year before, and
    // the leap day comes last and moves no other month.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // (153 * months + 2) / 5 gives the days before a month counted from March: 0 for March, 31 for
    // April, 61 for May. With 2000-03-01, `doy` and `doe` are 0 and the era is 5, so the result is
    // 730485 - 719468 = 11017.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// `month` must be 1 to 12, since it indexes the table. Century years are leap years only when
// divisible by 400: 2000 is one, 1900 is not.
int daysIn(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
    return days[month - 1];
}

// Reads a fixed-width unsigned decimal field and checks its range.
bool field(std::string_view s, int lo, int hi, int& out) {
    // `out` is written only on success. The callers pass two or four characters, so the sum cannot
    // overflow an int.
    int v = 0;
    for (char c : s) {
        if (!isDigit(c)) return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// `useExp` picks the scientific form; the two public wrappers decide it from the size of the
// value. It is a template because float and double have different shortest digits.
template <typename F>
std::string formatFloat(F v, bool useExp) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
    // The shortest digits come from the scientific form; plain notation is built
    // from them, since a plain to_chars writes large values with all their digits.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same value. Even
    // the longest double takes far fewer than 64 characters, so the result code is not looked at.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    if (useExp) {
        // Negative exponents are written without a leading zero: "1e-07" becomes "1e-7".
        if (s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
        return s;
    }
    // From here the text is taken apart into sign, digits without the point, and decimal exponent.
    // For "1.5e+03" that is no sign, "15" and 3.
    int exp = std::atoi(s.c_str() + e + 1);
    std::string out = s[0] == '-' ? "-" : "";
    std::string digits;
    for (size_t k = 0; k < e; k++)
        if (s[k] >= '0' && s[k] <= '9') digits += s[k];
    auto n = static_cast<int>(digits.size());
    // Three places for the point. It falls after the last digit, with zeros filled in: "15" with
    // exponent 3 gives "1500". It falls inside: "12345" with exponent 2 gives "123.45". It falls
    // before the first digit: "15" with exponent -3 gives "0.0015". Zero takes the first case and
    // prints "0", or "-0" with its sign.
    if (exp >= n - 1) {
        out += digits + std::string(static_cast<size_t>(exp - (n - 1)), '0');
    } else if (exp >= 0) {
        out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
    } else {
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
    return out;
}

}  // namespace

// Below one second a single unit with a fraction is used, as in "1.5ms". From one second up,
// hours, minutes and seconds are combined, and smaller units are printed even when zero: 5400
// seconds give "1h30m0s".
std::string formatDuration(nanoseconds d) {
    auto count = d.count();
    bool neg = count < 0;
    uint64_t u = static_cast<uint64_t>(count);
    // Negating after the cast to unsigned also works for the most negative count, whose magnitude
    // does not fit in the signed type.
    if (neg) u = 0 - u;
    std::string out;
    if (u < kSec) {
        int prec = 0;
        if (u == 0) return "0s";
        if (u < kUs) {
            out = "ns";
            prec = 0;
        } else if (u < kMs) {
            out = "µs";
            prec = 3;
        } else {
            out = "ms";
            prec = 6;
        }
        u = prependFraction(out, u, prec);
        prependInt(out, u);
    } else {
        // `u` is whole seconds after the fraction is taken off, then minutes, then hours. Each
        // step prints the remainder by 60 and divides, stopping once nothing is left. Hours are
        // not folded into days, so long durations show large hour counts.
        out = "s";
        u = prependFraction(out, u, 9);
        prependInt(out, u % 60);
        u /= 60;
        if (u > 0) {
            out.insert(0, "m");
            prependInt(out, u % 60);
            u /= 60;
            if (u > 0) {
                out.insert(0, "h");
                prependInt(out, u);
            }
        }
    }
    if (neg) out.insert(0, "-");
    return out;
}

// Reads an optional sign and then one or more pairs of number and unit, such as "-1h30m", adding
// them up as an unsigned magnitude. The sign covers the whole text and is applied at the end.
Result<nanoseconds> parseDuration(std::string_view orig) {
    std::string_view s = orig;
    uint64_t total = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit, with or without a sign.
    if (s == "0") return nanoseconds{0};
    if (s.empty()) return invalidDuration(orig);
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);
        // Whole part.
        uint64_t v = 0;
        size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); i++) {
            // Checked before multiplying: with `v` at most kMaxMag / 10, the new value cannot wrap
            // in 64 unsigned bits, so the comparison after it is reliable.
            if (v > kMaxMag / 10) return invalidDuration(orig);
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kMaxMag) return invalidDuration(orig);
        }
        // `pre` and `post` record whether digits stood before and after the point, so that "1.s"
        // and ".5s" pass while ".s" is refused.
        bool pre = i > 0;
        s.remove_prefix(i);
        // Fraction; digits beyond what 63 bits hold are ignored.
        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && isDigit(s[j]); j++) {
                // Further digits are still stepped over so that the unit is found behind them, but
                // `f` and `scale` stop growing together, which keeps f / scale the right fraction.
                if (overflow) continue;
                if (f > (kMaxMag - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
                if (y > kMaxMag) {
                    overflow = true;
                    continue;
                }
                f = y;
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        if (!pre && !post) return invalidDuration(orig);
        // Unit.
        size_t k = 0;
        while (k < s.size() && s[k] != '.' && !isDigit(s[k])) k++;
        // The unit runs up to the next digit or point, so in "1h30m" the first one is "h". A
        // number at the end of the text has none.
        if (k == 0) return errorf("time: missing unit in duration {}", quote(orig));
        std::string_view unitText = s.substr(0, k);
        s.remove_prefix(k);
        uint64_t unit = 0;
        // Microseconds may be written "us", or with either of two characters that look alike, the
        // micro sign and the Greek letter mu.
        if (unitText == "ns") unit = kNs;
        else if (unitText == "us" || unitText == "µs" || unitText == "μs") unit = kUs;
        else if (unitText == "ms") unit = kMs;
        else if (unitText == "s") unit = kSec;
        else if (unitText == "m") unit = kMin;
        else if (unitText == "h") unit = kHour;
        else return errorf("time: unknown unit {} in duration {}", quote(unitText), quote(orig));
        // Dividing the limit tests the product before it is formed, since the multiplication
        // itself could wrap.
        if (v > kMaxMag / unit) return invalidDuration(orig);
        v *= unit;
        if (f > 0) {
            // A float64 keeps fractions of hours exact to the nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            // `v` was at most kMaxMag and the fraction adds no more than about one unit, so the
            // sum has not wrapped when it is compared. For "1.5h", f = 5 and scale = 10 add 1.8e12
            // ns to the 3.6e12 of the whole hour.
            if (v > kMaxMag) return invalidDuration(orig);
        }
        total += v;
        if (total > kMaxMag) return invalidDuration(orig);
    }
    // A magnitude of exactly 2^63 is valid here and becomes the smallest 64-bit count; the
    // positive path below refuses it.
    if (neg) return nanoseconds{static_cast<int64_t>(0 - total)};
    if (total > kMaxMag - 1) return invalidDuration(orig);
    return nanoseconds{static_cast<int64_t>(total)};
}

// Bytes are printed as decimal numbers, not characters: 1, 2 and 255 give "[1 2 255]", and no
// bytes give "[]".
std::string formatBytes(std::span<const uint8_t> b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); i++) {
        if (i > 0) out += ' ';
        out += std::to_string(b[i]);
    }
    out += ']';
    return out;
}

// A zero offset is written as "Z" whatever the local zone is called, so a zone that is level with
// UTC looks like UTC.
std::string formatRfc3339(SysTime t) {
    LocalTime lt = toLocal(t);
    std::string out = dateTime(lt.tm, 'T') + trimmedFraction(lt.nsec);
    out += lt.offset == 0 ? std::string("Z") : offsetText(lt.offset, ":");
    return out;
}

std::optional<WideTime> parseRfc3339Wide(std::string_view s) {
    // The date and time take exactly 19 characters. Checking this first makes the fixed positions
    // below valid to read.
    if (s.size() < 19) return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, sec = 0;
    // The order matters: the month is checked before daysIn uses it as a table index, and the year
    // is read before it decides about 29 February. A leap second written as 60 is refused.
    if (!field(s.substr(0, 4), 0, 9999, year) || !field(s.substr(5, 2), 1, 12, month) ||
        !field(s.substr(8, 2), 1, daysIn(month == 0 ? 1 : month, year), day) || !field(s.substr(11, 2), 0, 23, hour) ||
        !field(s.substr(14, 2), 0, 59, minute) || !field(s.substr(17, 2), 0, 59, sec))
        return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    s.remove_prefix(19);
    int64_t nsec = 0;
    // A point with no digit behind it is left in place and then fails as a zone.
    if (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
        size_t n = 1;
        // `scale` is the weight of the next digit in nanoseconds: ".25" adds 200000000 and
        // 50000000. After nine digits it is 0, so later digits add nothing.
        int64_t scale = 100'000'000;
        for (; n < s.size() && isDigit(s[n]); n++) {
            nsec += (s[n] - '0') * scale;  // digits past the nanosecond are dropped
            scale /= 10;
        }
        s.remove_prefix(n);
    }
    int64_t offset = 0;
    if (s != "Z") {
        int oh = 0, om = 0;
        // The exact length also refuses text after the offset.
        if (s.size() != 6 || !(s[0] == '+' || s[0] == '-') || s[3] != ':' || !field(s.substr(1, 2), 0, 23, oh) ||
            !field(s.substr(4, 2), 0, 59, om))
            return std::nullopt;
        offset = (oh * 60 + om) * 60 * (s[0] == '-' ? -1 : 1);
    }
    // The offset is taken off to reach UTC: 12:00:00+02:00 is stored as 10:00:00.
    return WideTime{daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + sec - offset, nsec};
}

// Empty both for malformed text and for a well-formed date outside the clock's range;
// parseRfc3339Wide tells the two apart.
std::optional<SysTime> parseRfc3339(std::string_view s) {
    auto t = parseRfc3339Wide(s);
    if (!t) return std::nullopt;
    return t->sysTime();
}

std::optional<SysTime> WideTime::sysTime() const {
    // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr int64_t maxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    // The limit lies one second inside the real range, so that neither the multiplication nor
    // adding the nanoseconds below can overflow.
    if (sec > maxSec || sec < -maxSec) return std::nullopt;
    return SysTime{std::chrono::duration_cast<SysTime::duration>(nanoseconds{sec * 1'000'000'000 + nsec})};
}

WideTime WideTime::from(SysTime t) {
    auto [sec, nsec] = split(t);
    return WideTime{sec, nsec};
}

std::string formatRfc3339Utc(const WideTime& t) {
    // Rounds the day down for times before 1970, so `rest` stays in 0..86399: second -1 gives day
    // -1 and 23:59:59, while -86400 gives day -1 and midnight.
    int64_t days = t.sec >= 0 ? t.sec / 86400 : (t.sec - 86399) / 86400;
    int64_t rest = t.sec - days * 86400;
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                       rest / 60 % 60, rest % 60, trimmedFraction(t.nsec));
}

std::string formatLocalTime(SysTime t) {
    LocalTime lt = toLocal(t);
    std::string out = dateTime(lt.tm, ' ') + trimmedFraction(lt.nsec) + " " + offsetText(lt.offset, "");
    // Without an abbreviation the offset appears twice, so the text has the same number of parts
    // on every platform.
    out += " " + (lt.zone.empty() ? offsetText(lt.offset, "") : lt.zone);
    return out;
}

std::string formatUnixDate(SysTime t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalTime lt = toLocal(t);
    const std::tm& tm = lt.tm;
    // The day is padded with a space, not a zero, as in "Wed May  1 14:00:00 CEST 2024".
    return fmt::format("{} {} {:>2} {:02d}:{:02d}:{:02d} {} {}", days[tm.tm_wday % 7], months[tm.tm_mon % 12], tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, lt.zone.empty() ? offsetText(lt.offset, "") : lt.zone,
                       tm.tm_year + 1900);
}

std::string formatFloat32(float f) {
    float a = std::fabs(f);
    // Zero is excluded because it is below the lower bound but should print as "0". NaN fails both
    // comparisons and is dealt with in formatFloat. The float is not widened: as a double, 0.1f
    // would print its extra digits.
    return formatFloat(f, a != 0 && (a < 1e-6f || a >= 1e21f));
}

std::string formatFloat64(double d) {
    double a = std::fabs(d);
    return formatFloat(d, a != 0 && (a < 1e-6 || a >= 1e21));
}

void appendUtf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no valid UTF-8 form, so U+FFFD is written instead
    // and the output stays well formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // The lead byte tells the length and holds the top bits; each following byte holds six
        // more. U+00E9 becomes C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes the character at `i`, which must be inside `s`. Returns its length in bytes, or 0 when
// the bytes are not valid UTF-8; the caller then decides how far to move on, and `cp` is not to be
// used.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    // The bounds test comes before the read, so a sequence cut off at the end of the text counts
    // as malformed.
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    uint8_t c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Lead bytes C0 and C1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // Refuses overlong forms such as E0 80 80, and surrogates, which UTF-8 does not allow.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

std::u16string toUtf16(std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        char32_t c = 0;
        size_t n = decodeUtf8(s, i, c);
        // One malformed byte becomes one U+FFFD and reading resumes at the next byte. Moving on by
        // at least one is what makes the loop end.
        if (n == 0) {
            c = 0xFFFD;
            n = 1;
        }
        i += n;
        if (c >= 0x10000) {
            // The 20 bits left after the subtraction are split into two halves of ten. U+1F600
            // leaves 0xF600, giving D83D and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Two units are joined only when a high surrogate is directly followed by a low one; the
        // second is then skipped.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(out, c);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

// Makes text printable without letting control characters act on the terminal: they are written as
// visible escapes, while other valid UTF-8 passes unchanged. `keepLines` lets newline and tab
// through for text of several lines.
std::string terminalSafe(std::string_view s, bool keepLines) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    auto hexByte = [&](uint8_t b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    };
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (keepLines && (c == '\n' || c == '\t')) out += static_cast<char>(c);
            else if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else hexByte(c);  // the other C0 controls, ESC among them, and DEL
            ++i;
            continue;
        }
        char32_t cp = 0;
        const size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            // Only this byte is escaped, so a valid character right after it is still recognised.
            hexByte(c);
            ++i;
        } else if (cp <= 0x9F) {  // C1 controls: CSI (U+009B) starts a sequence on some terminals
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

// Reads digits without a sign, with the base taken from the prefix: 0x, 0o, 0b, or a bare leading
// 0 for octal, so "010" is 8 and "08" is refused. `limit` is the largest value allowed.
Result<uint64_t> parseMagnitude(std::string_view s, uint64_t limit) {
    std::string_view digits = s;
    int base = 10;
    // A prefix needs at least one character behind it. "0x" alone falls through to the octal case,
    // where "x" is not a digit, and a single "0" stays decimal.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
        base = 8;
        digits.remove_prefix(2);
    } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return errorf("invalid syntax");
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return errorf("invalid syntax");
        if (d >= base) return errorf("invalid syntax");
        // Equivalent to v * base + d > limit, but without forming a value that could wrap. For
        // "9223372036854775808" in parseInt, the last step compares 922337203685477580 with
        // 922337203685477579 and refuses; with a minus sign the limit is one higher and it passes.
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return errorf("value out of range");
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

}  // namespace

// Accepts one leading plus; a minus sign reaches parseMagnitude and is refused there as invalid
// syntax.
Result<uint64_t> parseUint(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    return parseMagnitude(s, std::numeric_limits<uint64_t>::max());
}

Result<int64_t> parseInt(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Negative numbers reach one further than positive ones, so the sign has to be known before
    // the digits are read.
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
    auto m = parseMagnitude(s, limit);
    if (!m.ok()) return m.error();
    if (neg) return static_cast<int64_t>(0 - *m);  // two's complement keeps INT64_MIN exact
    return static_cast<int64_t>(*m);
}

// Jaro-Winkler similarity, from 0 for nothing in common to 1 for equal words. It compares bytes,
// so case matters and a non-ASCII character counts as several.
double similarity(std::string_view a, std::string_view b) {
    if (a == b) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Equal bytes count as a match only within this distance of each other. Two words of six bytes
    // give 2; short words give 0, which means the same position.
    size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> ma(a.size()), mb(b.size());
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        size_t lo = i > range ? i - range : 0;
        size_t hi = std::min(b.size(), i + range + 1);
        for (size_t j = lo; j < hi; ++j) {
            // `mb` marks bytes of `b` already taken, so a repeated letter cannot be matched twice.
            if (mb[j] || a[i] != b[j]) continue;
            ma[i] = mb[j] = true;
            ++matches;
            break;
        }
    }
    if (matches == 0) return 0.0;
    size_t k = 0, halfTranspositions = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Walks the matched bytes of both words in order and counts the pairs that differ. Both
        // sides have the same number of matches, so `k` finds one for each and does not run past
        // the end.
        if (!ma[i]) continue;
        while (!mb[k]) ++k;
        if (a[i] != b[k]) ++halfTranspositions;
        ++k;
    }
    double m = static_cast<double>(matches);
    // For "martha" and "marhta" all six bytes match and two pairs differ, so this is (1 + 1 + 5/6)
    // / 3, about 0.944.
    double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                   (m - static_cast<double>(halfTranspositions) / 2.0) / m) /
                  3.0;
    size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    // A shared start of up to four bytes closes a tenth of the remaining gap per byte, so the
    // result cannot exceed 1. The three bytes "mar" raise 0.944 to about 0.961.
    return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

}  // namespace orva::text
