// The values command: every listed (or every) sensor read on a thread of its
// own as it is plugged in, all readings as JSON lines on standard output.
#include <charconv>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/acquire.h"
#include "cli/session.h"
#include "cli/values.h"
#include "cli/values_mqtt.h"
#include "device/orva_device.h"
#include "link/listener.h"

// Messages and options name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orva::cli {

namespace {

// Whole text `s` as a number of type T (decimal digits, a minus sign only for
// signed types), or the reading error. The syntax of the whole text is judged
// before the range: "9223372037s" is not a number at all.
template <typename T>
std::optional<std::string> readDecimal(std::string_view s, T& out) {
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, out, 10);
    if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return fmt::format("parsing \"{}\": invalid syntax", s);
    if (ec == std::errc::result_out_of_range) return fmt::format("parsing \"{}\": value out of range", s);
    return std::nullopt;
}

}  // namespace

SensorEntry parseSensorEntry(std::string_view entry) {
    SensorEntry e;
    auto plus = entry.find('+');
    e.id = std::string(entry.substr(0, plus));
    uint32_t serial = 0;
    e.isSerial = !readDecimal(e.id, serial);

    sConf conf;
    if (plus != std::string_view::npos) {
        std::string_view setting = entry.substr(plus + 1);
        setting = setting.substr(0, setting.find('+'));  // text after a second "+" is ignored
        if (setting == "f" || setting == "F") {
            conf.Fast = true;
        } else if (auto d = text::parseDuration(setting)) {
            conf.Every = *d;
        } else {
            int32_t secs = 0;
            if (auto err = readDecimal(setting, secs)) {
                e.message = fmt::format("{}: {}, skipping sensor\n", entry, *err);
                return e;
            }
            conf.Every = std::chrono::seconds(secs);
        }
    }
    if (conf.Every < std::chrono::nanoseconds::zero()) {
        e.message = fmt::format("{}: negative value for 'interval', skipping sensor\n", entry);
        return e;
    }
    e.conf = conf;
    return e;
}

namespace {

using Settings = std::map<std::string, sConf, std::less<>>;

// Serves one sensor until its acquisition ends; the link is closed on return.
void serveSensor(Command& c, const std::shared_ptr<link::OrvabusUsb>& l, const Settings& settings, bool quiet,
                 ValuesMqtt* mqtt) {
    auto info = l->DeviceInfo();
    if (!info) return;  // lost already
    sConf conf;
    if (auto it = settings.find(info->Serial); it != settings.end()) conf = it->second;
    else if (auto jt = settings.find(info->Path); jt != settings.end()) conf = jt->second;

    Session s(protocol::CreateOrvabus(l));
    if (c.ctx().cancelled()) return;  // found during the final wait: nothing to read any more
    auto dev = device::CreateOrvaDevice(s.shared());
    if (!dev) {
        c.eprint("{}: {}\n", info->Serial, dev.error());
        return;
    }
    Error err;
    ReadingTarget target{.sink = mqtt, .print = !c.Bool("no-stdout")};
    if (mqtt) mqtt->online(**dev);
    auto [rate, hasRate] = (*dev)->AutonomousModeSampleRate();
    if (conf.Fast && hasRate) err = acquireDataFast(c, **dev, device::samplePeriod(rate), -1, quiet, target);
    else err = acquireData(c, **dev, conf.Every, -1, "json", quiet, target);
    if (mqtt) mqtt->offline((*dev)->Serial);
    if (err && !is(err, ErrCanceled())) c.eprint("{}/{}: {}\n", (*dev)->Serial, (*dev)->Name, err);
}

Error cmdValues(Command& c) {
    const auto entries = c.StringSlice("sensor");
    const bool all = c.Bool("all");
    const bool quiet = c.Bool("quiet");
    if (!all && entries.empty()) return exitError("no sensors specified", 1);

    link::Listener listener(*c.platform().hid, link::kOrvaVendorId, link::kOrvaProductId);
    Settings settings;
    for (const auto& entry : entries) {
        SensorEntry e = parseSensorEntry(entry);
        if (!e.conf) {
            // A skipped entry stays out of the filters: it is not served at all.
            c.err(e.message);
            continue;
        }
        if (e.isSerial) listener.AddSerialToFilter(e.id);
        else listener.AddPathToFilter(e.id);
        settings[e.id] = *e.conf;
    }
    // Empty filters would let every sensor in.
    if (!all && settings.empty()) return exitError("no sensors specified", 1);

    // A sensor closed to this user is otherwise waited for in silence.
    listener.SetOnOpenError([&c](const std::string& path, const Error& e) {
        if (permissionDenied(e)) c.eprint("{}: {}\n", path, withDoctorHint(e, c.platform().program));
    });
    auto mqtt = ValuesMqtt::fromOptions(c);
    if (!mqtt) return exitError(mqtt.error(), 1);
    // The sensors' loops end with the run, or when the broker refuses this
    // program for good.
    auto [ctx, cancel] = withCancel(c.ctx());
    Command sc = c.withContext(ctx);
    if (Error e = listener.Start([&](std::shared_ptr<link::OrvabusUsb> l) {
            serveSensor(sc, l, settings, quiet, mqtt->get());
        })) {
        if (*mqtt) (void)(*mqtt)->close();
        return exitError(e, 1);
    }
    if (*mqtt) waitAny({&c.ctx().done(), &(*mqtt)->failed()});
    else c.ctx().done().wait();
    cancel();
    // No sensor is taken up after this; every one being served ends on the
    // cancellation, and its thread is joined.
    listener.Wait();
    if (*mqtt) {
        if (Error e = (*mqtt)->close()) return exitError(e, 1);
    }
    return {};
}

}  // namespace

void addValuesCommands(HandlerTable& table) { table.add("values", cmdValues); }

}  // namespace orva::cli
