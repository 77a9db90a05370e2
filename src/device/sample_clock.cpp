// Host times of autonomous-mode samples: one mapping of the sensor clock onto
// the host clock per stream, following the offset of the best exchanges.
#include "device/sample_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace orva::device {

namespace {

constexpr int64_t kTicksPerSecond = 32768;
constexpr double kTickNs = 1e9 / kTicksPerSecond;  // 30517.578125 ns, exact in a double
// Seconds of sensor time the line looks back, one best exchange each.
constexpr size_t kPoints = 30;
// The line needs this much sensor time between its first and last exchange
// (and three of them) before it has a slope; until then it is flat.
constexpr int64_t kMinSpanTicks = 3 * kTicksPerSecond;
// The most the times given out move towards the line, per sensor time passed.
constexpr double kSlew = 0.01;
// No two clocks differ in rate by more than this; a steeper line is noise.
constexpr double kMaxSlope = 0.05 * kTickNs;
// An offset this far from the line is a clock that was set anew.
constexpr double kStepNs = 1e9;

}  // namespace

SampleClock::SampleClock(std::chrono::nanoseconds samplePeriod)
    : nominalTicks_(std::max<int64_t>(1, std::llround(static_cast<double>(samplePeriod.count()) / kTickNs))) {}

int64_t SampleClock::mappedNs(int64_t tick) const {
    return std::llround(static_cast<double>(tick - anchorTick_) * kTickNs);
}

void SampleClock::map(const protocol::ReadNewData& rsp) {
    mapped_ = true;
    lastTs_ = rsp.Ts;
    lastTick_ = rsp.Ts;
    anchorTick_ = lastTick_;
    anchorTime_ = rsp.Time;
    points_.clear();
    offset_ = 0;
    lastSampleTick_.reset();
}

void SampleClock::add(Point p) {
    if (!points_.empty()) {
        Point& last = points_.back();
        if ((last.tick - anchorTick_) / kTicksPerSecond == (p.tick - anchorTick_) / kTicksPerSecond) {
            if (p.roundTrip <= last.roundTrip) last = p;
            return;
        }
    }
    points_.push_back(p);
    while (points_.size() > kPoints) points_.pop_front();
}

std::pair<double, double> SampleClock::line(int64_t tick) const {
    if (points_.empty()) return {0.0, 0.0};
    if (points_.size() < 3 || points_.back().tick - points_.front().tick < kMinSpanTicks) {
        // Too short for a slope: the offset of the quickest exchange.
        const Point* best = &points_.front();
        for (const auto& p : points_)
            if (p.roundTrip <= best->roundTrip) best = &p;
        return {static_cast<double>(best->offset), 0.0};
    }
    // Least squares over the best exchange of each second.
    double n = static_cast<double>(points_.size()), sx = 0, sy = 0;
    for (const auto& p : points_) {
        sx += static_cast<double>(p.tick - anchorTick_);
        sy += static_cast<double>(p.offset);
    }
    const double mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (const auto& p : points_) {
        const double dx = static_cast<double>(p.tick - anchorTick_) - mx;
        sxx += dx * dx;
        sxy += dx * (static_cast<double>(p.offset) - my);
    }
    const double slope = std::clamp(sxy / sxx, -kMaxSlope, kMaxSlope);
    return {my + slope * (static_cast<double>(tick - anchorTick_) - mx), slope};
}

std::vector<protocol::TimePoint> SampleClock::blockTimes(const protocol::ReadNewData& rsp,
                                                         std::chrono::nanoseconds roundTrip) {
    if (!mapped_) {
        map(rsp);
    } else if (auto delta = static_cast<int32_t>(rsp.Ts - lastTs_); delta < 0) {
        map(rsp);  // the sensor's clock went back: it restarted
    } else {
        lastTick_ += delta;
        lastTs_ = rsp.Ts;
    }
    const int64_t tick = lastTick_;
    int64_t offset = std::chrono::duration_cast<std::chrono::nanoseconds>(rsp.Time - anchorTime_).count() - mappedNs(tick);
    if (std::abs(static_cast<double>(offset) - line(tick).first) > kStepNs) {
        map(rsp);
        offset = 0;
    }
    add({tick, roundTrip.count(), offset});

    std::vector<protocol::TimePoint> times;
    times.reserve(rsp.Data.size());
    for (const auto& b : rsp.Data) {
        int64_t bt = tick - static_cast<int64_t>((rsp.Ts - b.Ts) & 0xFFFFu);
        if (lastSampleTick_ && bt <= *lastSampleTick_) bt = *lastSampleTick_ + nominalTicks_;
        auto [target, slope] = line(bt);
        if (!lastSampleTick_) {
            offset_ = target;
        } else {
            const double gap = static_cast<double>(bt - *lastSampleTick_);
            const double follow = offset_ + slope * gap;
            const double limit = kSlew * gap * kTickNs;
            offset_ = follow + std::clamp(target - follow, -limit, limit);
        }
        lastSampleTick_ = bt;
        times.push_back(anchorTime_ + std::chrono::duration_cast<protocol::TimePoint::duration>(
                                          std::chrono::nanoseconds(mappedNs(bt) + std::llround(offset_))));
    }
    return times;
}

}  // namespace orva::device
