// Host times of autonomous-mode samples over long runs of a modelled sensor and
// link, on a clock of the test's own: strictly rising, close to the host clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <random>

#include "device/sample_clock.h"

using namespace orva;
using namespace std::chrono_literals;
using device::SampleClock;
using protocol::TimePoint;

namespace {

constexpr double kTickNs = 1e9 / 32768;

// The host times an answer gives; `more`: the sensor has more samples waiting.
std::vector<TimePoint> timesOf(SampleClock& clock, const protocol::ReadNewData& rsp, std::chrono::nanoseconds roundTrip,
                               bool more = false) {
    std::vector<TimePoint> t;
    for (const auto& v : clock.take(rsp, roundTrip, more)) t.push_back(v.Time);
    return t;
}

TEST(SampleClock, FirstAnswerCountsBackFromTheRequestTime) {
    SampleClock clock(1ms);
    protocol::ReadNewData rsp;
    rsp.Time = TimePoint(std::chrono::seconds(1000));
    rsp.Ts = 0x00010005;
    rsp.Data = {{0xFFF0, {1.0f}}, {0x0005, {2.0f}}};
    auto t = timesOf(clock, rsp, 1ms);
    ASSERT_EQ(t.size(), 2u);
    // 21 ticks of 1/32768 s before the request was written (across the 16-bit wrap).
    EXPECT_EQ(rsp.Time - t[0], 640869ns);
    EXPECT_EQ(t[1], rsp.Time);
}

// A sensor sampling at `rate` on a clock whose ticks last `tickNs` of host
// time, read over a link whose delays the test draws: most exchanges are quick,
// some are held up before the sensor reads its clock, on the way back, or
// between the write and its time stamp. The sensor keeps at most `buffer`
// samples (dropping the oldest) and answers with at most `perAnswer` of them;
// the reader asks again at once while more are waiting. It may stall once.
struct LinkRun {
    double tickNs = kTickNs;
    double rate = 1000;
    uint32_t startTicks = 0xFFF00000u;  // the 32-bit clock wraps during the run
    std::chrono::seconds length{1800};
    uint64_t seed = 1;
    size_t buffer = SIZE_MAX;
    size_t perAnswer = SIZE_MAX;
    // The reader stands still this long at `stallAt` (ns of host time); with
    // `betweenWriteAndStamp` in the middle of an exchange, after its write.
    double stallAt = 0;
    double stallFor = 0;
    bool betweenWriteAndStamp = false;
};

struct Outcome {
    size_t samples = 0;
    size_t lost = 0;  // dropped by the sensor from its full buffer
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
    uint64_t next = 1;               // next sample number; sample k is taken at k * spacing
    std::deque<double> buffer;       // when the samples waiting in the sensor were taken
    std::deque<double> handedOver;   // ... and those the clock has not placed yet
    bool stalled = run.stallFor <= 0;
    const double end = static_cast<double>(std::chrono::nanoseconds(run.length).count());
    while (now < end) {
        if (!stalled && !run.betweenWriteAndStamp && now >= run.stallAt) {
            now += run.stallFor;
            stalled = true;
        }
        // One exchange: asked, written (and stamped), read by the sensor, back.
        const double asked = now;
        const double written = asked + delay(20e3, 5e6, 0.02);      // the link's lock, the write
        double stamped = written + delay(20e3, 10e6, 0.005);        // the thread held up after the write
        if (!stalled && run.betweenWriteAndStamp && written >= run.stallAt) {
            stamped += run.stallFor;
            stalled = true;
        }
        const double sensorReads = written + delay(1e6, 20e6, 0.02);  // the next frame of the bus
        const double back = std::max(sensorReads, stamped) + 1e6 + delay(1e6, 30e6, 0.02);
        protocol::ReadNewData rsp;
        rsp.Time = at(stamped);
        rsp.Ts = static_cast<uint32_t>(ticksAt(sensorReads));
        while (static_cast<double>(next) * spacing <= sensorReads) {
            buffer.push_back(static_cast<double>(next++) * spacing);
            if (buffer.size() > run.buffer) {
                buffer.pop_front();
                ++out.lost;
            }
        }
        for (size_t i = 0; i < run.perAnswer && !buffer.empty(); ++i) {
            rsp.Data.push_back({static_cast<uint16_t>(ticksAt(buffer.front()) & 0xFFFF), {0.0f}});
            handedOver.push_back(buffer.front());
            buffer.pop_front();
        }
        const bool more = !buffer.empty();
        for (const auto& v : clock.take(rsp, std::chrono::nanoseconds(std::llround(back - asked)), more)) {
            const double taken = handedOver.front();
            handedOver.pop_front();
            if (out.samples > 0 && v.Time <= last) out.rising = false;
            last = v.Time;
            ++out.samples;
            if (taken >= static_cast<double>(std::chrono::nanoseconds(settle).count())) {
                double err = std::abs(static_cast<double>((v.Time - at(taken)).count())) / 1e6;
                out.worstAfterSettling = std::max(out.worstAfterSettling, err);
            }
        }
        now = more ? back : back + 20e6 + 30e6 * u(rng);  // the next exchange, or the next poll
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

// The reader stands still while the sensor goes on sampling: the samples it
// finds waiting were taken up to seconds before, more than a 16-bit stamp
// spans, and some were lost from the full buffer. Each sample still gets the
// moment it was taken, and none is lost that the sensor did not drop.
TEST(SampleClock, ASampleGetsItsTimeHoweverLongItWaitedAndAcrossALostStretch) {
    struct Case {
        const char* name;
        size_t buffer;
        double stallS;
        bool lost;
    };
    const Case cases[] = {
        {"3.5 s of samples waiting, all kept", 60000, 3.5, false},
        {"a buffer of 1.5 s overflowed", 1500, 5, true},
        {"a buffer of 2.048 s overflowed: more than the stamps span lost and waiting", 2048, 5, true},
        {"a buffer of 5 s overflowed after 9 s", 5000, 9, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        LinkRun run;
        run.length = 60s;
        run.buffer = tc.buffer;
        run.perAnswer = 3;  // four channels: three blocks fit in one answer
        run.stallAt = 10e9;
        run.stallFor = tc.stallS * 1e9;
        Outcome o = simulate(run, 5s);
        EXPECT_EQ(o.lost > 0, tc.lost) << o.lost;
        EXPECT_GT(o.samples + o.lost, static_cast<size_t>(run.rate * 0.99 * 60));
        EXPECT_TRUE(o.rising);
        EXPECT_LT(o.worstAfterSettling, 3.0) << "ms";
    }
}

// The machine stands still between a request's write and its time stamp: that
// exchange's clock reading seems seconds late. The times go on as before; only
// a host clock set anew (an exchange as quick as ever) starts a new mapping.
TEST(SampleClock, AnExchangeHeldUpForSecondsMovesNoTime) {
    for (double stallS : {1.5, 3.0, 30.0}) {
        SCOPED_TRACE(stallS);
        LinkRun run;
        run.length = 60s;
        run.stallAt = 20e9;
        run.stallFor = stallS * 1e9;
        run.betweenWriteAndStamp = true;
        Outcome o = simulate(run, 5s);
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
    auto a = timesOf(clock, answer(t0, 1000, {900, 933, 966}), 1ms);
    // A stamp repeated, and one that goes back: each after its predecessor,
    // one sample spacing (33 ticks) on.
    auto b = timesOf(clock, answer(t0 + 10ms, 1328, {966, 950, 1000}), 1ms);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_GT(b[0], a[2]);
    EXPECT_GT(b[1], b[0]);
    EXPECT_GT(b[2], b[1]);
    EXPECT_NEAR(static_cast<double>((b[0] - a[2]).count()), 33 * kTickNs, 0.011 * 33 * kTickNs);
    // The sensor restarted (its clock began anew): a new mapping at this answer.
    auto c = timesOf(clock, answer(t0 + 20ms, 40, {30}), 1ms);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(static_cast<double>((t0 + 20ms - c[0]).count()), 10 * kTickNs, 1.0);
    // The host clock was set an hour on: followed at once.
    auto d = timesOf(clock, answer(t0 + 1h + 30ms, 368, {368}), 1ms);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], t0 + 1h + 30ms);
}

}  // namespace
