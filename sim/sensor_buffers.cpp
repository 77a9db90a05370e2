// The simulated sensor's event buffer and the sample buffer of its autonomous mode.
#include "sim/sensor_buffers.h"

#include <algorithm>

#include "sim/wire.h"

namespace orva::sim {

using namespace wire;

namespace {

constexpr uint8_t kNewDataMore = 0x01;
constexpr uint8_t kNewDataLost = 0x02;  // samples were dropped since the last read (the host ignores it)

// The error data goes with these two statuses alone: for any other, kSensorErrorUART included,
// add() zeroes it and page() sends just the status byte.
bool hasErrorData(uint8_t status) { return status == kSensorErrorI2C || status == kSensorErrorSPI; }

}  // namespace

// ---- Event buffer.

void EventBuffer::powerUp() {
    pending_.clear();
    errorUntil_ = {};
}

void EventBuffer::boot(Clock::time_point now, const TickClock& clock) {
    state_ = kSensorInit;
    add(now, SensorEvent{0, true, kSystemPowerUp}, clock);
    add(now, SensorEvent{0, false, kSensorInit}, clock);
    // Appended without sorting, so pending_ must hold nothing later at this point, as after
    // powerUp(). With the default warmup of 30 ms, Warmup falls due after 3 ms and Ready after 30
    // ms.
    pending_.push_back({now + cfg_.warmup / 10, SensorEvent{0, false, kSensorWarmup}, kSensorWarmup});
    pending_.push_back({now + cfg_.warmup, SensorEvent{0, false, kSensorReady}, kSensorReady});
}

void EventBuffer::goOn(uint8_t state, const std::vector<StateChangeAt>& pending, std::optional<uint64_t> errorUntilClock,
                       const TickClock& clock) {
    state_ = state;
    // The changes must come in time order, because advance() stops at the first one that is not
    // yet due.
    for (auto [at, newState] : pending) pending_.push_back({clock.timeAtTicks(at), SensorEvent{0, false, newState}, newState});
    if (errorUntilClock) errorUntil_ = clock.timeAtTicks(*errorUntilClock);
}

void EventBuffer::add(Clock::time_point at, SensorEvent ev, const TickClock& clock) {
    // Stamps never fall and are never 0 (a host asks from stamp 0 for the whole
    // buffer). Unless events may share a stamp, they rise with every event, so
    // the host can page through the buffer by stamp.
    uint32_t ts = static_cast<uint32_t>(clock.ticksAt(at));
    uint32_t last = events_.empty() ? 0 : events_.back().ts;
    // With the last stamp at 100, another event in tick 100 gets 101, or 100 when equalStamps is
    // set.
    ev.ts = cfg_.equalStamps ? std::max({ts, last, uint32_t{1}}) : std::max(ts, last + 1);
    if (!hasErrorData(ev.status) || ev.system) {
        ev.err1 = 0;
        ev.err2 = 0;
        ev.res = 0;
    }
    events_.push_back(ev);
    while (events_.size() > cfg_.eventCapacity) events_.pop_front();
}

bool EventBuffer::advance(Clock::time_point now, const TickClock& clock) {
    bool changed = false;
    while (!pending_.empty() && pending_.front().at <= now) {
        auto ch = pending_.front();
        pending_.erase(pending_.begin());
        // Stamped with the time the change was due, not with `now`, so a late call does not shift
        // the stamps. When several are due, the last one decides state_.
        add(ch.at, ch.ev, clock);
        state_ = ch.newState;
        changed = true;
    }
    return changed;
}

void EventBuffer::busError(Clock::time_point now, const TickClock& clock, uint8_t status, uint16_t err1, uint32_t err2,
                           uint8_t res, Duration recover) {
    add(now, SensorEvent{0, false, status, err1, err2, res}, clock);
    state_ = status;
    errorUntil_ = now + recover;
    pending_.push_back({errorUntil_, SensorEvent{0, false, kSensorReady}, kSensorReady});
    // The new Ready may belong ahead of changes already queued: a failure 10 ms into a 30 ms
    // warm-up that recovers after 5 ms puts it at 15 ms, before the Ready at 30 ms.
    std::stable_sort(pending_.begin(), pending_.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
}

// A default time point means no failure is recorded. The end is exclusive: at errorUntil_ itself
// the bus works again, which is when busError()'s Ready falls due.
bool EventBuffer::failingAt(Clock::time_point t) const { return errorUntil_ != Clock::time_point{} && t < errorUntil_; }

std::vector<uint8_t> EventBuffer::page(uint32_t from, Clock::time_point now, const TickClock& clock) const {
    Out page;
    page.u32(static_cast<uint32_t>(clock.ticksAt(now)));
    page.u8(0);  // more flag, set below
    size_t taken = 0;
    bool more = false;
    for (const auto& ev : events_) {
        // The first request (start 0) asks for the whole buffer.
        if (from != 0 && ev.ts <= from) continue;
        Out e;
        e.u32(ev.ts);
        const uint8_t st[] = {ev.status};
        if (ev.system)
            e.entry(2, st);
        else if (hasErrorData(ev.status))
            e.entry(1, Out().u8(ev.status).u16(ev.err1).u32(ev.err2).u8(ev.res).bytes());
        else
            e.entry(1, st);
        // Reached just for events after `from`, so the more flag means that at least one of them
        // is left over. With eventsPerPage 2, the third such event ends the page.
        bool full = page.size() + e.size() > kMaxPayload || (cfg_.eventsPerPage != 0 && taken == cfg_.eventsPerPage);
        if (full) {
            more = true;
            break;
        }
        page.raw(e.bytes());
        ++taken;
    }
    auto out = std::move(page).bytes();
    out[4] = more ? 1 : 0;
    return out;
}

std::vector<StateChangeAt> EventBuffer::pending(const TickClock& clock) const {
    std::vector<StateChangeAt> out;
    for (const auto& ch : pending_) out.emplace_back(clock.ticksAt(ch.at), ch.newState);
    return out;
}

std::optional<uint64_t> EventBuffer::errorUntilClock(Clock::time_point now, const TickClock& clock) const {
    if (errorUntil_ != Clock::time_point{} && errorUntil_ > now) return clock.ticksAt(errorUntil_);
    return std::nullopt;
}

void EventBuffer::restore(std::deque<SensorEvent> events) {
    while (events.size() > cfg_.eventCapacity) events.pop_front();
    events_ = std::move(events);
}

// ---- Autonomous mode.

void SampleBuffer::powerUp() {
    mode_ = SensorMode::Normal;
    buffer_.clear();
    produced_ = 0;
    lost_ = 0;
    lostSinceRead_ = false;
}

void SampleBuffer::start(Clock::time_point now) {
    mode_ = SensorMode::Autonomous;
    start_ = now;
    next_ = 0;
    buffer_.clear();
    // The counts follow one stream: samples of an earlier one (also of a
    // sensor left sampling by the last simulation) are not this stream's.
    produced_ = 0;
    lost_ = 0;
    lostSinceRead_ = false;
}

bool SampleBuffer::stop() {
    if (mode_ == SensorMode::Normal) return false;
    // Buffered samples and counts stay, so take() can still hand out the rest, while latest() now
    // returns null.
    mode_ = SensorMode::Normal;
    return true;
}

void SampleBuffer::sampleUntil(Clock::time_point now, const TickClock& clock, SignalModel& signal,
                               Clock::time_point powerOnAt) {
    if (mode_ != SensorMode::Autonomous) return;
    const long double rate = *cfg_.sampleRate;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
    if (elapsed <= 0) return;
    // Counted from start_ on each call, so rounding does not add up. At 1000 Hz, 2.5 ms give a
    // total of 2: samples 0 and 1, due at 1 ms and 2 ms.
    auto total = static_cast<uint64_t>(static_cast<long double>(elapsed) * rate / 1e9L);
    if (total <= next_) return;
    // Counted before any are dropped, so produced_ equals lost_ plus the samples handed out and
    // those still buffered.
    produced_ += total - next_;
    const uint64_t cap = cfg_.bufferSamples;
    if (total - next_ > cap) {
        // More came in than the buffer holds: only the newest survive.
        lost_ += (total - next_ - cap) + buffer_.size();
        buffer_.clear();
        next_ = total - cap;
        lostSinceRead_ = true;
    }
    for (uint64_t k = next_; k < total; ++k) {
        auto at = start_ + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<long double>(k + 1) * 1e9L / rate));
        buffer_.push_back(Sample{static_cast<uint16_t>(clock.ticksAt(at) & 0xFFFF), signal.measure(at, powerOnAt)});
        if (buffer_.size() > cap) {
            buffer_.pop_front();
            ++lost_;
            lostSinceRead_ = true;
        }
    }
    next_ = total;
}

