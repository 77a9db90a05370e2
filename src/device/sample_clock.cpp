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
// An offset this far from the line is a clock that was set anew, unless the
// exchange itself took that long.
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

protocol::TimePoint SampleClock::timeOf(int64_t tick) {
    if (lastSampleTick_ && tick <= *lastSampleTick_) tick = *lastSampleTick_ + nominalTicks_;
    auto [target, slope] = line(tick);
    if (!lastSampleTick_) {
        offset_ = target;
    } else {
        const double gap = static_cast<double>(tick - *lastSampleTick_);
        const double follow = offset_ + slope * gap;
        const double limit = kSlew * gap * kTickNs;
        offset_ = follow + std::clamp(target - follow, -limit, limit);
    }
    lastSampleTick_ = tick;
    return anchorTime_ + std::chrono::duration_cast<protocol::TimePoint::duration>(
                             std::chrono::nanoseconds(mappedNs(tick) + std::llround(offset_)));
}

void SampleClock::wait(uint16_t stamp, std::vector<float> value, int64_t room) {
    int64_t after = 0;
    if (!waiting_.empty()) {
        const Waiting& prev = waiting_.back();
        int64_t step = static_cast<uint16_t>(stamp - prev.stamp);
        // A stamp that is not after its predecessor's: one spacing on.
        if (step == 0 || prev.after + step > room) step = nominalTicks_;
        after = prev.after + step;
    }
    waiting_.push_back({after, stamp, std::move(value)});
}

void SampleClock::release(int64_t first, std::vector<FastModeValue>& out) {
    for (auto& w : waiting_) out.push_back({timeOf(first + w.after), std::move(w.value)});
    waiting_.clear();
}

std::vector<FastModeValue> SampleClock::take(protocol::ReadNewData rsp, std::chrono::nanoseconds roundTrip, bool more) {
    std::vector<FastModeValue> out;
    out.reserve(rsp.Data.size());
    // Samples still waiting when the mapping starts anew belong to the old one:
    // they are placed where the last answer put them.
    auto remap = [&] {
        release(best_, out);
        map(rsp);
    };
    if (!mapped_) {
        map(rsp);
    } else if (auto delta = static_cast<int32_t>(rsp.Ts - lastTs_); delta < 0) {
        remap();  // the sensor's clock went back: it restarted
    } else {
        lastTick_ += delta;
        lastTs_ = rsp.Ts;
    }
    const int64_t tick = lastTick_;
    int64_t offset = std::chrono::duration_cast<std::chrono::nanoseconds>(rsp.Time - anchorTime_).count() - mappedNs(tick);
    const double off = std::abs(static_cast<double>(offset) - line(tick).first);
    if (off <= kStepNs) {
        add({tick, roundTrip.count(), offset});
    } else if (off > static_cast<double>(roundTrip.count()) + kStepNs / 2) {
        // Far more than the exchange took: the host clock was set anew.
        remap();
        add({tick, roundTrip.count(), 0});
    }
    // Otherwise the exchange was held up on its way (the machine stalled
    // between the write and its time stamp): it says nothing about the clocks.

    // The latest place of a stamp: less than 2^16 ticks before the answer.
    auto fromAnswer = [&](uint16_t stamp) { return tick - static_cast<int64_t>(static_cast<uint16_t>(rsp.Ts - stamp)); };
    for (auto& b : rsp.Data) {
        if (!waiting_.empty()) {
            wait(b.Ts, std::move(b.Value), tick - earliest_);
            continue;
        }
        const int64_t latest = fromAnswer(b.Ts);
        if (!lastSampleTick_) {
            out.push_back({timeOf(latest), std::move(b.Value)});
            continue;
        }
        // The earliest place of the stamp after the previous sample.
        const int64_t last = *lastSampleTick_;
        const int64_t next = last + static_cast<uint16_t>(b.Ts - static_cast<uint16_t>(last));
        int64_t at = next;
        if (next == last || next > tick) {
            at = last + nominalTicks_;  // not after its predecessor: one spacing on
        } else if (next != latest && next - last > 2 * nominalTicks_) {
            // Samples were lost, and the stamp has more than one place.
            earliest_ = next;
            best_ = latest;
            wait(b.Ts, std::move(b.Value), tick - earliest_);
            continue;
        }
        out.push_back({timeOf(at), std::move(b.Value)});
    }

    if (!waiting_.empty()) {
        // Where the first waiting sample stands if the newest is less than 2^16 ticks old.
        const Waiting& newest = waiting_.back();
        best_ = std::max(earliest_, fromAnswer(newest.stamp) - newest.after);
        // An emptied buffer: its newest sample is that young. One place left:
        // that is it. Too many waiting: the link does not keep up with the
        // sensor, and the guess has to serve.
        if (!more || best_ == earliest_ || waiting_.size() >= kMaxWaiting) release(best_, out);
    }
    return out;
}

}  // namespace orva::device
