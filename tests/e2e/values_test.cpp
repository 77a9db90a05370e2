// values runs as a process against simulated sensors: the sensor list, many
// sensors at once, fast mode, sensors plugged, unplugged and plugged back.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/text.h"
#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A quick climate sensor, a fast vibration sensor and a climate sensor that
// is plugged in later.
const char* kThree = R"({"sensors": [
  {"preset": "climate", "serial": 3001, "path": "/dev/hidraw1", "conversion_time_ms": 5, "pause_time_ms": 0},
  {"preset": "vibration", "serial": 3002, "path": "/dev/hidraw2"},
  {"preset": "climate", "serial": 3003, "path": "/dev/hidraw3", "conversion_time_ms": 5, "pause_time_ms": 0,
   "plugged": false}]})";

// One reading line.
struct Reading {
    uint32_t serial = 0;
    text::SysTime time;
    bool hasCnt = false;
    json doc;
};

// Every line of standard output must be one whole JSON reading.
std::vector<Reading> readings(const std::string& out) {
    std::vector<Reading> rs;
    for (const auto& l : lines(out)) {
        json j = json::parse(l, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not one JSON document: " << l;
        if (j.is_discarded()) continue;
        Reading r;
        r.serial = j.value("serial", 0u);
        auto t = text::parseRfc3339(j.value("time", ""));
        EXPECT_TRUE(t) << l;
        if (t) r.time = *t;
        r.hasCnt = j.contains("cnt");
        r.doc = std::move(j);
        rs.push_back(std::move(r));
    }
    return rs;
}

std::vector<Reading> of(const std::vector<Reading>& rs, uint32_t serial) {
    std::vector<Reading> out;
    for (const auto& r : rs)
        if (r.serial == serial) out.push_back(r);
    return out;
}

std::map<uint32_t, int> counts(const std::vector<Reading>& rs) {
    std::map<uint32_t, int> n;
    for (const auto& r : rs) ++n[r.serial];
    return n;
}

ProcessResult runValues(const SimRun& sim, std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    o.timeout = 20s;
    return sim.run(o);
}

TEST(Values, NeitherSensorsNorAll) {
    SimRun sim(kThree);
    auto r = runValues(sim, {"values"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err, "no sensors specified\n");
    EXPECT_EQ(r.out, "");
}

TEST(Values, EveryEntrySkippedServesNothing) {
    // Skipped entries stay out of the filters; with none left and no --all the
    // command ends rather than serving every sensor.
    SimRun sim(kThree);
    auto r = runValues(sim, {"--exit-after", "2s", "values", "-s", "3001+x", "-s", "3002+-1s"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err,
              "3001+x: parsing \"x\": invalid syntax, skipping sensor\n"
              "3002+-1s: negative value for 'interval', skipping sensor\n"
              "no sensors specified\n");
    EXPECT_EQ(r.out, "");
}

TEST(Values, AnIntervalNoNumberCanHoldIsInvalidSyntax) {
    SimRun sim(kThree);
    auto r = runValues(sim, {"--exit-after", "2s", "values", "-s", "3001+9223372037s"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err,
              "3001+9223372037s: parsing \"9223372037s\": invalid syntax, skipping sensor\n"
              "no sensors specified\n");
}

TEST(Values, SkippedEntryIsNotServedWhileOthersAre) {
    SimRun sim(kThree);
    auto r = runValues(sim, {"--exit-after", "1500ms", "values", "-s", "3001+x", "-s", "/dev/hidraw2", "-q"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "3001+x: parsing \"x\": invalid syntax, skipping sensor\n");
    auto n = counts(readings(r.out));
    EXPECT_EQ(n.count(3001), 0u);
    EXPECT_GE(n[3002], 1);
    // quiet: channel and value only
    auto rs = readings(r.out);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].doc["values"][0].size(), 2u) << rs[0].doc;
}

TEST(Values, AllInterleavesWholeLinesOfEverySensor) {
    SimRun sim(kThree);
    auto r = runValues(sim, {"--exit-after", "2500ms", "values", "--all"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto rs = readings(r.out);
    auto n = counts(rs);
    EXPECT_EQ(n.size(), 2u);  // 3003 is not plugged in
    EXPECT_GE(n[3001], 2);
    EXPECT_GE(n[3002], 2);
    // Line by line, not one sensor after the other.
    size_t firstOf3002 = 0, lastOf3001 = 0;
    for (size_t i = 0; i < rs.size(); ++i) {
        if (rs[i].serial == 3001) lastOf3001 = i;
        if (rs[i].serial == 3002 && firstOf3002 == 0) firstOf3002 = i + 1;
    }
    EXPECT_GT(lastOf3001 + 1, firstOf3002);
    for (const auto& x : rs) EXPECT_EQ(x.doc["values"][0].value("name", ""), x.serial == 3001 ? "Temperature" : "Acceleration X");
}

TEST(Values, IntervalSettingReadsTwiceASecond) {
    SimRun sim(kThree);
    auto r = runValues(sim, {"--exit-after", "2200ms", "values", "-s", "3001+500ms"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    auto rs = readings(r.out);
    ASSERT_GE(rs.size(), 3u);
    // Reading times follow the 500 ms ticks (a tick missed under load skips ahead).
    for (size_t i = 1; i < rs.size(); ++i) {
        auto d = rs[i].time - rs[i - 1].time;
        EXPECT_EQ(d % 500ms, 0ms);
        EXPECT_GT(d, 0ms);
    }
}

TEST(Values, FastWhereSupportedEverySecondOtherwise) {
    SimRun sim(kThree);
    auto r = runValues(sim, {"--exit-after", "2500ms", "values", "-s", "3001+F", "-s", "3002+f"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto rs = readings(r.out);
    auto slow = of(rs, 3001), fast = of(rs, 3002);
    ASSERT_GE(slow.size(), 2u);
    EXPECT_LE(slow.size(), 4u);
    for (size_t i = 1; i < slow.size(); ++i) EXPECT_EQ((slow[i].time - slow[i - 1].time) % 1s, 0ms);
    EXPECT_TRUE(slow[0].hasCnt);
    EXPECT_GE(fast.size(), 200u);  // 1000 samples/s
    EXPECT_FALSE(fast[0].hasCnt);  // stream samples have no counter
}

TEST(Values, SensorsComingAndGoingAreServedAnew) {
    SimRun sim(R"({"sensors": [
      {"preset": "climate", "serial": 3001, "path": "/dev/hidraw1", "conversion_time_ms": 5, "pause_time_ms": 0},
      {"preset": "climate", "serial": 3003, "path": "/dev/hidraw3", "conversion_time_ms": 5, "plugged": false}],
     "timeline": [
      {"at_ms": 500, "event": "plug", "path": "/dev/hidraw3"},
      {"at_ms": 900, "event": "unplug", "path": "/dev/hidraw1"},
      {"at_ms": 1500, "event": "plug", "path": "/dev/hidraw1"}]})");
    auto r = runValues(sim, {"--exit-after", "3s", "values", "-s", "3001+200ms", "-s", "/dev/hidraw3+200ms"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    // The unplugged sensor's thread ends with its error line.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("3001/Orva Climate 3: (disconnected|.*hid device closed)\n"))) << r.err;
    auto rs = readings(r.out);
    // Plugged in during the run: found and served.
    EXPECT_GE(of(rs, 3003).size(), 3u);
    // Back again after 600 ms off the bus: a gap, then readings from a fresh start.
    auto a = of(rs, 3001);
    size_t gapAt = 0;
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i].time - a[i - 1].time >= 400ms) gapAt = i;
    ASSERT_GT(gapAt, 0u) << r.out;
    EXPECT_GE(a.size() - gapAt, 3u);
    EXPECT_EQ(a[gapAt].doc.value("cnt", -1), 1);
}

TEST(Values, UnidentifiedSensorIsNamedAndRetried) {
    SimRun sim(R"({"sensors": [
      {"preset": "climate", "serial": 3001, "path": "/dev/hidraw1", "conversion_time_ms": 5, "pause_time_ms": 0}],
     "timeline": [{"at_ms": 0, "event": "drop", "path": "/dev/hidraw1"}]})");
    auto r = runValues(sim, {"--exit-after", "2s", "values", "-s", "3001"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "3001: discover: rx timeout\n");
    EXPECT_GE(readings(r.out).size(), 1u);
}

// A reader that goes away ends every sensor's loop and the command; the fast
// sensor is told to stop. A full disk is a failure with its reason.
TEST(Values, AReaderThatGoesAwayEndsTheRun) {
    ORVA_NEEDS_POSIX_SHELL();
    SimRun sim(kThree);
    const std::string report = (sim.dir() / "report.json").string();
    auto r = sim.shell("export ORVA_SIM_REPORT=" + report +
                           R"(; "$ORVA_SIM" values -s 3001+100ms -s 3002+F | head -3; echo "status ${PIPESTATUS[0]}" >&2)",
                       20s);
    ASSERT_FALSE(r.timedOut) << "the run did not end";
    EXPECT_EQ(r.err, "status 0\n");
    EXPECT_EQ(lines(r.out).size(), 3u);
    std::ifstream in(report);
    bool seen = false;
    for (std::string l; std::getline(in, l);) {
        auto j = json::parse(l);
        if (j["serial"] != 3002) continue;
        seen = true;
        EXPECT_EQ(j["mode"], "normal") << "the sensor was left in autonomous mode";
    }
    EXPECT_TRUE(seen);

    auto full = sim.shell(R"("$ORVA_SIM" values --all > /dev/full)", 20s);
    ASSERT_FALSE(full.timedOut) << "the run did not end";
    EXPECT_TRUE(full.exited(1));
    EXPECT_EQ(full.err, "error writing to standard output: No space left on device\n");
}

// The machine is at its limit on threads for a while (ulimit -u, a
// container's pids.max): a sensor plugged in meanwhile is taken up once threads
// can be had again, and the sensor already served in fast mode goes on. Both
// are told to stop at the end.
TEST(Values, ASensorPluggedAtTheThreadLimitIsServedOnceThreadsAreBack) {
    SimRun sim(R"({"sensors": [
      {"preset": "vibration", "serial": 3002, "path": "/dev/hidraw2"},
      {"preset": "vibration", "serial": 3004, "path": "/dev/hidraw4", "plugged": false}],
     "timeline": [
      {"at_ms": 800, "event": "thread_limit", "ms": 1500},
      {"at_ms": 1000, "event": "plug", "path": "/dev/hidraw4"}]})");
    const std::string report = (sim.dir() / "report.json").string();
    ProcessOptions o;
    o.args = {"--exit-after", "4s", "values", "-s", "3002+F", "-s", "3004+F"};
    o.env["ORVA_SIM_REPORT"] = report;
    o.timeout = 20s;
    auto r = sim.run(o);
    EXPECT_TRUE(r.exited(0)) << r.err;
    auto rs = readings(r.out);
    EXPECT_FALSE(of(rs, 3002).empty());
    EXPECT_FALSE(of(rs, 3004).empty()) << r.err;
    std::ifstream in(report);
    std::map<uint32_t, std::string> modes;
    for (std::string l; std::getline(in, l);) {
        auto j = json::parse(l);
        modes[j["serial"].get<uint32_t>()] = j["mode"].get<std::string>();
    }
    EXPECT_EQ(modes, (std::map<uint32_t, std::string>{{3002, "normal"}, {3004, "normal"}}))
        << "a sensor was left in autonomous mode";
}

TEST(Values, InterruptEndsTheRunQuietly) {
    ORVA_NEEDS_INTERRUPTS();
    SimRun sim(kThree);
    ProcessOptions o;
    o.args = {"values", "--all", "-q"};
    o.interruptOnOutput = "\"serial\":3001";
    o.timeout = 20s;
    auto r = sim.run(o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    readings(r.out);
}

}  // namespace
}  // namespace orva::test
