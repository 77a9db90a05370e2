// What a simulated sensor is made as: configuration checks, the ready-made sensors and the factory records.
#include "sim/sensor_config.h"

#include <algorithm>
#include <cmath>

#include "sim/config_record.h"

namespace orva::sim {

namespace {

Error checkText(const std::string& what, const std::string& s) {
    // The limit counts bytes, not characters: in UTF-8 the unit "°C" takes three.
    if (s.size() > 255) return errorf("{} is longer than 255 bytes", what);
    return {};
}

// The records a sensor leaves the factory with: its channels, converted 1:1,
// and a calibration over a range around each channel's usual value. The
// calibration record carries the signature fields, unsigned.
constexpr uint32_t kFactoryDate = 777'888'000;  // 2024-08-25T08:00:00Z, seconds since 2000
constexpr uint32_t kCalibrationValidity = 2 * 365 * 86400;

// The part both factory records share; the callers add the name and, for the calibration, the
// person and the validity.
config::Content factoryContent(const SensorConfig& cfg) {
    config::Content c;
    c.changeDate = kFactoryDate;
    for (size_t i = 0; i < cfg.channels.size(); ++i) {
        const auto& ch = cfg.channels[i];
        config::Channel r;
        r.symbol = ch.symbol;
        r.name = ch.name;
        r.unit = ch.unit;
        r.digits = ch.digits;
        r.mode = ch.mode;
        // Ten amplitudes to either side, but at least 1, so a constant channel still gets a range.
        // Base 9.81 with amplitude 0.05 has a span of 1 and a range from 8 to 11.
        const double span = std::max(1.0, std::ceil(10 * std::fabs(ch.amplitude)));
        r.rangeStart = static_cast<float>(std::floor(ch.base - span));
        r.rangeEnd = static_cast<float>(std::ceil(ch.base + span));
        c.channels[static_cast<uint8_t>(i)] = r;
    }
    return c;
}

}  // namespace

std::vector<uint8_t> factoryUserRecord(const SensorConfig& cfg) {
    // A record given in the configuration is passed on byte for byte; nothing here parses it or
    // compares it with the channels.
    if (cfg.userRecord) return *cfg.userRecord;
    config::Content c = factoryContent(cfg);
    c.name = cfg.model;
    return config::userRecord(c);
}

std::vector<uint8_t> factoryCalibrationRecord(const SensorConfig& cfg) {
    if (cfg.calibrationRecord) return *cfg.calibrationRecord;
    config::Content c = factoryContent(cfg);
    c.name = "factory calibration";
    c.person = cfg.manufacturer;
    // An end date in seconds since 2000, not a length of time: the change date plus two years of
    // 365 days.
    c.validity = kFactoryDate + kCalibrationValidity;
    return config::calibrationRecord(c);
}

// Returns the first problem found, or an empty Error when there is none. The buffer code relies on
// these limits and does not check them again.
Error validate(const SensorConfig& c) {
    if (c.channels.size() > kMaxChannels) return errorf("a sensor has at most {} channels", kMaxChannels);
    if (auto e = checkText("model name", c.model)) return e;
    if (auto e = checkText("firmware description", c.firmware.desc)) return e;
    if (auto e = checkText("bootloader description", c.firmware.blDesc)) return e;
    for (size_t i = 0; i < c.channels.size(); ++i) {
        const auto& ch = c.channels[i];
        for (auto* s : {&ch.name, &ch.symbol, &ch.unit})
            if (auto e = checkText(fmt::format("channel {} text", i), *s)) return e;
        if (ch.digits > 7) return errorf("channel {}: digits must be 0 to 7", i);
        if (ch.mode > 3) return errorf("channel {}: mode must be 0 to 3", i);
        // Written as a negated comparison so that NaN is refused too, as in the sample rate check
        // below.
        if (!(ch.period > 0)) return errorf("channel {}: period must be positive", i);
    }
    // The upper limit keeps successive samples at least one clock tick apart.
    if (c.sampleRate && !(*c.sampleRate > 0 && *c.sampleRate <= static_cast<float>(kTicksPerSecond)))
        return errorf("sample rate must be above 0 and at most {}", kTicksPerSecond);
    if (c.bufferSamples == 0) return Error::make("the sample buffer needs room for at least one sample");
    // With no capacity, EventBuffer::add() would drop each event it had just appended, and the
    // next stamp would have no predecessor to follow.
    if (c.eventCapacity == 0) return Error::make("the event buffer needs room for at least one event");
    for (const auto* r : {&c.userRecord, &c.calibrationRecord})
        if (*r && (*r)->size() > config::kMaxRecord)
            return errorf("a configuration record holds at most {} bytes", config::kMaxRecord);
    if (!c.userRecord && !c.calibrationRecord && config::calibrationRecord(factoryContent(c)).size() > config::kMaxRecord)
        return Error::make("the channels do not fit a configuration record");
    return {};
}

SensorConfig climateSensor(uint32_t serial) {
    SensorConfig c;
    c.serial = serial;
    c.model = "Orva Climate 3";
    // The values are positional, in ChannelConfig's field order, so a field inserted there shifts
    // them. Temperature reads: 2 digits, mode 1, base 22.5, amplitude 0.4, period 900 s, drift
    // 0.01, noise 0.005.
    c.channels = {
        {"Temperature", "T", "°C", 2, 1, 22.5, 0.4, 900, 0.01, 0.005},
        {"Relative humidity", "RH", "%", 1, 1, 45.0, 2.0, 1200, 0.05, 0.05},
        {"Pressure", "p", "hPa", 1, 1, 1013.2, 0.6, 3600, 0.02, 0.03},
    };
    c.leadTimeMs = 20;
    c.conversionTimeMs = 350;
    c.pauseTimeMs = 150;
    c.firmware.swNumber = 0x0301;
    c.firmware.swMajor = 1;
    c.firmware.swMinor = 4;
    // Seeded by serial, so sensors with different serials start their value generators from
    // different seeds.
    c.seed = serial;
    return c;
}

SensorConfig vibrationSensor(uint32_t serial) {
    SensorConfig c;
    c.serial = serial;
    c.model = "Orva Vibe 4";
    c.channels = {
        {"Acceleration X", "ax", "m/s²", 3, 1, 0.0, 0.15, 0.02, 0.002, 0.02},
        {"Acceleration Y", "ay", "m/s²", 3, 1, 0.0, 0.10, 0.025, 0.002, 0.02},
        {"Acceleration Z", "az", "m/s²", 3, 1, 9.81, 0.05, 0.02, 0.002, 0.02},
        {"Temperature", "T", "°C", 1, 1, 31.0, 0.5, 600, 0.01, 0.02},
    };
    c.leadTimeMs = 5;
    c.conversionTimeMs = 5;
    c.pauseTimeMs = 0;
    // At this rate the default buffer of 2048 samples lasts about two seconds. Four channels allow
    // 3 samples per ReadNewData answer, so a host needs some 334 reads a second to keep up.
    c.sampleRate = 1000.0f;
    c.firmware.swNumber = 0x0302;
    c.firmware.swMajor = 2;
    c.firmware.swMinor = 1;
    c.firmware.printNumber = 231;
    c.seed = serial;
    return c;
}

}  // namespace orva::sim
