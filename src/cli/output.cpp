// The format option, JSON documents and the human and JSON forms of readings.
#include "cli/output.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "base/text.h"
#include "device/value_format.h"

namespace orva::cli {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The comparison is exact, so "JSON" and an empty text are refused; an empty Error means the
// format is accepted.
Error checkFormat(const std::string& format) {
    if (format != "human" && format != "json") return exitError("invalid format specified", 1);
    return {};
}

void printJson(const Command& c, const json::Json& j) { c.out(formatJsonAsString(c, json::dump(j)) + "\n"); }

// ---------------------------------------------------------------- time texts

SysTime roundTime(SysTime t, nanoseconds d) {
    // A zero or negative step means no rounding, and leaving here also keeps the remainder below
    // from dividing by zero.
    if (d <= 0ns) return t;
    // Nanoseconds from 0001-01-01 00:00:00 UTC to the Unix epoch.
    constexpr __int128 kYear1ToUnix = static_cast<__int128>(62135596800LL) * 1000000000LL;
    // Multiples of d are counted from year 1, not from the Unix epoch, which matters for steps
    // such as 7 s: the epoch itself lies 4 s past a multiple and rounds up to 3 s after it. The
    // offset is about 6.2e19 ns, more than 64 bits hold, hence __int128.
    __int128 ns = static_cast<__int128>(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count()) +
                  kYear1ToUnix;
    __int128 dd = d.count();
    __int128 r = ns % dd;
    // The remainder takes the sign of ns; made non-negative, it keeps `down` at or below ns for
    // times before year 1 too.
    if (r < 0) r += dd;
    __int128 down = ns - r;
    // With d = 100 ms, a time ending in .249 has r = 49 ms and goes down to .2, while .250 has r =
    // 50 ms and goes up to .3.
    __int128 rounded = (r + r < dd) ? down : down + dd;  // halfway rounds up
    auto unixNs = static_cast<int64_t>(rounded - kYear1ToUnix);
    return SysTime(std::chrono::duration_cast<SysTime::duration>(nanoseconds(unixNs)));
}

std::string stampText(SysTime t) {
    // floor, unlike a cast, rounds towards the past, so ms stays within 0 to 999 even before the
    // epoch.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string s = fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:03}", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, ms);
    while (s.back() == '0') s.pop_back();
    // The point stops the loop above from eating zeros of the seconds: "10.250" becomes "10.25",
    // and "10.000" becomes "10." and then "10".
    if (s.back() == '.') s.pop_back();
    return s;
}

// Labels count channels from 1 although the device is asked by index from 0. The number is
// right-aligned in n/10+1 places: 8 channels give width 1, 12 give 2. The index is passed as
// uint8_t, so n must not exceed 256.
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

// ---------------------------------------------------------------- JSON

namespace {

// Writes its own leading comma, so a member must already stand before it in the object. The key is
// copied as it is and must need no escaping.
void appendMember(std::string& out, std::string_view key, std::string_view text) {
    out += ",\"";
    out += key;
    out += "\":";
    json::appendString(out, text);
}

}  // namespace

// Builds the compact document by hand in a fixed member order. Optional members before "values"
// bring their own trailing comma, which works because "values" is written in every case: serial 7
// with one empty channel gives {"serial":7,"values":[{"channel":1,"value":null}]}.
std::string dumpMeasurement(const jsonMeas& m) {
    std::string out;
    out.reserve(64 + 96 * m.values.size());
    out += '{';
    if (m.serial != 0) out += fmt::format("\"serial\":{},", m.serial);
    if (m.time) {
        out += "\"time\":";
        json::appendString(out, text::formatRfc3339(*m.time));
        out += ',';
    }
    if (m.cnt) out += fmt::format("\"cnt\":{},", *m.cnt);
    if (!m.flags.empty()) {
        out += "\"flags\":";
        json::appendString(out, m.flags);
        out += ',';
    }
    out += "\"values\":[";
    for (size_t i = 0; i < m.values.size(); ++i) {
        const jsonValue& v = m.values[i];
        if (i > 0) out += ',';
        out += fmt::format("{{\"channel\":{}", v.channel);
        if (!v.name.empty()) appendMember(out, "name", v.name);
        if (!v.symbol.empty()) appendMember(out, "symbol", v.symbol);
        if (!v.unit.empty()) appendMember(out, "unit", v.unit);
        out += ",\"value\":";
        if (v.value) json::appendFloat32(out, *v.value);
        else out += "null";
        if (!v.fmt.empty()) appendMember(out, "fmt", v.fmt);
        out += '}';
    }
    out += "]}";
    return out;
}

// ---------------------------------------------------------------- readings

namespace {

// One line per channel: the label, padding to the longest label, the value
// text and the unit.
std::string channelLines(const device::OrvaDevice& dev, size_t n, const std::function<std::string(size_t)>& value) {
    auto labels = channelLabels(dev, n);
    // Widths are counted in bytes. As the maximum covers the same labels that are printed below,
    // the unsigned subtraction there cannot wrap, and the longest label still gets one blank.
    size_t width = 0;
    for (const auto& l : labels) width = std::max(width, l.size());
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += fmt::format("{}{}: {} {}\n", labels[i], std::string(width - labels[i].size() + 1, ' '), value(i),
                           text::terminalSafe(dev.ChUnit(static_cast<uint8_t>(i))));
    return out;
}

// One line per value, by its position from 0, in width n/10+1.
std::string positionLines(size_t n, const std::function<std::string(size_t)>& value) {
    int width = static_cast<int>(n / 10 + 1);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format("{:>{}}: {}\n", i, width, value(i));
    return out;
}

}  // namespace

// Keeps a pointer to dev, which must outlive this object. tenth_ is computed from o_ because the
// parameter has been moved from, so o_ must be declared before tenth_. With averaging, the sums
// start at one zero per channel, so averages() lists the channels even when no reading came.
ReadingOutput::ReadingOutput(const Command& c, const device::OrvaDevice& dev, bool quiet, Options o)
    : c_(c), dev_(&dev), quiet_(quiet), o_(std::move(o)), tenth_(o_.interval / 10) {
    if (o_.avg) sums_.emplace(dev.NbChannels, 0.0);
}

ReadingOutput::ReadingOutput(const Command& c, Options o) : c_(c), o_(std::move(o)), tenth_(o_.interval / 10) {}

// Turns index i into channel number i + 1. Quiet output and output without a device carry only the
// number and the value; averages() passes withFmt false, so its documents have no "fmt".
jsonValue ReadingOutput::value(size_t i, std::optional<float> v, bool withFmt) const {
    jsonValue jv;
    jv.channel = static_cast<uint8_t>(i + 1);
    jv.value = v;
    if (dev_ && !quiet_) {
        auto ch = static_cast<uint8_t>(i);
        jv.name = dev_->ChName(ch);
        jv.symbol = dev_->ChSymbol(ch);
        jv.unit = dev_->ChUnit(ch);
        if (withFmt) jv.fmt = dev_->ChFmt(ch);
    }
    return jv;
}

// The time is rounded to a tenth of the interval, so a 1 s interval gives steps of 100 ms. Counter
// and flags stay unset here; reading() adds them.
jsonMeas ReadingOutput::measurement(const std::vector<float>& values, SysTime when) const {
    jsonMeas m;
    if (dev_) m.serial = dev_->Serial;
    m.time = roundTime(when, tenth_);
    for (size_t i = 0; i < values.size(); ++i) m.values.push_back(value(i, values[i], true));
    return m;
}

std::string ReadingOutput::valueLines(size_t n, const std::function<std::string(size_t)>& text) const {
    return dev_ ? channelLines(*dev_, n, text) : positionLines(n, text);
}

// With averaging on, a reading is only added to the sums, and nothing but its flags, if set, is
// reported; averages() prints the result later. Otherwise the reading goes out at once, as JSON
// through emit() or as text.
void ReadingOutput::reading(const protocol::ReadCurrentData& rd, SysTime when) {
    if (o_.avg) {
        if (!sums_) sums_.emplace(rd.Value.size(), 0.0);  // raw: as many as the first reading has
        for (size_t i = 0; i < rd.Value.size() && i < sums_->size(); ++i) (*sums_)[i] += rd.Value[i];
        // Counted before the flags are reported, so the Cnt shown is the number of this reading,
        // starting at 1.
        ++k_;
        if (rd.Flags == 0) return;
        if (dev_)
            c_.eprint("{} (SN{}), Cnt: {}: Flags: {}\n", dev_->Name, dev_->Serial, k_, rd.FlagsStr());
        else
            c_.eprint("Cnt: {}: Flags: {}\n", k_, rd.FlagsStr());
        return;
    }
    if (o_.format == "json") {
        jsonMeas m = measurement(rd.Value, when);
        m.cnt = rd.Counter;
        m.flags = rd.FlagsStr();
        emit(m);
        return;
    }
    std::string out = dev_ ? fmt::format("{} (SN{}), ", text::terminalSafe(dev_->Name), dev_->Serial) : "";
    out += stampText(roundTime(when, tenth_));
    if (rd.Flags != 0) out += fmt::format(" (Flags: {})", rd.FlagsStr());
    out += "\n";
    out += valueLines(rd.Value.size(), [&](size_t i) {
        return dev_ ? dev_->FmtChValue(static_cast<uint8_t>(i), rd.Value[i]) : device::formatPrec('g', 6, rd.Value[i]);
    });
    c_.out(out);
}

// Goes out as JSON whatever o_.format says, with neither "cnt" nor "flags".
void ReadingOutput::sample(const std::vector<float>& values, SysTime when) const { emit(measurement(values, when)); }

void ReadingOutput::emit(const jsonMeas& m) const {
    std::string doc = dumpMeasurement(m);
    // Printing comes before the hand-over because doc is moved into the sink. The sink gets the
    // compact text, the console the formatted one.
    if (!o_.target.sink || o_.target.print) c_.out(formatJsonAsString(c_, doc) + "\n");
    if (o_.target.sink) o_.target.sink->reading(m.serial, std::move(doc));
}

void ReadingOutput::averages(bool countRanOut) const {
    if (!o_.avg) return;
    const std::vector<double> none;
    const auto& sums = sums_ ? *sums_ : none;
    // NaN without readings.
    auto average = [&](size_t i) { return sums[i] / static_cast<double>(k_); };
    if (o_.format == "json") {
        jsonMeas m;
        if (dev_) m.serial = dev_->Serial;
        for (size_t i = 0; i < sums.size(); ++i) {
            std::optional<float> a;  // null without readings
            // Without readings the division would be 0/0, and JSON has no NaN; leaving `a` empty
            // makes dumpMeasurement write null.
            if (k_ > 0) a = static_cast<float>(average(i));
            m.values.push_back(value(i, a, false));
        }
        c_.out(formatJsonAsString(c_, dumpMeasurement(m)) + "\n");
        return;
    }
    std::string out = countRanOut ? "" : "\n";
    if (dev_) out += fmt::format("{} (SN{}): ", text::terminalSafe(dev_->Name), dev_->Serial);
    out += fmt::format("Average over {} values\n", k_);
    out += valueLines(sums.size(), [&](size_t i) { return device::formatPrec('g', 6, average(i)); });
    c_.out(out);
}

}  // namespace orva::cli
