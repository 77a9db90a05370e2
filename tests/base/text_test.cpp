// Text forms: durations both ways, byte lists, RFC 3339 and local times, shortest floats.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/text.h"
#include "support/env.h"

using namespace orva;
using namespace std::chrono;
using text::SysTime;

namespace {

// Sets the local time zone for one test and puts the old one back afterwards.
// POSIX zone rules need no zone database on the machine.
class LocalZone {
public:
    // getenv returns a pointer that a later change of TZ may make invalid, so the old value is
    // copied before setZone runs. had_ keeps an unset variable apart from an empty one; the
    // destructor needs it to choose between setting and unsetting.
    explicit LocalZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setZone(tz);
    }
    ~LocalZone() { setZone(had_ ? old_.c_str() : nullptr); }

private:
    // Changing the variable is not enough: the C library takes up the new zone when tzset runs.
    // The environment belongs to the whole process, so two threads must not do this at once.
    static void setZone(const char* tz) {
        if (tz != nullptr) test::setEnv("TZ", tz);
        else test::unsetEnv("TZ");
#ifdef _WIN32
        _tzset();
#else
        tzset();
#endif
    }

    bool had_ = false;
    std::string old_;
};

// The sign in a POSIX zone is the reverse of the usual one: CET-1 is one hour ahead of UTC, EST5
// five hours behind. M3.5.0 is the last Sunday in March, M3.2.0 the second, and /3 puts that
// change at 03:00 instead of the default 02:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Builds the instant by adding the clock time to the day's distance from 1970, with no use of the
// local zone, so expected values do not depend on TZ.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
    auto date = sys_days{year{y} / month{mo} / day{d}};
    return SysTime{duration_cast<SysTime::duration>(date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                                                    nanoseconds{ns})};
}

// The prefix picks the base: 0x, 0b and 0o, and a bare leading zero means octal, so 010 is 8 and
// 08 is refused. A prefix without digits, a trailing letter or a fraction spoils the whole text.
// 9223372036854775808 is one over the signed range and is read as unsigned alone.
TEST(OptionValues, IntegersReadLikeTheCommandLineWritesThem) {
    struct Case {
        std::string text;
        std::optional<int64_t> signedValue;
        std::optional<uint64_t> unsignedValue;
    };
    const Case cases[] = {
        {"10", 10, 10u},
        {"-1", -1, std::nullopt},
        {"0x1F", 31, 31u},
        {"010", 8, 8u},
        {"0b101", 5, 5u},
        {"0o17", 15, 15u},
        {"0", 0, 0u},
        {"9223372036854775807", INT64_MAX, 9223372036854775807u},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"9223372036854775808", std::nullopt, 9223372036854775808u},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"12a", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"08", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto s = text::parseInt(tc.text);
        auto u = text::parseUint(tc.text);
        ASSERT_EQ(s.ok(), tc.signedValue.has_value());
        ASSERT_EQ(u.ok(), tc.unsignedValue.has_value());
        if (s.ok()) {
            EXPECT_EQ(*s, *tc.signedValue);
        }
        if (u.ok()) {
            EXPECT_EQ(*u, *tc.unsignedValue);
        }
    }
}

// The MARTHA pair fixes the formula: six matching letters with one swap give 0.944, and the shared
// start MAR lifts that to 0.961, as in Jaro-Winkler. Words with no letter in common score 0.
TEST(Suggestions, SimilarityRanksNearMissesHighest) {
    EXPECT_DOUBLE_EQ(text::similarity("config", "config"), 1.0);
    EXPECT_DOUBLE_EQ(text::similarity("abc", "xyz"), 0.0);
    EXPECT_GT(text::similarity("conifg", "config"), text::similarity("conifg", "completion"));
    EXPECT_NEAR(text::similarity("MARTHA", "MARHTA"), 0.961, 0.001);  // the textbook pair
}

}  // namespace

