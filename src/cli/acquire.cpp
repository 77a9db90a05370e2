// The acquisition loops of value and values, and the output of readings.
#include "cli/acquire.h"

#include <cmath>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/output.h"
#include "cli/session.h"
#include "device/fast_mode.h"
#include "device/value_format.h"

namespace orva::cli {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------- time texts

SysTime roundTime(SysTime t, nanoseconds d) {
    if (d <= 0ns) return t;
    // Nanoseconds from 0001-01-01 00:00:00 UTC to the Unix epoch.
    constexpr __int128 kYear1ToUnix = static_cast<__int128>(62135596800LL) * 1000000000LL;
    __int128 ns = static_cast<__int128>(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count()) +
                  kYear1ToUnix;
    __int128 dd = d.count();
    __int128 r = ns % dd;
    if (r < 0) r += dd;
    __int128 down = ns - r;
    __int128 rounded = (r + r < dd) ? down : down + dd;  // halfway rounds up
    auto unixNs = static_cast<int64_t>(rounded - kYear1ToUnix);
    return SysTime(std::chrono::duration_cast<SysTime::duration>(nanoseconds(unixNs)));
}

std::string stampText(SysTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string s = fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:03}", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, ms);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

std::vector<std::string> channelLabels(const device::OrvaDevice& dev, size_t n) {
    std::vector<std::string> labels;
    int width = static_cast<int>(n / 10 + 1);
    for (size_t i = 0; i < n; ++i) {
        auto ch = static_cast<uint8_t>(i);
        labels.push_back(fmt::format("{:>{}}: {} ({})", i + 1, width, text::terminalSafe(dev.ChName(ch)),
                                     text::terminalSafe(dev.ChSymbol(ch))));
    }
    return labels;
}

std::optional<nanoseconds> adjustedInterval(nanoseconds interval, nanoseconds c, nanoseconds p) {
    if (interval >= c + p) return std::nullopt;
    auto total = c + p + 50ms;
    auto hundreds = (total + 50ms) / 100ms;  // nearest multiple of 100 ms, halfway up
    return nanoseconds(hundreds * 100ms);
}

// ---------------------------------------------------------------- JSON

void to_json(json::Json& j, const jsonValue& v) {
    j = json::Json::object();
    j["channel"] = v.channel;
    if (!v.name.empty()) j["name"] = v.name;
    if (!v.symbol.empty()) j["symbol"] = v.symbol;
    if (!v.unit.empty()) j["unit"] = v.unit;
    j["value"] = v.value ? json::float32(*v.value) : json::Json(nullptr);
    if (!v.fmt.empty()) j["fmt"] = v.fmt;
}

void to_json(json::Json& j, const jsonMeas& m) {
    j = json::Json::object();
    if (m.serial != 0) j["serial"] = m.serial;
    if (m.time) j["time"] = text::formatRfc3339(*m.time);
    if (m.cnt) j["cnt"] = *m.cnt;
    if (!m.flags.empty()) j["flags"] = m.flags;
    j["values"] = json::Json::array();
    for (const auto& v : m.values) j["values"].push_back(v);
}

namespace {

jsonValue deviceValue(const device::OrvaDevice& dev, size_t i, std::optional<float> v, bool quiet, bool withFmt) {
    jsonValue jv;
    jv.channel = static_cast<uint8_t>(i + 1);
    jv.value = v;
    if (!quiet) {
        auto ch = static_cast<uint8_t>(i);
        jv.name = dev.ChName(ch);
        jv.symbol = dev.ChSymbol(ch);
        jv.unit = dev.ChUnit(ch);
        if (withFmt) jv.fmt = dev.ChFmt(ch);
    }
    return jv;
}

// One line per channel: the label, padding to the longest label, the value
// text and the unit.
std::string channelLines(const device::OrvaDevice& dev, size_t n, const std::function<std::string(size_t)>& value) {
    auto labels = channelLabels(dev, n);
    size_t width = 0;
    for (const auto& l : labels) width = std::max(width, l.size());
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += fmt::format("{}{}: {} {}\n", labels[i], std::string(width - labels[i].size() + 1, ' '), value(i),
                           text::terminalSafe(dev.ChUnit(static_cast<uint8_t>(i))));
    return out;
}

// ---------------------------------------------------------------- waits

enum class WaitEnd { Elapsed, Cancelled, Disconnected };

WaitEnd waitUntil(const Command& c, const protocol::Orvabus& bus, std::optional<Clock::time_point> deadline) {
    switch (waitAny({&c.ctx().done(), &bus.Disconnected()}, deadline)) {
        case 0: return WaitEnd::Cancelled;
        case 1: return WaitEnd::Disconnected;
        default: return WaitEnd::Elapsed;
    }
}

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

// How a loop of readings ended.
struct LoopEnd {
    Error err;
    bool countRanOut = false;
};

// The loop shared by the normal and the raw acquisition: trigger, conversion
// wait, read, output, count, tick wait.
LoopEnd readingLoop(const Command& c, protocol::Orvabus& bus, nanoseconds conv, nanoseconds interval, int64_t count,
                    const std::function<void(const protocol::ReadCurrentData&, SysTime)>& onReading) {
    std::optional<Ticker> ticker;
    if (interval > 0ns) ticker.emplace(interval);
    SysTime when = std::chrono::system_clock::now();
    for (;;) {
        (void)bus.Trigger();  // a failed trigger shows in the following read
        switch (waitUntil(c, bus, deadlineAfter(conv))) {
            case WaitEnd::Cancelled: return {};
            case WaitEnd::Disconnected: return {ErrDisconnected()};
            case WaitEnd::Elapsed: break;
        }
        auto rd = bus.ReadCurrentData(false);
        if (!rd) return {rd.error()};
        onReading(*rd, when);
        if (count > 0) --count;
        if (count == 0) return {{}, true};  // a count of 0 also gives one reading
        if (!ticker) {
            // No interval: the next reading follows at once.
            if (c.ctx().cancelled()) return {};
            if (bus.Disconnected().fired()) return {ErrDisconnected()};
            when = std::chrono::system_clock::now();
            continue;
        }
        switch (waitUntil(c, bus, ticker->next())) {
            case WaitEnd::Cancelled: return {};
            case WaitEnd::Disconnected: return {ErrDisconnected()};
            case WaitEnd::Elapsed: when = ticker->take(); break;
        }
    }
}

Error enableNormalMode(protocol::Orvabus& bus) {
    Error e = bus.Trigger({protocol::WithTriggerSubCmdNormalMode});
    if (e && !is(e, protocol::ErrCommand())) return wrapf(e, "enable normal mode failed: {}", e);
    return {};
}

// Prints the samples of a started fast mode as they come, until the count runs
// out, the command is cancelled, the sensor goes or the fast mode fails.
Error streamSamples(const Command& c, const protocol::Orvabus& bus, const device::FastMode& fm,
                    const device::OrvaDevice& dev, nanoseconds period, int64_t count, bool quiet) {
    auto ch = fm.Ch();
    auto errq = fm.Err();
    const auto tenth = period / 10;
    const Event& cancelled = c.ctx().done();
    const Event& disconnected = bus.Disconnected();
    WaitSet w({&cancelled.signal(), &disconnected.signal(), &ch->signal(), &errq->signal()});
    for (;;) {
        if (cancelled.fired()) return {};
        if (disconnected.fired()) return ErrDisconnected();
        if (auto e = errq->tryPop()) return *e;
        if (auto s = ch->tryPop()) {
            jsonMeas m;
            m.serial = dev.Serial;
            m.time = roundTime((*s)->Time, tenth);
            for (size_t i = 0; i < (*s)->Value.size(); ++i)
                m.values.push_back(deviceValue(dev, i, (*s)->Value[i], quiet, true));
            printJson(c, m);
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
                  bool quiet) {
    auto& bus = *dev.Bus();
    if (Error e = enableNormalMode(bus)) return e;
    auto conv = dev.ConversionTime();
    if (auto adj = adjustedInterval(interval, conv, dev.PauseTime())) {
        c.eprint("given interval ({}) is too small, adjusting it to {}\n", text::formatDuration(interval),
                 text::formatDuration(*adj));
        interval = *adj;
    }
    const bool avg = c.Has("avg") && c.Bool("avg");  // values has no averages
    std::vector<double> sums(dev.NbChannels, 0.0);
    int64_t k = 0;
    const auto tenth = interval / 10;

    auto onReading = [&](const protocol::ReadCurrentData& rd, SysTime when) {
        if (avg) {
            for (size_t i = 0; i < rd.Value.size() && i < sums.size(); ++i) sums[i] += rd.Value[i];
            ++k;
            if (rd.Flags != 0)
                c.eprint("{} (SN{}), Cnt: {}: Flags: {}\n", dev.Name, dev.Serial, k, rd.FlagsStr());
            return;
        }
        if (format == "json") {
            jsonMeas m;
            m.serial = dev.Serial;
            m.time = roundTime(when, tenth);
            m.cnt = rd.Counter;
            m.flags = rd.FlagsStr();
            for (size_t i = 0; i < rd.Value.size(); ++i) m.values.push_back(deviceValue(dev, i, rd.Value[i], quiet, true));
            printJson(c, m);
            return;
        }
        const std::string name = text::terminalSafe(dev.Name);
        std::string out = rd.Flags != 0 ? fmt::format("{} (SN{}), {} (Flags: {})\n", name, dev.Serial,
                                                      stampText(roundTime(when, tenth)), rd.FlagsStr())
                                        : fmt::format("{} (SN{}), {}\n", name, dev.Serial,
                                                      stampText(roundTime(when, tenth)));
        out += channelLines(dev, rd.Value.size(),
                            [&](size_t i) { return dev.FmtChValue(static_cast<uint8_t>(i), rd.Value[i]); });
        c.out(out);
    };

    LoopEnd end = readingLoop(c, bus, conv, interval, count, onReading);
    if (end.err) return end.err;
    if (!avg) return {};

    if (format == "json") {
        jsonMeas m;
        m.serial = dev.Serial;
        for (size_t i = 0; i < sums.size(); ++i) {
            std::optional<float> a;
            if (k > 0) a = static_cast<float>(sums[i] / static_cast<double>(k));
            m.values.push_back(deviceValue(dev, i, a, quiet, false));
        }
        printJson(c, m);
        return {};
    }
    std::string out = fmt::format("{}{} (SN{}): Average over {} values\n", end.countRanOut ? "" : "\n",
                                  text::terminalSafe(dev.Name), dev.Serial, k);
    // NaN without readings.
    out += channelLines(dev, sums.size(),
                        [&](size_t i) { return device::formatPrec('g', 6, sums[i] / static_cast<double>(k)); });
    c.out(out);
    return {};
}

// ---------------------------------------------------------------- acquireDataRaw

Error acquireDataRaw(Command& c, protocol::Orvabus& bus, nanoseconds ct, nanoseconds interval, int64_t count,
                     const std::string& format) {
    if (Error e = enableNormalMode(bus)) return e;
    const bool avg = c.Bool("avg");
    std::optional<std::vector<double>> sums;
    int64_t k = 0;
    const auto tenth = interval / 10;

    auto onReading = [&](const protocol::ReadCurrentData& rd, SysTime when) {
        if (avg) {
            if (!sums) sums.emplace(rd.Value.size(), 0.0);
            for (size_t i = 0; i < rd.Value.size() && i < sums->size(); ++i) (*sums)[i] += rd.Value[i];
            ++k;
            if (rd.Flags != 0) c.eprint("Cnt: {}: Flags: {}\n", k, rd.FlagsStr());
            return;
        }
        if (format == "json") {
            jsonMeas m;
            m.time = roundTime(when, tenth);
            m.cnt = rd.Counter;
            m.flags = rd.FlagsStr();
            for (size_t i = 0; i < rd.Value.size(); ++i)
                m.values.push_back(jsonValue{static_cast<uint8_t>(i + 1), {}, {}, {}, rd.Value[i], {}});
            printJson(c, m);
            return;
        }
        std::string stamp = stampText(roundTime(when, tenth));
        std::string out = rd.Flags != 0 ? fmt::format("{} (Flags: {})\n", stamp, rd.FlagsStr()) : stamp + "\n";
        int width = static_cast<int>(rd.Value.size() / 10 + 1);
        for (size_t i = 0; i < rd.Value.size(); ++i)
            out += fmt::format("{:>{}}: {}\n", i, width, device::formatPrec('g', 6, rd.Value[i]));
        c.out(out);
    };

    LoopEnd end = readingLoop(c, bus, ct, interval, count, onReading);
    if (end.err) return end.err;
    if (!avg) return {};
    const std::vector<double> none;
    const auto& s = sums ? *sums : none;
    if (format == "json") {
        jsonMeas m;
        for (size_t i = 0; i < s.size(); ++i)
            m.values.push_back(jsonValue{static_cast<uint8_t>(i + 1), {}, {}, {},
                                         static_cast<float>(s[i] / static_cast<double>(k)), {}});
        printJson(c, m);
        return {};
    }
    std::string out = fmt::format("{}Average over {} values\n", end.countRanOut ? "" : "\n", k);
    int width = static_cast<int>(s.size() / 10 + 1);
    for (size_t i = 0; i < s.size(); ++i)
        out += fmt::format("{:>{}}: {}\n", i, width, device::formatPrec('g', 6, s[i] / static_cast<double>(k)));
    c.out(out);
    return {};
}

// ---------------------------------------------------------------- acquireDataFast

Error acquireDataFast(Command& c, device::OrvaDevice& dev, nanoseconds period, int64_t count, bool quiet) {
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

    return closing(streamSamples(c, bus, *fm, dev, period, count, quiet));
}

}  // namespace orva::cli
