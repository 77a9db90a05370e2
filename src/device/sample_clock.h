// Host times of autonomous-mode samples from the sensor's own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "protocol/measurement.h"

namespace orva::device {

// The sensor stamps each sample with the low 16 bits of its 32768 Hz clock and
// each answer with the whole 32-bit clock. SampleClock unwraps both into one
// running tick count and maps it onto the host clock once, at the first answer:
// that answer's clock is the moment its request was written. From then on it
// follows how the two clocks go apart, from the exchanges with the shortest
// round trip (the ones least held up on the way): their offsets, one per
// second of sensor time over the last half minute, give a line of offset over
// time. The times it gives out follow the line's slope and move towards the
// line by at most 1 % of the sensor time that passes. So the times of one
// stream rise strictly with the sensor's sample spacing, however late single
// exchanges are, and stay within a few milliseconds of the host clock while
// the clocks drift apart. A sensor clock that goes back (the sensor restarted)
// or a host clock set anew by more than a second starts a new mapping.
class SampleClock {
public:
    // `samplePeriod`: the sensor's sample spacing, for a sample whose stamp is
    // not after its predecessor's (it is put one spacing after it).
    explicit SampleClock(std::chrono::nanoseconds samplePeriod = {});

    // Takes one answer and the round trip of its exchange (from before the
    // request was sent until the answer was decoded) and returns the host time
    // of each of its blocks, in order.
    std::vector<protocol::TimePoint> blockTimes(const protocol::ReadNewData& rsp, std::chrono::nanoseconds roundTrip);

private:
    // The best exchange of one second of sensor time.
    struct Point {
        int64_t tick;       // unwrapped sensor clock of the answer
        int64_t roundTrip;  // ns
        int64_t offset;     // ns: request time minus the mapped time of `tick`
    };

    void map(const protocol::ReadNewData& rsp);
    void add(Point p);
    // The offset the line gives at `tick`, and the line's slope (ns per tick).
    std::pair<double, double> line(int64_t tick) const;
    int64_t mappedNs(int64_t tick) const;  // ns since the anchor, at the nominal tick length

    int64_t nominalTicks_;
    bool mapped_ = false;
    uint32_t lastTs_ = 0;   // the last answer's 32-bit clock
    int64_t lastTick_ = 0;  // ... unwrapped
    protocol::TimePoint anchorTime_{};
    int64_t anchorTick_ = 0;
    std::deque<Point> points_;  // oldest first
    double offset_ = 0;         // ns, as given to the last sample
    std::optional<int64_t> lastSampleTick_;
};

}  // namespace orva::device