std::vector<uint8_t> SampleBuffer::take(Clock::time_point now, const TickClock& clock) {
    size_t blockSize = 2 + 4 * cfg_.channels.size();
    // The 5 bytes are the status and the clock. Four channels make 18-byte blocks, so 3 fit; 13
    // channels make 54 bytes, so 1 fits. With 14 none would, and the buffer could not be drained.
    size_t fit = (kMaxPayload - 5) / blockSize;
    size_t n = std::min(fit, buffer_.size());
    uint8_t st = 0;
    if (buffer_.size() > n) st |= kNewDataMore;
    if (lostSinceRead_) st |= kNewDataLost;
    // Each loss is reported in one answer; lost_ keeps the running total.
    lostSinceRead_ = false;
    Out o;
    o.u8(st).u32(static_cast<uint32_t>(clock.ticksAt(now)));
    for (size_t i = 0; i < n; ++i) {
        const auto& s = buffer_.front();
        o.u16(s.ts);
        for (float v : s.values) o.f32(v);
        buffer_.pop_front();
    }
    return std::move(o).bytes();
}

const std::vector<float>* SampleBuffer::latest() const {
    if (mode_ != SensorMode::Autonomous || buffer_.empty()) return nullptr;
    // Points into the buffer, so it is valid until that sample is taken, dropped or cleared.
    return &buffer_.back().values;
}

}  // namespace orva::sim