// Below one second a single unit with a fraction is used; from one second up the text is split
// into hours, minutes and seconds, and lower units are written even at zero (60 s gives 1m0s). The
// smallest int64 has no positive counterpart, so negating it as a signed value would overflow.
TEST(FormatDuration, CompactUnits) {
    struct Case {
        int64_t ns;
        const char* want;
    } cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {999, "999ns"},
        {1100, "1.1µs"},
        {1500, "1.5µs"},
        {2'200'000, "2.2ms"},
        {500'000'000, "500ms"},
        {999'999'999, "999.999999ms"},
        {1'000'000'000, "1s"},
        {1'400'000'000, "1.4s"},
        {60'000'000'000, "1m0s"},
        {200'000'000'000, "3m20s"},
        {3'600'000'000'000, "1h0m0s"},
        {3'723'000'000'000, "1h2m3s"},
        {3'723'000'000'004, "1h2m3.000000004s"},
        {-1'000'000'000, "-1s"},
        {-1'500, "-1.5µs"},
        {-200'000'000'000, "-3m20s"},
        {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
        {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::formatDuration(nanoseconds{c.ns}), c.want) << c.ns;
}

TEST(ParseDuration, AcceptsGoDurationSyntax) {
    struct Case {
        const char* in;
        int64_t ns;
    } cases[] = {
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"0s", 0},
        {"1s", 1'000'000'000},
        {"+5s", 5'000'000'000},
        {"-1s", -1'000'000'000},
        {"500ms", 500'000'000},
        {"1.4s", 1'400'000'000},
        {"1.s", 1'000'000'000},
        {".5s", 500'000'000},
        {"100.00100s", 100'001'000'000},
        {"1m30s", 90'000'000'000},
        {"1.5h", 5'400'000'000'000},
        {"3h30m", 12'600'000'000'000},
        {"10.5s4m", 250'500'000'000},
        {"-2m3.4s", -123'400'000'000},
        {"1h2m3s4ms5us6ns", 3'723'004'005'006},
        {"10ns", 10},
        {"300us", 300'000},
        {"1µs", 1'000},
        {"12μs", 12'000},  // Greek mu as well as the micro sign
        {"0.3333333333333333333h", 1'200'000'000'000},
        {"0.830103483285477580700h", 2'988'372'539'827},
        {"9007199254740993ns", 9'007'199'254'740'993},
        {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
        {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases) {
        auto r = text::parseDuration(c.in);
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->count(), c.ns) << c.in;
    }
}

// A unit runs up to the next digit or point, hence "s-" in 1s-2s. The message quotes the input
// with escapes for quotes and stray bytes. Overflow counts as an invalid duration: in
// 9223372036854ms775us808ns each part fits, but the sum is 9223372036854775808 ns, one above the
// largest int64.
TEST(ParseDuration, RejectsMalformedTextWithGoMessages) {
    struct Case {
        const char* in;
        const char* err;
    } cases[] = {
        {"", R"(time: invalid duration "")"},
        {"-", R"(time: invalid duration "-")"},
        {"s", R"(time: invalid duration "s")"},
        {".", R"(time: invalid duration ".")"},
        {"-.", R"(time: invalid duration "-.")"},
        {".s", R"(time: invalid duration ".s")"},
        {"+.s", R"(time: invalid duration "+.s")"},
        {"x", R"(time: invalid duration "x")"},
        {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
        {"3", R"(time: missing unit in duration "3")"},
        {"1s2", R"(time: missing unit in duration "1s2")"},
        {"1d", R"(time: unknown unit "d" in duration "1d")"},
        {"1.5x", R"(time: unknown unit "x" in duration "1.5x")"},
        {"1S", R"(time: unknown unit "S" in duration "1S")"},
        {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
        {"3\"s", R"(time: unknown unit "\"s" in duration "3\"s")"},
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
        {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
        {"3000000h", R"(time: invalid duration "3000000h")"},
    };
    for (const auto& c : cases) {
        auto r = text::parseDuration(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().message(), c.err);
    }
}

// Both ends of int64 are among the values, as a slip in sign or overflow handling would show there
// first.
TEST(ParseDuration, ReadsBackEveryFormattedDuration) {
    for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1'500}, int64_t{123'456'789}, int64_t{59'999'999'999},
                       int64_t{3'723'000'000'004}, int64_t{-86'400'000'000'000}, std::numeric_limits<int64_t>::max(),
                       std::numeric_limits<int64_t>::min()}) {
        auto r = text::parseDuration(text::formatDuration(nanoseconds{ns}));
        ASSERT_TRUE(r.ok()) << ns;
        EXPECT_EQ(r->count(), ns);
    }
}

TEST(FormatBytes, DecimalListInBrackets) {
    EXPECT_EQ(text::formatBytes({}), "[]");
    const uint8_t b[] = {1, 2, 3};
    EXPECT_EQ(text::formatBytes(b), "[1 2 3]");
    const uint8_t edge[] = {0, 255};
    EXPECT_EQ(text::formatBytes(edge), "[0 255]");
}

// Each instant is shown in three forms under its own zone. In New York 03:04:05 UTC on 4 July is
// 23:04:05 on 3 July, so the date, too, must come from local time. The last form pads a one-digit
// day with a blank.
TEST(LocalTimes, FormsInSeveralZones) {
    struct Case {
        const char* tz;
        SysTime t;
        const char* rfc3339;
        const char* local;
        const char* unix;
    } cases[] = {
        {kBerlin, utc(2024, 9, 20, 14, 48, 27, 123'000'000), "2024-09-20T16:48:27.123+02:00",
         "2024-09-20 16:48:27.123 +0200 CEST", "Fri Sep 20 16:48:27 CEST 2024"},
        {kBerlin, utc(2024, 1, 5, 10, 0, 0), "2024-01-05T11:00:00+01:00", "2024-01-05 11:00:00 +0100 CET",
         "Fri Jan  5 11:00:00 CET 2024"},
        {kNewYork, utc(2024, 7, 4, 3, 4, 5, 1), "2024-07-03T23:04:05.000000001-04:00",
         "2024-07-03 23:04:05.000000001 -0400 EDT", "Wed Jul  3 23:04:05 EDT 2024"},
        {"UTC0", utc(2024, 9, 20, 14, 48, 27, 100'000'000), "2024-09-20T14:48:27.1Z", "2024-09-20 14:48:27.1 +0000 UTC",
         "Fri Sep 20 14:48:27 UTC 2024"},
        {"IST-5:30", utc(2000, 2, 29, 0, 0, 0), "2000-02-29T05:30:00+05:30", "2000-02-29 05:30:00 +0530 IST",
         "Tue Feb 29 05:30:00 IST 2000"},
        // Before 1970: the fraction still counts forward from the whole second.
        {"UTC0", SysTime{} - milliseconds{1500}, "1969-12-31T23:59:58.5Z", "1969-12-31 23:59:58.5 +0000 UTC",
         "Wed Dec 31 23:59:58 UTC 1969"},
    };
    bool rulesLeftOut = false;
    for (const auto& c : cases) {
        std::string local = c.local, unix = c.unix;
#ifdef _WIN32
        // Windows takes no daylight-saving rules from TZ, and names a zone by
        // its offset; times before 1970 it shows in UTC.
        if (std::string_view(c.tz).find(',') != std::string_view::npos) {
            rulesLeftOut = true;
            continue;
        }
        if (c.t >= SysTime{}) {
            // Both pieces are cut out before local is changed, as the searches rely on its last
            // two blanks. For a text ending in +0000 UTC they are UTC and +0000, and local then
            // ends in +0000 +0000.
            const auto abbreviation = local.substr(local.rfind(' ') + 1);
            const auto offset = local.substr(local.rfind(' ', local.rfind(' ') - 1) + 1, 5);
            local.replace(local.rfind(' ') + 1, std::string::npos, offset);
            unix.replace(unix.find(abbreviation), abbreviation.size(), offset);
        }
#endif
        // Lives for one pass, so the former zone is back before the next case sets its own.
        LocalZone zone(c.tz);
        EXPECT_EQ(text::formatRfc3339(c.t), c.rfc3339) << c.tz;
        EXPECT_EQ(text::formatLocalTime(c.t), local) << c.tz;
        EXPECT_EQ(text::formatUnixDate(c.t), unix) << c.tz;
        auto back = text::parseRfc3339(c.rfc3339);
        ASSERT_TRUE(back.has_value()) << c.rfc3339;
        EXPECT_EQ(*back, c.t) << c.rfc3339;
    }
    // The skip comes after the loop, so the zones without daylight-saving rules have been checked
    // by then.
    if (rulesLeftOut) GTEST_SKIP() << "Windows reads no daylight-saving rules from TZ: those zones are checked on Linux";
}

// The offset is taken off the clock time to reach UTC: midnight on 1 January 2000 at +23:59 is
// 00:01 on the day before. Digits after the ninth are dropped, so .1234567891 gives 123456789 ns.
TEST(ParseRfc3339, OffsetsAndFractions) {
    struct Case {
        const char* in;
        SysTime want;
    } cases[] = {
        {"2024-09-20T14:48:27+00:00", utc(2024, 9, 20, 14, 48, 27)},
        {"2024-09-20T14:48:27Z", utc(2024, 9, 20, 14, 48, 27)},
        {"2024-09-20T16:48:27.123+02:00", utc(2024, 9, 20, 14, 48, 27, 123'000'000)},
        {"2024-09-20T09:18:27-05:30", utc(2024, 9, 20, 14, 48, 27)},
        {"2024-09-20T14:48:27.1234567891Z", utc(2024, 9, 20, 14, 48, 27, 123'456'789)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"2000-01-01T00:00:00+23:59", utc(1999, 12, 31, 0, 1, 0)},
        {"1970-01-01T00:00:00Z", SysTime{}},
    };
    for (const auto& c : cases) {
        auto t = text::parseRfc3339(c.in);
        ASSERT_TRUE(t.has_value()) << c.in;
        EXPECT_EQ(*t, c.want) << c.in;
    }
}

TEST(ParseRfc3339, RejectsMalformedAndUnrepresentable) {
    // The reader is strict: capital T and Z, a colon in the offset, a digit after the point, days
    // that exist in the month, no hour 24 and no second 60. The last two texts are well formed but
    // lie outside what SysTime holds.
    for (const char* in : {
             "",
             "2024-09-20",
             "2024-09-20T14:48:27",
             "2024-09-20 14:48:27Z",
             "2024-09-20t14:48:27Z",
             "2024-09-20T14:48:27z",
             "2024/09/20T14:48:27Z",
             "2024-13-01T00:00:00Z",
             "2024-00-01T00:00:00Z",
             "2023-02-29T00:00:00Z",
             "2024-04-31T00:00:00Z",
             "2024-09-20T24:00:00Z",
             "2024-09-20T14:60:00Z",
             "2024-09-20T14:48:60Z",
             "2024-09-20T14:48:27+0200",
             "2024-09-20T14:48:27+24:00",
             "2024-09-20T14:48:27+02:00x",
             "2024-09-20T14:48:27.Z",
             "2024-09-20T14:48:27.123",
             "+024-09-20T14:48:27Z",
             "2024-09-20T14:48:2xZ",
             "0001-01-01T00:00:00Z",  // the zero time: too early for the clock
             "9999-12-31T23:59:59Z",
         }) {
        EXPECT_FALSE(text::parseRfc3339(in).has_value()) << in;
    }
}

// Dates of stored records reach from year 1 (the zero time) to 9999: beyond the clock.
TEST(WideTime, FormatsAndParsesTheWholeRange) {
    struct Case {
        const char* text;
        // Seconds count from 1970 and nsec counts forward from them, so half a second before 1970
        // is -1 and 500000000. The 2116 row adds up to 4608214652 seconds, more than 32 bits can
        // hold.
        int64_t sec;
        int64_t nsec;
    };
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", text::WideTime::kYearOne, 0},
        {"0000-03-01T00:00:00Z", -62162035200, 0},
        {"1969-12-31T23:59:59.5Z", -1, 500'000'000},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2116-01-11T19:37:32Z", 946684800 + 0xDA3E82FCll, 0},
        {"9999-12-31T23:59:59.000000001Z", 253402300799, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::formatRfc3339Utc({c.sec, c.nsec}), c.text);
        auto t = text::parseRfc3339Wide(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(*t, (text::WideTime{c.sec, c.nsec})) << c.text;
    }
    // A default WideTime is the zero time in year 1, not 1970, and sysTime gives nothing for it
    // because the clock does not reach that far back.
    EXPECT_EQ(text::WideTime{}, text::parseRfc3339Wide("0001-01-01T00:00:00Z"));
    EXPECT_EQ(text::parseRfc3339Wide("2000-01-01T02:00:00+02:00"), (text::WideTime{946684800, 0}));
    EXPECT_FALSE(text::WideTime{}.sysTime().has_value());
    EXPECT_FALSE(text::parseRfc3339Wide("2024-02-30T00:00:00Z").has_value());
}

// 1e-6 and 1e20 are written without an exponent; 9.9e-7 and 1e21 have one, with a plus sign for
// large numbers and no zero padding. Values that are not finite have names here, where the JSON
// writer puts null.
TEST(FormatFloat32, ShortestTextThatReadsBack) {
    struct Case {
        float f;
        const char* want;
    } cases[] = {
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1.0f, "1"},
        {-2.5f, "-2.5"},
        {0.1f, "0.1"},
        {123456.7f, "123456.7"},
        {16777216.0f, "16777216"},
        {0.000123f, "0.000123"},
        {1e-6f, "0.000001"},
        {9.9e-7f, "9.9e-7"},
        {1e-7f, "1e-7"},
        {1e20f, "100000000000000000000"},
        {1e21f, "1e+21"},
        {3.4028235e38f, "3.4028235e+38"},
        {-3.4028235e38f, "-3.4028235e+38"},
        {FLT_MIN, "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {1.1754942e-38f, "1.1754942e-38"},  // largest denormal
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "+Inf"},
        {-std::numeric_limits<float>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::formatFloat32(c.f), c.want);
}

TEST(FormatFloat32, EveryPatternReadsBackExactly) {
    // A spread of bit patterns over all exponents, normal and denormal.
    for (uint64_t bits = 1; bits < 0x7F800000u; bits += 7919 * 13) {
        // The bits are copied, not converted, so the loop also reaches denormals. It ends below
        // 0x7F800000, positive infinity, after about 20800 patterns.
        uint32_t b = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &b, sizeof f);
        std::string s = text::formatFloat32(f);
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), f) << s;
        // Never more significant digits than float32 needs.
        std::string digits;
        // Counts significant digits in the part before the exponent. Zeros at the start and the
        // end just place the point, so 0.000123 leaves 123. Nine digits are enough to tell two
        // float32 values apart.
        for (char c : s.substr(0, s.find('e')))
            if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        EXPECT_LE(digits.size(), 9u) << s;
    }
}

// 0.1f widened to double needs 17 digits to be told from its neighbours, although formatFloat32
// writes the same number as 0.1. A caller has to pick the function that fits where the value came
// from.
TEST(FormatFloat64, ShortestTextThatReadsBack) {
    struct Case {
        double d;
        const char* want;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {5.0, "5"},
        {123456789.123, "123456789.123"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::formatFloat64(c.d), c.want);
}

TEST(FormatFloat64, EveryPatternReadsBackExactly) {
    // The step spreads about 53000 patterns over the finite positive doubles; 0x7FF0000000000000
    // is infinity and stays out.
    for (uint64_t bits = 1; bits < 0x7FF0000000000000u; bits += 0x0000'9E37'79B9'7F4Bu) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        std::string s = text::formatFloat64(d);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
        // An exponent must have no leading zero: 1e-7, not 1e-07.
        EXPECT_EQ(s.find("e-0"), std::string::npos) << s;
    }
}

TEST(TerminalSafe, ControlCharactersAreShownNotObeyed) {
    struct Case {
        // Some literals below are split in two, as in "\x9b" "31m", because a hex escape would
        // take the digits 3 and 1 as part of itself.
        std::string in;
        std::string want;
        // Line feeds and tabs stay in this mode; a carriage return is still shown, as it would let
        // later text overwrite the line.
        std::string wantKeepingLines;
    } cases[] = {
        {"Orva Climate 3", "Orva Climate 3", "Orva Climate 3"},
        {"25 °C, 3 µS/cm, 😀", "25 °C, 3 µS/cm, 😀", "25 °C, 3 µS/cm, 😀"},
        {"1.5\x1b[2J\x1b[31mEVIL", "1.5\\x1b[2J\\x1b[31mEVIL", "1.5\\x1b[2J\\x1b[31mEVIL"},
        {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"two\nlines\tand\rback", "two\\nlines\\tand\\rback", "two\nlines\tand\\rback"},
        {"\x07\x08\x0c", "\\x07\\x08\\x0c", "\\x07\\x08\\x0c"},
        // C1 controls in UTF-8: CSI and NEL.
        {"\xc2\x9b" "31m \xc2\x85", "\\u009b31m \\u0085", "\\u009b31m \\u0085"},
        // Not UTF-8: the bare bytes, a C1 control for an 8-bit terminal among them.
        {"\x9b" "31m \xff \xe2\x82", "\\x9b31m \\xff \\xe2\\x82", "\\x9b31m \\xff \\xe2\\x82"},
        {"\xc2\xa0nbsp \xc2\xa0", "\xc2\xa0nbsp \xc2\xa0", "\xc2\xa0nbsp \xc2\xa0"},
        {"back\\slash", "back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::terminalSafe(c.in), c.want) << c.in;
        EXPECT_EQ(text::terminalSafe(c.in, true), c.wantKeepingLines) << c.in;
    }
}

// Names, the command line and the environment come from Windows as UTF-16.
TEST(Utf16, WideTextComesBackAsUtf8) {
    struct Case {
        std::u16string in;
        std::string want;
    } cases[] = {
        {u"", ""},
        {u"C:\\Users\\J\u00F6rg\\orva-sign-key.pem", "C:\\Users\\J\xC3\xB6rg\\orva-sign-key.pem"},
        {u"25\u00B0C \u00B5s \u2588", "25\xC2\xB0" "C \xC2\xB5s \xE2\x96\x88"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},                                   // a surrogate pair
        {std::u16string(1, char16_t(0xD83D)) + u"x", "\xEF\xBF\xBDx"},         // a lone high surrogate
        {u"x" + std::u16string(1, char16_t(0xDE00)), "x\xEF\xBF\xBD"},         // a lone low surrogate
        {std::u16string(2, char16_t(0xD83D)), "\xEF\xBF\xBD\xEF\xBF\xBD"},     // two high ones
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::fromUtf16(c.in), c.want) << c.want;
        // What is valid goes there and back unchanged.
        if (c.want.find("\xEF\xBF\xBD") == std::string::npos) {
            // Left out after a replacement: D83D and DE00 alone give the same three bytes, so the
            // original cannot be recovered.
            EXPECT_EQ(text::toUtf16(c.want), c.in) << c.want;
        }
    }
}
