// Host times of autonomous-mode samples over long runs of a modelled sensor and
// link, on a clock of the test's own: strictly rising, close to the host clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "device/sample_clock.h"

using namespace orva;
using namespace std::chrono_literals;
using device::SampleClock;
using protocol::TimePoint;

namespace {

constexpr double kTickNs = 1e9 / 32768;

TEST(SampleClock, FirstAnswerCountsBackFromTheRequestTime) {
    SampleClock clock(1ms);
    protocol::ReadNewData rsp;
    rsp.Time = TimePoint(std::chrono::seconds(1000));
    rsp.Ts = 0x00010005;
    rsp.Data = {{0xFFF0, {1.0f}}, {0x0005, {2.0f}}};
    auto t = clock.blockTimes(rsp, 1ms);
    ASSERT_EQ(t.size(), 2u);
    // 21 ticks of 1/32768 s before the request was written (across the 16-bit wrap).
    EXPECT_EQ(rsp.Time - t[0], 640869ns);
    EXPECT_EQ(t[1], rsp.Time);
}

// A sensor sampling at `rate` on a clock whose ticks last `tickNs` of host
// time, read over a link whose delays the test draws: most exchanges are quick,
// some are held up before the sensor reads its clock, on the way back, or
// between the write and its time stamp.
struct LinkRun {
    double tickNs = kTickNs;
    double rate = 1000;
    uint32_t startTicks = 0xFFF00000u;  // the 32-bit clock wraps during the run
    std::chrono::seconds length{1800};
    uint64_t seed = 1;
};

struct Outcome {
    size_t samples = 0;
    bool rising = true;
    double worstAfterSettling = 0;  // ms between a sample's time and when it was taken
};

Outcome simulate(const LinkRun& run, std::chrono::seconds settle) {
    std::mt19937_64 rng(run.seed);
    std::uniform_real_distribution<double> u(0, 1);
    auto delay = [&](double usual, double rare, double p) { return u(rng) < p ? rare * u(rng) : usual * u(rng); };

    const TimePoint host0 = TimePoint(std::chrono::hours(24 * 365 * 50));
    auto at = [&](double ns) { return host0 + std::chrono::nanoseconds(std::llround(ns)); };
    auto ticksAt = [&](double ns) { return static_cast<uint64_t>(run.startTicks) + static_cast<uint64_t>(ns / run.tickNs); };
    const double spacing = 1e9 / run.rate;

    SampleClock clock(std::chrono::nanoseconds(std::llround(spacing)));
    Outcome out;
    TimePoint last{};
    double now = 0;
    uint64_t next = 1;  // next sample number; sample k is taken at k * spacing
    const double end = static_cast<double>(std::chrono::nanoseconds(run.length).count());
    while (now < end) {
        // One exchange: asked, written (and stamped), read by the sensor, back.
        const double asked = now;
        const double written = asked + delay(20e3, 5e6, 0.02);      // the link's lock, the write
        const double stamped = written + delay(20e3, 10e6, 0.005);  // the thread held up after the write
        const double sensorReads = written + delay(1e6, 20e6, 0.02);  // the next frame of the bus
        const double back = std::max(sensorReads, stamped) + 1e6 + delay(1e6, 30e6, 0.02);
        protocol::ReadNewData rsp;
        rsp.Time = at(stamped);
        rsp.Ts = static_cast<uint32_t>(ticksAt(sensorReads));
        std::vector<double> takenAt;
        while (static_cast<double>(next) * spacing <= sensorReads) {
            const double taken = static_cast<double>(next) * spacing;
            rsp.Data.push_back({static_cast<uint16_t>(ticksAt(taken) & 0xFFFF), {0.0f}});
            takenAt.push_back(taken);
            ++next;
        }
        auto times = clock.blockTimes(rsp, std::chrono::nanoseconds(std::llround(back - asked)));
        for (size_t i = 0; i < times.size(); ++i) {
            if (out.samples > 0 && times[i] <= last) out.rising = false;
            last = times[i];
            ++out.samples;
            if (takenAt[i] >= static_cast<double>(std::chrono::nanoseconds(settle).count())) {
                double err = std::abs(static_cast<double>((times[i] - at(takenAt[i])).count())) / 1e6;
                out.worstAfterSettling = std::max(out.worstAfterSettling, err);
            }
        }
        now = back + 20e6 + 30e6 * u(rng);  // the next poll
    }
    return out;
}

TEST(SampleClock, TimesRiseStrictlyAndStayNearTheHostClockOverALongRun) {
    struct Case {
        const char* name;
        LinkRun run;
        std::chrono::seconds settle;
    };
    const Case cases[] = {
        {"32768 Hz, half an hour", {}, 10s},
        {"a sensor crystal 80 ppm fast", {kTickNs * (1 - 80e-6)}, 10s},
        {"a sensor crystal 120 ppm slow", {kTickNs * (1 + 120e-6), 1000, 0, 1800s, 2}, 10s},
        {"ticks of 31.25 us", {31250, 1000, 0xFFFF0000u, 600s, 3}, 30s},
        {"a slow sensor", {kTickNs, 10, 12345, 1800s, 4}, 10s},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Outcome o = simulate(tc.run, tc.settle);
        EXPECT_GT(o.samples, static_cast<size_t>(tc.run.rate * 0.99 * static_cast<double>(tc.run.length.count())));
        EXPECT_TRUE(o.rising);
        EXPECT_LT(o.worstAfterSettling, 3.0) << "ms";
    }
}

TEST(SampleClock, RestartsAndRepeatedStampsKeepTheOrder) {
    SampleClock clock(1ms);
    auto answer = [](TimePoint t, uint32_t ts, std::vector<uint16_t> stamps) {
        protocol::ReadNewData r;
        r.Time = t;
        r.Ts = ts;
        for (auto s : stamps) r.Data.push_back({s, {0.0f}});
        return r;
    };
    const TimePoint t0(std::chrono::seconds(5000));
    auto a = clock.blockTimes(answer(t0, 1000, {900, 933, 966}), 1ms);
    // A stamp repeated, and one that goes back: each after its predecessor,
    // one sample spacing (33 ticks) on.
    auto b = clock.blockTimes(answer(t0 + 10ms, 1328, {966, 950, 1000}), 1ms);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_GT(b[0], a[2]);
    EXPECT_GT(b[1], b[0]);
    EXPECT_GT(b[2], b[1]);
    EXPECT_NEAR(static_cast<double>((b[0] - a[2]).count()), 33 * kTickNs, 0.011 * 33 * kTickNs);
    // The sensor restarted (its clock began anew): a new mapping at this answer.
    auto c = clock.blockTimes(answer(t0 + 20ms, 40, {30}), 1ms);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(static_cast<double>((t0 + 20ms - c[0]).count()), 10 * kTickNs, 1.0);
    // The host clock was set an hour on: followed at once.
    auto d = clock.blockTimes(answer(t0 + 1h + 30ms, 368, {368}), 1ms);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], t0 + 1h + 30ms);
}

}  // namespace
