// The acquisition loops of value and values: normal, raw and fast.
#include "cli/acquire.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/output.h"
#include "cli/session.h"
#include "device/fast_mode.h"

namespace orva::cli {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::optional<nanoseconds> adjustedInterval(nanoseconds interval, nanoseconds c, nanoseconds p) {
    if (interval >= c + p) return std::nullopt;
    auto total = c + p + 50ms;
    auto hundreds = (total + 50ms) / 100ms;  // nearest multiple of 100 ms, halfway up
    return nanoseconds(hundreds * 100ms);
}

// ---------------------------------------------------------------- waits

namespace {


enum class WaitEnd { Elapsed, Cancelled, Disconnected };

// The waits of one sensor's loop: for the command's end and the sensor's loss.
// Watched for the loop's whole life: the command's context is shared by the
// loops of every sensor, and watching it anew at every wait would cost them
// all its lock.
class LoopWaits {
public:
    LoopWaits(const Command& c, const protocol::Orvabus& bus) : watch_({&c.ctx().done(), &bus.Disconnected()}) {}
    WaitEnd until(std::optional<Clock::time_point> deadline) {
        switch (watch_.waitUntil(deadline)) {
            case 0: return WaitEnd::Cancelled;
            case 1: return WaitEnd::Disconnected;
            default: return WaitEnd::Elapsed;
        }
    }

private:
    EventWatch watch_;
};

// An interval ticker. Like a ticker whose channel holds one tick: when the
// reader falls behind, one late tick is delivered at once and the missed ones
// after it are dropped.
class Ticker {
public:
    explicit Ticker(nanoseconds d) : d_(d), startSteady_(Clock::now()), startSys_(std::chrono::system_clock::now()) {
        next_ = addSaturated(startSteady_, d_);
    }
    // The next tick's moment.
    Clock::time_point next() const { return next_; }
    // Takes the tick that is due and schedules the next one.
    SysTime take() {
        auto tick = next_;
        auto now = Clock::now();
        next_ = addSaturated(next_, d_);
        if (next_ <= now) next_ = addSaturated(next_, ((now - next_) / d_ + 1) * d_);
        return startSys_ + std::chrono::duration_cast<SysTime::duration>(tick - startSteady_);
    }

private:
    nanoseconds d_;
    Clock::time_point startSteady_;
    SysTime startSys_;
    Clock::time_point next_;
};

// Many sensors read at an interval wake their threads thousands of times a
// second (the tick, the conversion, the answers). A timer slack of a 200th of
// the interval, at most 0.5 ms, lets the kernel serve wake-ups that fall close
// together with one timer interrupt instead of one each; a reading's time is
// given to a tenth of the interval, where such a delay does not show. The
// slack holds for the calling thread, which is the loop's own.
void allowTimerSlack(nanoseconds interval) {
#ifdef __linux__
    if (interval <= 0ns) return;
    const nanoseconds slack = std::clamp<nanoseconds>(interval / 200, 50us, 500us);
    (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack.count()), 0, 0, 0);
#else
    (void)interval;
#endif
}

// How a loop of readings ended.
struct LoopEnd {
    Error err;
    bool countRanOut = false;
};

// The loop shared by the normal and the raw acquisition: trigger, conversion
// wait, read, output, count, tick wait.
LoopEnd readingLoop(const Command& c, protocol::Orvabus& bus, nanoseconds conv, nanoseconds interval, int64_t count,
                    ReadingOutput& out) {
    std::optional<Ticker> ticker;
    if (interval > 0ns) ticker.emplace(interval);
    allowTimerSlack(interval);
    SysTime when = std::chrono::system_clock::now();
    LoopWaits waits(c, bus);
    for (;;) {
        (void)bus.Trigger();  // a failed trigger shows in the following read
        switch (waits.until(deadlineAfter(conv))) {
            case WaitEnd::Cancelled: return {};
            case WaitEnd::Disconnected: return {ErrDisconnected()};
            case WaitEnd::Elapsed: break;
        }
        auto rd = bus.ReadCurrentData(false);
        if (!rd) return {rd.error()};
        out.reading(*rd, when);
        if (count > 0) --count;
        if (count == 0) return {{}, true};  // a count of 0 also gives one reading
        if (!ticker) {
            // No interval: the next reading follows at once.
            if (c.ctx().cancelled()) return {};
            if (bus.Disconnected().fired()) return {ErrDisconnected()};
            when = std::chrono::system_clock::now();
            continue;
        }
        switch (waits.until(ticker->next())) {
            case WaitEnd::Cancelled: return {};
            case WaitEnd::Disconnected: return {ErrDisconnected()};
            case WaitEnd::Elapsed: when = ticker->take(); break;
        }
    }
}

// The readings and, when averaging, their averages.
Error readAndShow(const Command& c, protocol::Orvabus& bus, nanoseconds conv, nanoseconds interval, int64_t count,
                  ReadingOutput& out) {
    LoopEnd end = readingLoop(c, bus, conv, interval, count, out);
    if (end.err) return end.err;
    out.averages(end.countRanOut);
    return {};
}

Error enableNormalMode(protocol::Orvabus& bus) {
    Error e = bus.Trigger({protocol::WithTriggerSubCmdNormalMode});
    if (e && !is(e, protocol::ErrCommand())) return wrapf(e, "enable normal mode failed: {}", e);
    return {};
}

// Prints the samples of a started fast mode as they come, until the count runs
// out, the command is cancelled, the sensor goes or the fast mode fails.
Error streamSamples(const Command& c, const protocol::Orvabus& bus, const device::FastMode& fm,
                    const ReadingOutput& out, int64_t count) {
    auto ch = fm.Ch();
    auto errq = fm.Err();
    const Event& cancelled = c.ctx().done();
    const Event& disconnected = bus.Disconnected();
    WaitSet w({&cancelled.signal(), &disconnected.signal(), &ch->signal(), &errq->signal()});
    for (;;) {
        if (cancelled.fired()) return {};
        if (disconnected.fired()) return ErrDisconnected();
        if (auto e = errq->tryPop()) return *e;
        if (auto s = ch->tryPop()) {
            out.sample((*s)->Value, (*s)->Time);
            if (count == 1) return {};
            if (count > 1) --count;
            continue;
        }
        w.waitUntil(std::nullopt);
    }
}

}  // namespace

