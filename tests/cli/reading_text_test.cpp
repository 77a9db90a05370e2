// The times of readings as the value command prints them, on exact instants
// in a time zone of the test's choosing; the JSON document of a reading.
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/output.h"
#include "support/env.h"

// The cases name only the members they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orva::cli {
namespace {

using namespace std::chrono_literals;

// Runs the test in the time zone `tz` (POSIX form) and restores the one before.
class InZone {
public:
    explicit InZone(const char* tz) {
        if (const char* old = getenv("TZ")) old_ = old;
        orva::test::setEnv("TZ", tz);
        tzset();
    }
    ~InZone() {
        if (old_) orva::test::setEnv("TZ", old_->c_str());
        else orva::test::unsetEnv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// 2024-09-20 10:00:10 UTC plus `frac`.
SysTime at(std::chrono::nanoseconds frac) { return SysTime(std::chrono::seconds(1726826410)) + frac; }

TEST(ReadingTimes, HumanTextRoundedToATenthOfTheInterval) {
    InZone utc("UTC0");
    struct Case {
        std::chrono::nanoseconds frac, interval;
        const char* text;
    };
    const Case cases[] = {
        {0ms, 1s, "Sep 20 10:00:10"},           // no fraction, no point
        {249ms, 1s, "Sep 20 10:00:10.2"},       // to 100 ms
        {250ms, 1s, "Sep 20 10:00:10.3"},       // halfway rounds up
        {250ms, 100ms, "Sep 20 10:00:10.25"},   // to 10 ms
        {999999999ns, 100ms, "Sep 20 10:00:11"},  // into the next second
        {7ms, 10ms, "Sep 20 10:00:10.007"},
        {123456789ns, 0s, "Sep 20 10:00:10.123"},  // no interval: the milliseconds as they are
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(stampText(roundTime(at(tc.frac), tc.interval / 10)), tc.text);
    }
    // The day of the month takes two places.
    EXPECT_EQ(stampText(SysTime(std::chrono::seconds(1725530410))), "Sep  5 10:00:10");
}

TEST(ReadingTimes, JsonTimesInTheLocalZone) {
    {
        InZone utc("UTC0");
        EXPECT_EQ(text::formatRfc3339(roundTime(at(0ms), 100ms)), "2024-09-20T10:00:10Z");
        EXPECT_EQ(text::formatRfc3339(roundTime(at(249ms), 100ms)), "2024-09-20T10:00:10.2Z");
        EXPECT_EQ(text::formatRfc3339(roundTime(at(250ms), 10ms)), "2024-09-20T10:00:10.25Z");
        EXPECT_EQ(text::formatRfc3339(at(123400us)), "2024-09-20T10:00:10.1234Z");
    }
#ifdef _WIN32
    // Windows takes no daylight-saving rules from TZ (and names of three letters
    // only): Berlin's summer time as a zone of its offset.
    InZone berlin("EET-2");
#else
    InZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
#endif
    EXPECT_EQ(stampText(at(249ms)), "Sep 20 12:00:10.249");
    EXPECT_EQ(text::formatRfc3339(roundTime(at(250ms), 10ms)), "2024-09-20T12:00:10.25+02:00");
}

// The document written straight into text is the one a JSON tree of the same
// members dumps to, for every kind of member and value.
TEST(ReadingDocument, IsTheTreesCompactForm) {
    InZone utc("UTC0");
    auto tree = [](const jsonMeas& m) {
        json::Json j = json::Json::object();
        if (m.serial != 0) j["serial"] = m.serial;
        if (m.time) j["time"] = text::formatRfc3339(*m.time);
        if (m.cnt) j["cnt"] = *m.cnt;
        if (!m.flags.empty()) j["flags"] = m.flags;
        j["values"] = json::Json::array();
        for (const auto& v : m.values) {
            json::Json e = {{"channel", v.channel}};
            if (!v.name.empty()) e["name"] = v.name;
            if (!v.symbol.empty()) e["symbol"] = v.symbol;
            if (!v.unit.empty()) e["unit"] = v.unit;
            e["value"] = v.value ? json::float32(*v.value) : json::Json(nullptr);
            if (!v.fmt.empty()) e["fmt"] = v.fmt;
            j["values"].push_back(e);
        }
        return json::dump(j);
    };
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<jsonMeas> cases = {
        {.values = {}},
        {.serial = 100234, .time = at(250ms), .cnt = 7, .flags = "",
         .values = {{.channel = 1, .name = "Temperature", .symbol = "T", .unit = "\u00b0C", .value = 21.5f, .fmt = "%.2f"},
                    {.channel = 2, .name = "Humidity", .symbol = "RH", .unit = "%", .value = 0.1f, .fmt = "%.1f"}}},
        // An average over no reading, and values JSON has no number for.
        {.serial = 4294967295u, .cnt = 255,
         .values = {{.channel = 1, .value = std::nullopt},
                    {.channel = 2, .value = std::nanf("")},
                    {.channel = 3, .value = inf},
                    {.channel = 4, .value = -inf}}},
        // Extremes of float32 and texts a sensor may describe itself with.
        {.flags = "Overflow | \"odd\"\\",
         .values = {{.channel = 255, .name = "line\nbreak\ttab\x01", .unit = "\xff\xfe", .value = 1e-45f},
                    {.channel = 9, .symbol = "\u2028", .value = 3.4028235e38f, .fmt = "</script>&"},
                    {.channel = 10, .value = -0.0f},
                    {.channel = 11, .value = 16777217.0f},
                    {.channel = 12, .value = 1.17549435e-38f}}},
    };
    for (const auto& m : cases) EXPECT_EQ(dumpMeasurement(m), tree(m));
}

}  // namespace
}  // namespace orva::cli
