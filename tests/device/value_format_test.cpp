// Channel value texts: display formats and the shortest "%g" of a 32-bit float.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/fast_mode.h"
#include "device/value_format.h"

using namespace orva::device;

TEST(ValueFormat, DisplayFormatsAndShortestG) {
    struct Row {
        const char* fmt;
        float v;
        const char* want;
    };
    const Row rows[] = {
        {"%0.2f", 21.456f, "21.46"},
        {"%0.0f", 21.5f, "22"},
        {"%0.0f", 22.5f, "22"},  // ties to even on the exact value
        {"%0.3e", 21.456f, "2.146e+01"},
        {"%0.0e", 25000.0f, "2e+04"},  // exact tie
        {"%0.3g", 21.456f, "21.5"},
        {"%0.3g", 20.0f, "20"},
        {"%0.2g", 123456.0f, "1.2e+05"},
        {"%0.3g", 0.00001234f, "1.23e-05"},
        {"%g", 21.456f, "21.456"},
        {"%g", 1234567.0f, "1.234567e+06"},
        {"%g", 100000.0f, "100000"},
        {"%g", 1e6f, "1e+06"},
        {"%g", 0.0001f, "0.0001"},
        {"%g", 0.00001f, "1e-05"},
        {"%g", 0.000025f, "2.5e-05"},
        {"%g", 0.1f, "0.1"},
        {"%g", 0.0f, "0"},
        {"%g", -3.25f, "-3.25"},
        {"%g", 3.4028235e38f, "3.4028235e+38"},
        {"bogus", 1.5f, "1.5"},
        {"%0.f", 1.5f, "1.5"},
    };
    for (const auto& r : rows) EXPECT_EQ(formatWithDisplayFormat(r.fmt, r.v), r.want) << r.fmt << " " << r.v;
}

TEST(ValueFormat, NonFiniteValuesAreNamed) {
    EXPECT_EQ(formatPrec('g', 6, std::nan("")), "NaN");
    EXPECT_EQ(formatShortestG(std::numeric_limits<float>::infinity()), "+Inf");
    EXPECT_EQ(formatPrec('g', 6, 21.4567891), "21.4568");
}

TEST(FastModeTiming, PollPeriodAdaptsInSteps) {
    using namespace std::chrono_literals;
    auto p = 20ms;
    for (int i = 0; i < 3; ++i) p = nextPollPeriod(p, 1);
    EXPECT_EQ(p, 80ms);
    EXPECT_EQ(nextPollPeriod(p, 25), 60ms);
    EXPECT_EQ(nextPollPeriod(p, 10), 80ms);
    EXPECT_EQ(nextPollPeriod(500ms, 0), 500ms);
    EXPECT_EQ(nextPollPeriod(480ms, 0), 500ms);
    EXPECT_EQ(nextPollPeriod(20ms, 30), 20ms);
}