// ---------------------------------------------------------------- acquireData

Error acquireData(Command& c, device::OrvaDevice& dev, nanoseconds interval, int64_t count, const std::string& format,
                  bool quiet, ReadingTarget target) {
    auto& bus = *dev.Bus();
    if (Error e = enableNormalMode(bus)) return e;
    auto conv = dev.ConversionTime();
    if (auto adj = adjustedInterval(interval, conv, dev.PauseTime())) {
        c.eprint("given interval ({}) is too small, adjusting it to {}\n", text::formatDuration(interval),
                 text::formatDuration(*adj));
        interval = *adj;
    }
    const bool avg = c.Has("avg") && c.Bool("avg");  // values has no averages
    ReadingOutput out(c, dev, quiet, {.format = format, .avg = avg, .interval = interval, .target = target});
    return readAndShow(c, bus, conv, interval, count, out);
}

// ---------------------------------------------------------------- acquireDataRaw

Error acquireDataRaw(Command& c, protocol::Orvabus& bus, nanoseconds ct, nanoseconds interval, int64_t count,
                     const std::string& format) {
    if (Error e = enableNormalMode(bus)) return e;
    ReadingOutput out(c, {.format = format, .avg = c.Bool("avg"), .interval = interval, .target = {}});
    return readAndShow(c, bus, ct, interval, count, out);
}

// ---------------------------------------------------------------- acquireDataFast

Error acquireDataFast(Command& c, device::OrvaDevice& dev, nanoseconds period, int64_t count, bool quiet,
                      ReadingTarget target) {
    auto& bus = *dev.Bus();
    auto fm = dev.NewFastMode();
    if (Error e = bus.Trigger({protocol::WithTriggerSubCmdStop})) return wrapf(e, "stop sensor failed: {}", e);

    auto closing = [&](Error result) -> Error {
        fm->Stop();
        Error e = bus.Trigger({protocol::WithTriggerSubCmdStop});
        if (!e) return result;
        if (result) return Error::wrapping(fmt::format("{}, stop sensor failed: {}", result, e), {result, e});
        return wrapf(e, "stop sensor failed: {}", e);
    };

    if (Error e = fm->Start()) return closing(e);
    if (Error e = bus.Trigger({protocol::WithTriggerSubCmdAutonomousMode}))
        return closing(wrapf(e, "activating autonomous mode failed: {}", e));

    ReadingOutput out(c, dev, quiet, {.format = "json", .interval = period, .target = target});
    return closing(streamSamples(c, bus, *fm, out, count));
}

}  // namespace orva::cli
