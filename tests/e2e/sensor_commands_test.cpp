// discover, reset, value and evbuf run as processes against simulated sensors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <regex>
#include <thread>

#include "base/text.h"
#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One quick climate sensor and one fast sensor.
const char* kQuick = R"({"sensors": [
  {"preset": "climate", "serial": 3001, "path": "/dev/hidraw1", "conversion_time_ms": 5, "pause_time_ms": 0},
  {"preset": "vibration", "serial": 3002, "path": "/dev/hidraw2"}
]})";

// ---------------------------------------------------------------- discover, reset

TEST(Discover, AnsweringSensorPrintsNothing) {
    SimRun sim;
    // The first sensor of the default scenario answers, so success shows only as exit status 0.
    // Both output streams must stay empty.
    auto r = sim.run({"discover"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Discover, DebugShowsEachExchangeOnceWithTheSerial) {
    SimRun sim;
    auto r = sim.run({"-vvv", "discover"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(countOf(r.err, "DEBUG: <<< [100234] cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: 103\n"), 1) << r.err;
    EXPECT_EQ(countOf(r.err, "DEBUG: >>> [100234] status: 0 (Ok), seq: 1, len: 6, data: ["), 1) << r.err;
    EXPECT_EQ(countOf(r.err, "<<<"), 1);
    EXPECT_EQ(countOf(r.err, ">>>"), 1);
}

TEST(Reset, SendsTheLowEightBitsOfTheCode) {
    SimRun sim;
    // 266 is 256 + 10, so the low eight bits are 10. The code is above 255 on purpose: a value
    // that fits in a byte would pass without any cutting.
    auto r = sim.run({"-vvv", "--serial", "100517", "reset", "--code", "266"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    std::smatch m;
    // seq 2 is part of the pattern: the reset must be the second request of the run, after one
    // with seq 1. The second group captures the data bytes as decimal numbers separated by spaces.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(<<< \[100517\] cmd: 7 \(Reset\), seq: 2, len: (\d+), data: \[([0-9 ]*)\])")))
        << r.err;
    auto data = m[2].str();
    // Takes the last number of the list, where the code is expected. With a single number there is
    // no space, rfind gives npos, and npos + 1 wraps to 0, so the whole string is compared.
    EXPECT_EQ(data.substr(data.rfind(' ') + 1), "10") << data;
}

TEST(SensorSelection, FailuresNameTheCause) {
    SimRun sim;
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // A row needs at least two arguments, because args[1] is read for the failure messages. The
    // error text is compared whole, so an extra line on standard error fails the row too.
    for (const Row& row : std::vector<Row>{
             {{"--serial", "999", "discover"}, "no orva device found\n"},
             {{"--serial", "999", "reset"}, "no orva device found\n"},
             {{"--serial", "999", "value"}, "no orva device found\n"},
             {{"--serial", "999", "evbuf"}, "no orva device found\n"},
             {{"--ft4222", "discover"}, "FT4222 backend is not enabled\n"},
         }) {
        auto r = sim.run(row.args);
        EXPECT_TRUE(r.exited(1)) << row.args[1] << ": " << r.err;
        EXPECT_EQ(r.err, row.err) << row.args[1];
        EXPECT_EQ(r.out, "");
    }
    auto bad = sim.run({"--path", "/dev/hidraw99", "discover"});
    EXPECT_TRUE(bad.exited(1));
    // The match is loose here: the message must mention hidapi, and the rest of its wording is
    // left open.
    EXPECT_TRUE(has(bad.err, "hidapi")) << bad.err;
}

TEST(SensorSelection, TheRealProgramFindsNoSensorHere) {
    // Runs the program itself without a simulated scenario, so the result depends on the machine.
    // The test holds as long as discover finds no sensor attached to the host.
    auto r = runProcess(ORVA_CMD_BIN, {"discover"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err, "no orva device found\n");
}

// ---------------------------------------------------------------- value

TEST(Value, DefaultsGiveOneHeaderAndOneLinePerChannel) {
    SimRun sim;
    auto r = sim.run({"value"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto ls = lines(r.out);
    // One header and the three channels of the climate preset. ASSERT is needed rather than
    // EXPECT, because the lines are indexed right below.
    ASSERT_EQ(ls.size(), 4u) << r.out;
    // The day may be padded with a space and the tenth of a second may be absent, so both forms of
    // the stamp pass.
    EXPECT_TRUE(std::regex_match(ls[0], std::regex(R"(Orva Climate 3 \(SN100234\), [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d(\.\d)?)")))
        << ls[0];
    EXPECT_TRUE(std::regex_match(ls[1], std::regex(R"(1: Temperature \(T\)        : \d+\.\d\d °C)"))) << ls[1];
    EXPECT_TRUE(std::regex_match(ls[2], std::regex(R"(2: Relative humidity \(RH\) : \d+\.\d %)"))) << ls[2];
    // Pressure is checked up to the colon, padding included; its value and unit are left open.
    EXPECT_TRUE(has(ls[3], "3: Pressure (p)           : "));
}

TEST(Value, CountedJsonReadingsAtTheInterval) {
    SimRun sim(kQuick);
    auto r = sim.run({"--serial", "3001", "value", "--count", "3", "--interval", "200ms", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 3u) << r.out;
    std::vector<double> secs;
    for (size_t i = 0; i < ls.size(); ++i) {
        auto j = json::parse(ls[i]);
        std::vector<std::string> keys;
        for (auto& [k, v] : j.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"cnt", "flags", "serial", "time", "values"}));  // nlohmann sorts
        EXPECT_EQ(j["serial"], 3001);
        EXPECT_EQ(j["values"].size(), 3u);
        EXPECT_EQ(j["values"][0]["name"], "Temperature");
        EXPECT_EQ(j["values"][0]["fmt"], "%0.2f");
        // The parsed object has its keys sorted and can't show the order in which they were
        // printed. That order is checked on the raw line instead: serial first, then time.
        EXPECT_TRUE(ls[i].find("{\"serial\":3001,\"time\":\"") == 0) << ls[i];
        auto t = j["time"].get<std::string>();
        // RFC 3339, rounded to a tenth of the interval (20 ms).
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:(\d\d):(\d\d(\.\d+)?)(Z|[+-]\d\d:\d\d))"))) << t;
        // Only minutes and seconds are kept, which is enough for gaps of a fraction of a second
        // and needs no handling of dates or zones.
        secs.push_back(std::stod(m[1]) * 60 + std::stod(m[2]));
    }
    for (size_t i = 1; i < secs.size(); ++i) {
        double gap = secs[i] - secs[i - 1];
        // Corrects a run that crosses the full hour. From 59:59.9 to 00:00.1 the seconds go from
        // 3599.9 to 0.1, a gap of -3599.8, and adding 3600 gives the true 0.2.
        if (gap < 0) gap += 3600;
        EXPECT_NEAR(gap, 0.2, 0.1) << "readings about 200 ms apart";
    }
}

TEST(Value, QuietJsonKeepsChannelAndValueOnly) {
    SimRun sim(kQuick);
    auto r = sim.run({"--serial", "3001", "value", "--format", "json", "--quiet"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = json::parse(r.out);
    for (const auto& v : j["values"]) {
        // Size 2 together with both names below proves that these are exactly the two keys: name,
        // symbol, unit and fmt are gone.
        EXPECT_EQ(v.size(), 2u) << v.dump();
        EXPECT_TRUE(v.contains("channel") && v.contains("value"));
    }
}

TEST(Value, IntervalShorterThanConversionAndPauseIsRaised) {
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 3003, "conversion_time_ms": 800, "pause_time_ms": 500}]})");
    auto r = sim.run({"value", "--interval", "1s"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    // Conversion and pause take 800 + 500 = 1300 ms, more than the 1 s asked for. The interval is
    // raised to 1.4s, the run goes on and still ends with status 0, so the message is a notice and
    // not an error.
    EXPECT_EQ(r.err, "given interval (1s) is too small, adjusting it to 1.4s\n");
}

TEST(Value, AverageOverAnEndlessRunEndedByExitAfter) {
    SimRun sim(kQuick);
    auto r = sim.run({"--serial", "3001", "--exit-after", "700ms", "value", "--avg", "--count", "-1", "--interval", "100ms"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto ls = lines(r.out);
    // An empty line, the header and three channels. The empty line comes first in a run with no
    // fixed count; the next test shows that a counted run starts with the header.
    ASSERT_EQ(ls.size(), 5u) << r.out;
    EXPECT_EQ(ls[0], "");
    // The number of values is left open, since the run is ended by time and the number of readings
    // that fit into 700 ms varies.
    EXPECT_TRUE(std::regex_match(ls[1], std::regex(R"(Orva Climate 3 \(SN3001\): Average over \d+ values)"))) << ls[1];
    EXPECT_TRUE(std::regex_match(ls[2], std::regex(R"(1: Temperature \(T\)        : [0-9.]+ °C)"))) << ls[2];
}

TEST(Value, AverageOfACountedRunHasNoLeadingNewline) {
    SimRun sim(kQuick);
    auto r = sim.run({"--serial", "3001", "value", "--avg", "--count", "2", "--interval", "50ms"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. An
    // empty first line would make it fail.
    EXPECT_EQ(r.out.rfind("Orva Climate 3 (SN3001): Average over 2 values\n", 0), 0u) << r.out;
}

TEST(Value, JsonAverageWithoutReadingsStaysValidJson) {
    // A conversion takes 3000 ms but the run ends after 300 ms, so no reading is complete when the
    // average is printed.
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 3004, "conversion_time_ms": 3000}]})");
    auto r = sim.run({"--exit-after", "300ms", "value", "--avg", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = json::parse(r.out);
    EXPECT_EQ(j["serial"], 3004);
    ASSERT_EQ(j["values"].size(), 3u);
    // An average over zero readings has no number, and JSON has no notation for NaN. The channels
    // are still listed, with null as their value.
    EXPECT_TRUE(j["values"][0]["value"].is_null());
    EXPECT_FALSE(j.contains("time"));
}

TEST(Value, RawLinesAreNumberedFromZero) {
    SimRun sim(kQuick);
    auto r = sim.run({"--serial", "3001", "value", "--raw", "--ct", "10ms"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 4u) << r.out;
    // The first reading may come during warm-up and carry the WarningError flag.
    EXPECT_TRUE(std::regex_match(ls[0], std::regex(R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d(\.\d+)?( \(Flags: .*\))?)")))
        << ls[0];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ls[1 + i].rfind(std::to_string(i) + ": ", 0), 0u) << ls[1 + i];
}

// The times of readings (human and JSON) and the reading counters masked.
std::string masked(const std::string& text) {
    // The fraction is optional in the pattern, so stamps of any precision become the same word.
    // After the counter is replaced by a bare N the text is no longer valid JSON; it is meant for
    // comparing as text, not for parsing.
    std::string s = std::regex_replace(text, std::regex(R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d(\.\d+)?)"), "STAMP");
    s = std::regex_replace(s, std::regex(R"("time":"[^"]+")"), R"("time":"T")");
    return std::regex_replace(s, std::regex(R"("cnt":\d+)"), R"("cnt":N)");
}

// Every form of the readings, identified and raw, one by one and averaged, human
// and JSON, byte for byte: a sensor of constant values that is warming up, so
// that every reading carries a flag.
TEST(Value, EveryFormOfTheReadingsByteForByte) {
    // All cases share this one simulated sensor, which keeps its power between runs. The warm-up
    // of 600000 ms is ten minutes, long enough to cover them all. Amplitude, drift and noise of 0
    // hold each channel at its base value.
    SimRun sim(R"({"sensors": [{"serial": 3101, "model": "Orva Probe 2", "conversion_time_ms": 5, "pause_time_ms": 0,
      "warmup_ms": 600000, "channels": [
        {"name": "Temperature", "symbol": "T", "unit": "°C", "digits": 2, "mode": 1, "base": 21.5,
         "amplitude": 0, "drift": 0, "noise": 0},
        {"name": "Humidity", "symbol": "RH", "unit": "%", "digits": 1, "mode": 1, "base": 40.25,
         "amplitude": 0, "drift": 0, "noise": 0}]}]})");
    struct Case {
        std::vector<std::string> args;
        const char* out;
        const char* err;
    };
    // A single reading shows its flags in the output itself. An average has no place for them, so
    // they go to standard error, one line per reading. Standard error is compared unmasked, so the
    // counters must be 1 and 2 in each averaging run.
    const char* flagged = "Orva Probe 2 (SN3101), Cnt: 1: Flags: 0010 (WarningError)\n"
                          "Orva Probe 2 (SN3101), Cnt: 2: Flags: 0010 (WarningError)\n";
    const char* rawFlagged = "Cnt: 1: Flags: 0010 (WarningError)\nCnt: 2: Flags: 0010 (WarningError)\n";
    // The base 40.25 is exact in binary and lies halfway between 40.2 and 40.3, so one digit
    // rounds to the even 40.2. Averages and raw values are printed without the channel's digits,
    // hence 40.25 and 21.5 there.
    const Case cases[] = {
        {{"value"},
         "Orva Probe 2 (SN3101), STAMP (Flags: 0010 (WarningError))\n"
         "1: Temperature (T) : 21.50 °C\n2: Humidity (RH)   : 40.2 %\n",
         ""},
        {{"value", "--format", "json"},
         R"j({"serial":3101,"time":"T","cnt":N,"flags":"0010 (WarningError)","values":[)j"
         R"j({"channel":1,"name":"Temperature","symbol":"T","unit":"°C","value":21.5,"fmt":"%0.2f"},)j"
         R"j({"channel":2,"name":"Humidity","symbol":"RH","unit":"%","value":40.25,"fmt":"%0.1f"}]})j" "\n",
         ""},
        {{"value", "--format", "json", "--quiet"},
         R"j({"serial":3101,"time":"T","cnt":N,"flags":"0010 (WarningError)","values":[)j"
         R"j({"channel":1,"value":21.5},{"channel":2,"value":40.25}]})j" "\n",
         ""},
        {{"value", "--avg", "--count", "2", "--interval", "20ms"},
         "Orva Probe 2 (SN3101): Average over 2 values\n1: Temperature (T) : 21.5 °C\n2: Humidity (RH)   : 40.25 %\n",
         flagged},
        {{"value", "--avg", "--count", "2", "--interval", "20ms", "--format", "json"},
         R"j({"serial":3101,"values":[{"channel":1,"name":"Temperature","symbol":"T","unit":"°C","value":21.5},)j"
         R"j({"channel":2,"name":"Humidity","symbol":"RH","unit":"%","value":40.25}]})j" "\n",
         flagged},
        {{"value", "--raw", "--ct", "10ms"}, "STAMP (Flags: 0010 (WarningError))\n0: 21.5\n1: 40.25\n", ""},
        {{"value", "--raw", "--ct", "10ms", "--format", "json"},
         R"j({"time":"T","cnt":N,"flags":"0010 (WarningError)","values":[{"channel":1,"value":21.5},{"channel":2,"value":40.25}]})j"
         "\n",
         ""},
        {{"value", "--raw", "--ct", "10ms", "--avg", "--count", "2", "--interval", "20ms"},
         "Average over 2 values\n0: 21.5\n1: 40.25\n", rawFlagged},
        {{"value", "--raw", "--ct", "10ms", "--avg", "--count", "2", "--interval", "20ms", "--format", "json"},
         R"j({"values":[{"channel":1,"value":21.5},{"channel":2,"value":40.25}]})j" "\n", rawFlagged},
    };
    for (const auto& tc : cases) {
        std::string name;
        for (const auto& a : tc.args) name += a + " ";
        // Names the command line in failure messages. The ASSERT below leaves the whole test, so a
        // case that fails to run also ends the cases after it.
        SCOPED_TRACE(name);
        auto r = sim.run(tc.args);
        ASSERT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(masked(r.out), tc.out);
        EXPECT_EQ(r.err, tc.err);
    }
}

// A sensor that stays plugged in between runs powers up once, in the first run
// that sees it: later runs get no warm-up flag and add no events.
TEST(Value, SensorStaysPoweredBetweenRuns) {
    // The runs must share this object: the state of the sensor carries over from one to the next
    // through it.
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 3007, "conversion_time_ms": 5, "pause_time_ms": 0,
                                "warmup_ms": 1000}]})");
    auto first = sim.run({"value", "--format", "json"});
    ASSERT_TRUE(first.exited(0)) << first.err;
    EXPECT_TRUE(has(first.out, "WarningError")) << first.out;  // of the warm-up
    auto events = sim.run({"evbuf", "--format", "json"});
    ASSERT_TRUE(events.exited(0)) << events.err;
    auto before = json::parse(events.out);
    ASSERT_GE(before.size(), 2u) << events.out;  // power-up, initialisation, maybe warm-up
    ASSERT_LE(before.size(), 3u) << events.out;
    std::this_thread::sleep_for(1s);             // the warm-up ends while no run is going
    auto later = sim.run({"value", "--format", "json"});
    ASSERT_TRUE(later.exited(0)) << later.err;
    EXPECT_FALSE(has(later.out, "WarningError")) << later.out;
    auto after = sim.run({"evbuf", "--format", "json"});
    auto evs = json::parse(after.out);
    // However many events were there before, two or three, the total is now four: the earlier ones
    // plus what the warm-up added. A second power-up would make it more.
    ASSERT_EQ(evs.size(), 4u) << after.out;
    // Equal sensor clock stamps show that these are the same events and that the clock was not
    // restarted.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(evs[i]["ts"], before[i]["ts"]);
    EXPECT_EQ(evs[3]["sensor_status"]["status"], 3);  // ready, stamped when it happened
    // The warm-up lasts 1000 ms, which is 32768 ticks of the sensor clock. The margin of 40 ticks
    // is about 1.2 ms, so an event stamped late, when the next run noticed it, would fall outside.
    EXPECT_NEAR(evs[3]["ts"].get<double>(), 32768.0, 40.0);
}

TEST(Value, ZeroIntervalReadsBackToBack) {
    // Conversion and pause are both 0, so there is no minimum that would raise the interval of 0s.
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 3005, "conversion_time_ms": 0, "pause_time_ms": 0}]})");
    auto r = sim.run({"value", "--interval", "0s", "--count", "5", "--format", "json", "--quiet"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(lines(r.out).size(), 5u) << r.out;
}

TEST(Value, FastModeSampleThenStopsTheSensor) {
    SimRun sim(kQuick);
    auto r = sim.run({"-vvv", "--serial", "3002", "value", "--fast", "--count", "1"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 1u) << r.out;
    auto j = json::parse(ls[0]);
    EXPECT_EQ(j["serial"], 3002);
    // Samples of the stream carry neither counter nor flags, unlike normal readings. The tests of
    // values use the missing counter to tell the two apart.
    EXPECT_FALSE(j.contains("cnt"));
    EXPECT_FALSE(j.contains("flags"));
    EXPECT_EQ(j["values"].size(), 4u);
    // Stop, autonomous mode, ..., and the stop trigger last of all.
    std::vector<std::string> triggers;
    std::regex trig(R"(<<< \[3002\] cmd: 12 \(Trigger\), seq: \d, len: 1, data: \[(\d)\])");
    for (const auto& l : lines(r.err)) {
        std::smatch m;
        if (std::regex_search(l, m, trig)) triggers.push_back(m[1]);
    }
    // Comparing the whole list checks number and order at once: 1 stops the sensor, 3 starts
    // autonomous mode, and the final 1 stops it again.
    EXPECT_EQ(triggers, (std::vector<std::string>{"1", "3", "1"})) << r.err;
    size_t lastTrigger = r.err.rfind("cmd: 12 (Trigger)");
    // Searches from the last trigger onward. A later ReadNewData would mean that the sensor was
    // still being polled after it was told to stop.
    EXPECT_EQ(r.err.find("cmd: 10 (ReadNewData)", lastTrigger), std::string::npos) << "fast mode stopped before";
}

TEST(Value, FastModeFormatIsAlwaysJsonAndSlowSensorsReadNormally) {
    SimRun sim(kQuick);
    auto fast = sim.run({"--serial", "3002", "value", "--fast", "--count", "1000", "--quiet"});
    ASSERT_TRUE(fast.exited(0)) << fast.err;
    auto ls = lines(fast.out);
    ASSERT_EQ(ls.size(), 1000u);
    // Starts out value-initialised, so the first sample passes against it and the strict
    // comparison takes effect from the second one on.
    text::SysTime last{};
    for (const auto& l : ls) {
        auto j = json::parse(l);
        EXPECT_EQ(j["values"].size(), 4u);
        EXPECT_TRUE(j["values"][0].contains("value"));
        // The times of one stream rise strictly.
        auto t = text::parseRfc3339(j["time"].get<std::string>());
        ASSERT_TRUE(t) << l;
        EXPECT_GT(*t, last) << l;
        last = *t;
    }
    auto slow = sim.run({"--serial", "3001", "value", "--fast"});
    ASSERT_TRUE(slow.exited(0)) << slow.err;
    // The climate sensor has no fast mode, so --fast gives one ordinary reading in the human
    // layout: a header and three channels.
    EXPECT_EQ(lines(slow.out).size(), 4u) << slow.out;
}

TEST(Value, UnplugDuringReadingsEndsWithDisconnected) {
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 3006, "path": "/dev/hidraw1", "conversion_time_ms": 5}],
                   "timeline": [{"at_ms": 600, "event": "unplug", "path": "/dev/hidraw1"}]})");
    ProcessOptions o;
    o.args = {"value", "--count", "-1", "--interval", "100ms"};
    // The count is endless, so without the unplug nothing would end the run. The limit turns a
    // loss that goes unnoticed into a failed test instead of a hang.
    o.timeout = 20s;
    auto r = sim.run(o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited(1)) << r.exitCode << " " << r.err;
    EXPECT_EQ(lines(r.err).back(), "disconnected") << r.err;
    // Four lines make one whole reading, so the sensor was being read before it went away at 600
    // ms.
    EXPECT_GE(lines(r.out).size(), 4u);
}

// The sensor is unplugged during a fast stream: the run ends with the loss,
// and the stop trigger that can no longer be sent is named after it.
TEST(Value, UnplugDuringFastModeNamesTheFailedStop) {
    SimRun sim(R"({"sensors": [{"preset": "vibration", "serial": 3007, "path": "/dev/hidraw2"}],
                   "timeline": [{"at_ms": 800, "event": "unplug", "path": "/dev/hidraw2"}]})");
    ProcessOptions o;
    o.args = {"value", "--fast", "--count", "-1", "--quiet"};
    o.timeout = 20s;
    auto r = sim.run(o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited(1)) << r.exitCode << " " << r.err;
    // Shows that the stream was well under way when the sensor was unplugged. Without it a run
    // that failed at the start could pass for the loss being tested.
    EXPECT_GE(lines(r.out).size(), 100u);
    // Mostly the loss is seen by the reader; a poll caught on its way ends by its
    // time-out, and a poll being written at that moment fails its write.
    const std::string last = lines(r.err).empty() ? "" : lines(r.err).back();
    EXPECT_TRUE(last == "disconnected, stop sensor failed: hid device closed" ||
                last == "rx timeout, stop sensor failed: hid device closed" ||
                last == "tx error: hidapi: device disconnected, stop sensor failed: hid device closed")
        << r.err;
}

TEST(Value, InterruptStopsAnEndlessRunQuietly) {
    ORVA_NEEDS_INTERRUPTS();
    SimRun sim(kQuick);
    ProcessOptions o;
    o.args = {"--serial", "3001", "value", "--count", "-1", "--interval", "100ms"};
    // Pressure is the last channel of a reading, so the interrupt waits until output has reached
    // that line and lands in a running loop, not in the start-up.
    o.interruptOnOutput = "Pressure";
    auto r = sim.run(o);
    EXPECT_TRUE(r.exited(0)) << r.err;
    // Needed beside the exit status: it tells a run ended by the interrupt from one that ended by
    // itself with status 0.
    EXPECT_TRUE(r.interrupted);
}

// A reader that goes away (`| head`) ends the run by its normal way out: fast
// mode tells the sensor to stop, nothing is said, status 0. Also when SIGPIPE
// is ignored, as under a service manager.
TEST(Value, AReaderThatGoesAwayEndsTheRun) {
    ORVA_NEEDS_POSIX_SHELL();
    struct Case {
        const char* script;
        size_t lines;
    };
    // An ignored SIGPIPE is inherited by the program, whose write then fails with EPIPE; without
    // the trap the signal has its default action, which would end the process. Both ways must lead
    // to the same end. The vibration sensor has four channels, so head -5 takes exactly one human
    // reading.
    const Case cases[] = {
        {R"("$ORVA_SIM" --serial 3002 value --fast --count -1 | head -2)", 2},
        {R"(trap '' PIPE; "$ORVA_SIM" --serial 3002 value --fast --count -1 | head -2)", 2},
        {R"(trap '' PIPE; "$ORVA_SIM" --serial 3002 value --count -1 --interval 20ms | head -5)", 5},
        {R"(trap '' PIPE; "$ORVA_SIM" --serial 3002 value --count -1 --interval 20ms --format json | head -1)", 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.script);
        // A fresh object for each case, so the report read below can't be left over from the case
        // before.
        SimRun sim(kQuick);
        const std::string report = (sim.dir() / "report.json").string();
        // PIPESTATUS[0] is the status of orva-sim; plain $? would give that of head. It is written
        // to standard error, so one comparison covers both the status and the absence of any
        // message.
        auto r = sim.shell("export ORVA_SIM_REPORT=" + report + "; " + tc.script + "; echo \"status ${PIPESTATUS[0]}\" >&2",
                           20s);
        ASSERT_FALSE(r.timedOut) << "the run did not end";
        EXPECT_EQ(r.err, "status 0\n");
        EXPECT_EQ(lines(r.out).size(), tc.lines) << r.out;
        std::ifstream in(report);
        std::string sensorLine;
        bool seen = false;
        // The report holds one JSON document per line and one sensor per document. If the file
        // does not exist the loop body is skipped, and seen stays false.
        while (std::getline(in, sensorLine)) {
            auto j = json::parse(sensorLine);
            // The scenario also has the climate sensor 3001, whose mode is of no interest here.
            if (j["serial"] != 3002) continue;
            seen = true;
            EXPECT_EQ(j["mode"], "normal") << "the sensor was left in autonomous mode";
        }
        EXPECT_TRUE(seen) << "no report: orva-sim did not end by itself";
    }
}

// Any other failed write ends the run as a failure with the reason.
TEST(Value, AFailedWriteEndsTheRunWithItsReason) {
    ORVA_NEEDS_POSIX_SHELL();
    SimRun sim(kQuick);
    // On Linux every write to /dev/full fails with "No space left on device". Both modes run
    // without end, so the failed write is what must stop them.
    for (const char* mode : {"--count -1 --interval 20ms", "--fast --count -1"}) {
        SCOPED_TRACE(mode);
        auto r = sim.shell(std::string(R"("$ORVA_SIM" --serial 3002 value )") + mode + " > /dev/full", 20s);
        ASSERT_FALSE(r.timedOut) << "the run did not end";
        EXPECT_TRUE(r.exited(1));
        // The exact match also covers fast mode: the stop of the sensor must not add text to the
        // reason.
        EXPECT_EQ(r.err, "error writing to standard output: No space left on device\n");
    }
}

TEST(Value, InvalidFormat) {
    SimRun sim;
    auto r = sim.run({"value", "--format", "xml"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "invalid format specified\n");
}

// ---------------------------------------------------------------- evbuf

const char* kEvents = R"({"sensors": [
  {"preset": "climate", "serial": 3010, "path": "/dev/hidraw1", "events_per_page": 1}],
  "timeline": [{"at_ms": 0, "event": "bus_error", "path": "/dev/hidraw1", "status": 12, "error1": 7, "error2": 0, "res": 1, "recover_ms": 50}]})";

