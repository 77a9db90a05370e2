// A sensor's identification from any answers: discover, description (read in
// chunks, with its compact dictionary), capabilities and their extension, then
// everything the program shows of it: the device document in JSON (compact,
// pretty, coloured) and YAML, channel texts and values in each channel's
// display format, timings and the sample period.
#include <cmath>
#include <limits>

#include "base/json.h"
#include "cli/jsonfmt.h"
#include "cli/yaml.h"
#include "device/orva_device.h"
#include "fuzz_support.h"
#include "protocol/orvabus.h"

using namespace orva;

namespace {

constexpr float kValues[] = {0.0f, -1.5f, 21.375f, 1e-7f, 3.4e38f, -123456.7f,
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN()};

void show(const device::OrvaDevice& dev) {
    json::Json doc = dev;
    std::string text = json::dump(doc);
    // What the program prints is JSON that reads back as the same document.
    json::Json back = json::Json::parse(text);
    std::string pretty = cli::FormatJson(true, false, text);
    FUZZ_CHECK(json::Json::parse(pretty) == back);
    (void)cli::FormatJson(true, true, text);
    (void)cli::toYaml(doc);

    (void)dev.SwVersString();
    (void)dev.CapClassHash();
    (void)dev.ConversionTime();
    (void)dev.PauseTime();
    auto [rate, hasRate] = dev.AutonomousModeSampleRate();
    // A rate too high for whole nanoseconds gives 0: readings then keep their times unrounded.
    if (hasRate) FUZZ_CHECK(device::samplePeriod(rate).count() >= 0);
    // One channel past the last as well: a reading may carry more values than
    // the sensor declares channels.
    for (unsigned ch = 0; ch <= dev.NbChannels; ++ch) {
        auto c = static_cast<uint8_t>(ch);
        (void)dev.ChName(c);
        (void)dev.ChSymbol(c);
        (void)dev.ChUnit(c);
        (void)dev.ChFmt(c);
        // Values show in every format; without capabilities there is none.
        for (float v : kValues) FUZZ_CHECK(dev.FmtChValue(c, v).empty() == !dev.CapClass);
    }

    // The capabilities document reads back, and what it reads back as is
    // written and read again without change.
    std::string caps = dev.CapabilitiesAsJson();
    if (!caps.empty() && dev.CapClass->Class == 2) {
        protocol::CapabilitiesClass rec;
        Error e = rec.UnmarshalJSON(caps);
        if (e) std::fprintf(stderr, "capabilities %s do not read back: %s\n", caps.c_str(), e.message().c_str());
        FUZZ_CHECK(!e);
        json::Json once = rec;
        std::string onceText = json::dump(once);
        protocol::CapabilitiesClass rec2;
        FUZZ_CHECK(!rec2.UnmarshalJSON(onceText));
        json::Json twice = rec2;
        FUZZ_CHECK(json::dump(twice) == onceText);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    auto bus = std::make_shared<fuzz::FuzzBus>(in);
    auto session = protocol::CreateOrvabus(bus);
    auto dev = device::CreateOrvaDevice(session);
    if (dev) show(**dev);
    return 0;
}
