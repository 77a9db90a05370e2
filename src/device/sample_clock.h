// Host times of autonomous-mode samples from the sensor's own clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "protocol/measurement.h"

namespace orva::device {

// One autonomous-mode sample with the moment it was taken, on the host's clock.
struct FastModeValue {
    protocol::TimePoint Time{};
    std::vector<float> Value;  // one per channel, channel 0 first
};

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
// or a host clock set anew by more than a second starts a new mapping; an
// exchange that was itself held up that long (the machine stalled between the
// write and its time stamp) is left out.
//
// A 16-bit stamp repeats every 2 s of sensor time, so it places a sample only
// together with a sample whose place is known. A sample that follows its
// predecessor (at most two spacings after it) is placed after it, however long
// it waited in the sensor's buffer. After a stretch of lost samples (the buffer
// overflowed) a sample is placed back from the answer's clock; when that leaves
// more than one place (more than 2 s of samples lost, and more than 2 s of them
// waiting), the samples wait here until an answer shows where they stand: one
// that empties the sensor's buffer, whose newest sample is then less than 2 s
// old. When kMaxWaiting wait (a link that does not keep up with the sensor
// never empties its buffer), they are placed on that guess. The first samples
// of a stream count back from the answer's clock: the sensor has only just
// begun to sample.
class SampleClock {
public:
    // `samplePeriod`: the sensor's sample spacing, for a sample whose stamp is
    // not after its predecessor's (it is put one spacing after it).
    explicit SampleClock(std::chrono::nanoseconds samplePeriod = {});

    // Takes one answer, the round trip of its exchange (from before the request
    // was sent until the answer was decoded) and whether the sensor said more
    // samples are waiting. Returns the samples whose place is known now, oldest
    // first, with their host times: the answer's own, and any that waited here.
    std::vector<FastModeValue> take(protocol::ReadNewData rsp, std::chrono::nanoseconds roundTrip, bool more);

    // The most samples that wait for their place (about a minute of a fast sensor's).
    static constexpr size_t kMaxWaiting = size_t{1} << 16;

private:
    // The best exchange of one second of sensor time.
    struct Point {
        int64_t tick;       // unwrapped sensor clock of the answer
        int64_t roundTrip;  // ns
        int64_t offset;     // ns: request time minus the mapped time of `tick`
    };
    // A sample waiting for its place: its ticks after the first waiting one.
    struct Waiting {
        int64_t after;
        uint16_t stamp;
        std::vector<float> value;
    };

    void map(const protocol::ReadNewData& rsp);
    void add(Point p);
    // The offset the line gives at `tick`, and the line's slope (ns per tick).
    std::pair<double, double> line(int64_t tick) const;
    int64_t mappedNs(int64_t tick) const;  // ns since the anchor, at the nominal tick length
    // The host time of the sample at `tick`, the next one of the stream.
    protocol::TimePoint timeOf(int64_t tick);
    // Adds a sample to those waiting; `room`: the most ticks it can lie after the first.
    void wait(uint16_t stamp, std::vector<float> value, int64_t room);
    // Places the waiting samples, the first at `first`.
    void release(int64_t first, std::vector<FastModeValue>& out);

    int64_t nominalTicks_;
    bool mapped_ = false;
    uint32_t lastTs_ = 0;   // the last answer's 32-bit clock
    int64_t lastTick_ = 0;  // ... unwrapped
    protocol::TimePoint anchorTime_{};
    int64_t anchorTick_ = 0;
    std::deque<Point> points_;  // oldest first
    double offset_ = 0;         // ns, as given to the last sample
    std::optional<int64_t> lastSampleTick_;

    std::vector<Waiting> waiting_;
    int64_t earliest_ = 0;  // the first waiting sample's earliest place: one stamp period after the last placed
    int64_t best_ = 0;      // ... its latest place as the last answer shows it
};

}  // namespace orva::device
