// The value command: readings of one sensor, once, at an interval, averaged,
// raw or as a fast stream.
#include "cli/acquire.h"
#include "cli/output.h"
#include "cli/session.h"

namespace orva::cli {

namespace {

Error cmdValue(Command& c) {
    const int64_t count = c.Int("count");
    const auto interval = c.Duration("interval");
    const std::string format = c.String("format");
    const bool quiet = c.Bool("quiet");
    const bool fast = c.Bool("fast");
    // A bad format is refused here, before a sensor is opened.
    if (Error e = checkFormat(format)) return e;

    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    // Raw readings need only the session, so this branch comes before the device object is
    // created; it takes precedence over "fast", and "quiet" plays no part in it.
    if (c.Bool("raw")) return acquireDataRaw(c, **s, c.Duration("ct"), interval, count, format);

    auto dev = device::CreateOrvaDevice(s->shared());
    if (!dev) return exitErrorf(1, dev.error(), "error communicating with sensor: {}", dev.error());
    if (fast) {
        // Without an autonomous sample rate, "fast" falls through to the interval readings below.
        // With one, the period comes from the sensor's rate, and "interval" and "format" are not
        // used.
        auto [rate, has] = (*dev)->AutonomousModeSampleRate();
        if (has) return acquireDataFast(c, **dev, device::samplePeriod(rate), count, quiet);
    }
    return acquireData(c, **dev, interval, count, format, quiet);
}

}  // namespace

void addValueCommands(HandlerTable& table) { table.add("value", cmdValue); }

}  // namespace orva::cli
