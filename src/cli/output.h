// The output forms the commands share: the format option, JSON documents and
// the readings of sensors in human and JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "device/orva_device.h"
#include "protocol/measurement.h"

namespace orva::cli {

using SysTime = std::chrono::system_clock::time_point;

// No error for the formats "human" and "json"; for anything else the exit
// error "invalid format specified" (exit status 1).
Error checkFormat(const std::string& format);

// Prints one JSON document and its newline in a single write.
void printJson(const Command& c, const json::Json& j);

// Rounds `t` to the nearest multiple of `d` counted from the first instant of
// year 1 (halfway rounds up); `d` of zero or less leaves `t` as it is.
SysTime roundTime(SysTime t, std::chrono::nanoseconds d);

// The time of a reading in the human layout: "Jan _2 15:04:05.000" in local
// time, with trailing zeros of the milliseconds and a bare point removed.
std::string stampText(SysTime t);

// Channel labels "%*d: %s (%s)" for `n` channels, width n/10+1.
std::vector<std::string> channelLabels(const device::OrvaDevice& dev, size_t n);

// One value of a reading in JSON.
struct jsonValue {
    uint8_t channel = 0;  // counted from 1
    std::string name, symbol, unit;
    std::optional<float> value;  // none: an average over no reading (written as null)
    std::string fmt;
};

// One reading in JSON.
struct jsonMeas {
    uint32_t serial = 0;
    std::optional<SysTime> time;
    std::optional<uint8_t> cnt;
    std::string flags;
    std::vector<jsonValue> values;
};

// The reading's compact JSON document, written straight into text: members
// without a value are left out, as an average over no reading has "value": null.
std::string dumpMeasurement(const jsonMeas& m);

// Where the JSON documents of readings go besides standard output (the values
// command's MQTT publisher). Called from the thread reading the sensor.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;
    // One reading's document, compact and without colour.
    virtual void reading(uint32_t serial, std::string document) = 0;
};

// Where readings in JSON go: standard output unless told otherwise, and a sink.
struct ReadingTarget {
    ReadingSink* sink = nullptr;
    bool print = true;
};

// The output of one run of readings: each reading as it comes, or, averaging,
// the flags of each reading on standard error and the averages at the end.
// Readings of an identified sensor show its name and serial number and the
// names, units and formats of its channels; raw readings show their values by
// position alone.
class ReadingOutput {
public:
    struct Options {
        std::string format;  // "human" or "json"
        bool avg = false;
        // Times are rounded to a tenth of it.
        std::chrono::nanoseconds interval{0};
        ReadingTarget target;  // JSON documents only
    };
    // Readings of `dev`; with `quiet` the JSON form leaves the channels' names,
    // symbols, units and formats out.
    ReadingOutput(const Command& c, const device::OrvaDevice& dev, bool quiet, Options o);
    // Raw readings.
    ReadingOutput(const Command& c, Options o);

    // A reading taken at `when`.
    void reading(const protocol::ReadCurrentData& rd, SysTime when);
    // A sample the sensor took by itself at `when`, always in JSON.
    void sample(const std::vector<float>& values, SysTime when) const;
    // The averages, when averaging: after the last reading. A run that its count
    // did not end (cancelled, endless) puts an empty line before them.
    void averages(bool countRanOut) const;

private:
    jsonValue value(size_t i, std::optional<float> v, bool withFmt) const;
    // A reading's serial number, time and values in JSON.
    jsonMeas measurement(const std::vector<float>& values, SysTime when) const;
    // A JSON document of a reading or sample, to standard output and the sink.
    void emit(const jsonMeas& m) const;
    // One line per value, from its text: by channel with label and unit, or raw by position.
    std::string valueLines(size_t n, const std::function<std::string(size_t)>& text) const;

    const Command& c_;
    const device::OrvaDevice* dev_ = nullptr;  // none: raw readings
    bool quiet_ = false;
    Options o_;
    std::chrono::nanoseconds tenth_;
    // The sums of the averages: for a device one per channel from the start,
    // raw one per value of the first reading.
    std::optional<std::vector<double>> sums_;
    int64_t k_ = 0;
};

}  // namespace orva::cli