TEST(Evbuf, HumanLayoutKeepsNumbersInBothOrders) {
    SimRun sim(kEvents);
    auto fwd = sim.run({"--internal", "evbuf"});
    ASSERT_TRUE(fwd.exited(0)) << fwd.err;
    auto rev = sim.run({"evbuf", "--reverse"});
    ASSERT_TRUE(rev.exited(0)) << rev.err;
    std::regex head(R"(\[(\d+)\] (SensorStatus|SystemStatus) \((\d+(ms|s)|0s)\))");
    // Number and sensor clock stamp of each printed event.
    auto heads = [&](const std::string& out) {
        // An event starts with its head line, followed by the Time line and the Ts line, so the
        // stamp is two lines below. " - Ts: " has 7 characters, which substr skips. Writing the
        // bound as i + 2 < size avoids the unsigned wrap that size() - 2 would have on short
        // output.
        std::vector<std::pair<int, long>> hs;
        auto ls = lines(out);
        for (size_t i = 0; i + 2 < ls.size(); ++i) {
            std::smatch m;
            if (std::regex_match(ls[i], m, head)) hs.emplace_back(std::stoi(m[1]), std::stol(ls[i + 2].substr(7)));
        }
        return hs;
    };
    for (const auto* out : {&fwd.out, &rev.out}) {
        auto hs = heads(*out);
        ASSERT_GE(hs.size(), 3u) << *out;
        // Every event keeps its number in both orders: 1 is the last one received.
        long newest = 0, oldest = hs.front().second;
        // The extremes are taken from the stamps alone, not from the position in the output, so
        // the same check serves both orders.
        for (const auto& [n, ts] : hs) newest = std::max(newest, ts), oldest = std::min(oldest, ts);
        for (const auto& [n, ts] : hs) {
            if (n == 1) {
                EXPECT_EQ(ts, newest);
            }
            if (n == static_cast<int>(hs.size())) {
                EXPECT_EQ(ts, oldest);
            }
        }
        // Plain order starts with the oldest event, which has the highest number, and reverse
        // order starts with number 1. The address of the text tells which of the two is being
        // looked at.
        EXPECT_EQ(hs.front().first, out == &fwd.out ? static_cast<int>(hs.size()) : 1);
    }
    EXPECT_TRUE(has(fwd.out, " - Status: ErrorI2C (12)\n   - Error1: 7\n   - Res: 1\n")) << fwd.out;
    // The scenario sets error2 to 0, and a zero error is left out of the output, while error1 with
    // 7 is printed.
    EXPECT_FALSE(has(fwd.out, "Error2"));
    // Pins the Time line directly above the Ts line, the layout that the lambda above relies on.
    EXPECT_TRUE(std::regex_search(fwd.out, std::regex(R"( - Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+\n - Ts: \d+\n)")));
}

TEST(Evbuf, JsonArrayAndReverse) {
    SimRun sim(kEvents);
    auto fwd = sim.run({"evbuf", "--format", "json"});
    ASSERT_TRUE(fwd.exited(0)) << fwd.err;
    auto rev = sim.run({"evbuf", "--format", "json", "--reverse"});
    auto a = json::parse(fwd.out), b = json::parse(rev.out);
    ASSERT_TRUE(a.is_array());
    ASSERT_GE(a.size(), 3u);
    // The sensor stayed plugged in between the runs: the later run sees the same
    // events first (their host times are worked out anew from each answer), then
    // the bus error its scenario starts with, and no second power-up.
    ASSERT_GT(b.size(), a.size()) << fwd.out << rev.out;
    // Plain order is oldest first, so a[i] is found i places from the end of b. With 3 events in a
    // and 4 in b, a[0] pairs with b[3] and a[2] with b[1]; b[0] is the new one. Since b is longer,
    // the index can't wrap.
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i]["ts"], b[b.size() - 1 - i]["ts"]);
        EXPECT_EQ(a[i].contains("system_status"), b[b.size() - 1 - i].contains("system_status"));
    }
    EXPECT_EQ(a[0]["system_status"]["status"], 1);  // power-up of the sensor's first run
    int powerUps = 0;
    // contains gives a bool, which adds 0 or 1. The bus error is a sensor status, so what is
    // counted here are the system events, and the one found must be the power-up.
    for (const auto& e : b) powerUps += e.contains("system_status");
    EXPECT_EQ(powerUps, 1) << rev.out;
    EXPECT_TRUE(a[0].contains("time") && a[0].contains("ts"));
}

TEST(Evbuf, InvalidFormat) {
    SimRun sim;
    auto r = sim.run({"evbuf", "--format", "yaml"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "invalid format specified\n");
}

}  // namespace
}  // namespace orva::test
