// The real orva-cmd on hidapi's hidraw back-end: discover, value, evbuf and the
// choice of sensor, with sensors behind hubs of a mocked Linux machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "hidraw/testbed.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A quick climate sensor on a front port of the maker's 16-port hub, and a fast
// vibration sensor on a root port.
const char* kTwo = R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [
  {"preset": "climate", "serial": 4001, "path": "/dev/hidraw0", "port": "1-3.2.4",
   "conversion_time_ms": 5, "pause_time_ms": 0, "latency_ms": 2},
  {"preset": "vibration", "serial": 4002, "path": "/dev/hidraw1", "port": "1-5"}]})";

// Builds a new machine on each call, returned in place without a copy. A test that unplugs a
// sensor or changes its mode therefore leaves nothing behind for the next one.
HidrawTestbed twoSensors() { return HidrawTestbed(kTwo); }

// ---------------------------------------------------------------- discover

TEST(HidrawDiscover, OneReportEachWayWithTheSerialInTheDebugLines) {
    HidrawTestbed tb(kTwo);
    auto r = tb.run({"-vvv", "discover"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    // The whole command line is pinned down to its checksum, while the reply below is compared
    // just up to its opening bracket, so the test does not depend on the six data bytes.
    EXPECT_EQ(countOf(r.err, "DEBUG: <<< [4001] cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: 103\n"), 1) << r.err;
    EXPECT_EQ(countOf(r.err, "DEBUG: >>> [4001] status: 0 (Ok), seq: 1, len: 6, data: ["), 1) << r.err;
    // Counting the bare arrows over the whole output catches a retry or a second exchange that the
    // two full lines above would let pass.
    EXPECT_EQ(countOf(r.err, "<<<"), 1);
    EXPECT_EQ(countOf(r.err, ">>>"), 1);
    EXPECT_FALSE(has(r.err, "ERROR")) << r.err;
    // hidraw got one write of report number 0 and the whole 64-byte report.
    auto w = tb.bus().written("/dev/hidraw0");
    // An assertion and not an expectation, because the lines below index the first report.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].size(), 64u);
    EXPECT_EQ(w[0][0], 0x01) << "address 1 right after the report number";
}

// ---------------------------------------------------------------- value

TEST(HidrawValue, HumanFormHeaderAndOneLinePerChannel) {
    auto tb = twoSensors();
    // No sensor is named, so the first one listed answers: the climate sensor 4001, whose three
    // channels make up the reading.
    auto r = tb.run({"value"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto ls = lines(r.out);
    // One header and three channels. The test must stop here on another count, as the lines are
    // indexed one by one below.
    ASSERT_EQ(ls.size(), 4u) << r.out;
    // The time comes from the running clock, so its shape is checked and not its value: a day
    // padded with a blank or a zero, and at most one decimal of a second.
    EXPECT_TRUE(std::regex_match(ls[0], std::regex(R"(Orva Climate 3 \(SN4001\), [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d(\.\d)?)")))
        << ls[0];
    // regex_match has to cover the whole line, so text after the unit fails it too. Temperature
    // may be negative and has two decimals, humidity has one and no sign; for pressure just the
    // label is compared.
    EXPECT_TRUE(std::regex_match(ls[1], std::regex(R"(1: Temperature \(T\)        : -?\d+\.\d\d °C)"))) << ls[1];
    EXPECT_TRUE(std::regex_match(ls[2], std::regex(R"(2: Relative humidity \(RH\) : \d+\.\d %)"))) << ls[2];
    EXPECT_TRUE(has(ls[3], "3: Pressure (p)           : "));
}

TEST(HidrawValue, JsonReadingsCountedAtTheInterval) {
    auto tb = twoSensors();
    auto r = tb.run({"--serial", "4001", "value", "--count", "3", "--interval", "100ms", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto ls = lines(r.out);
    // With a count of 3 the output is three lines, each a JSON document of its own, and not one
    // array.
    ASSERT_EQ(ls.size(), 3u) << r.out;
    for (size_t i = 0; i < ls.size(); ++i) {
        auto j = json::parse(ls[i]);
        EXPECT_EQ(j["serial"], 4001);
        // Readings are counted from 1, so the line at index 0 has cnt 1 and the last one has cnt
        // 3.
        EXPECT_EQ(j["cnt"], i + 1);
        ASSERT_EQ(j["values"].size(), 3u);
        EXPECT_EQ(j["values"][1]["name"], "Relative humidity");
        EXPECT_TRUE(j["values"][0]["value"].is_number());
    }
}

TEST(HidrawValue, FastStreamOfTheVibrationSensor) {
    auto tb = twoSensors();
    // No format is given here, yet each line is parsed as JSON below: the fast stream has to come
    // out as JSON lines by itself.
    auto r = tb.run({"--path", "/dev/hidraw1", "value", "--fast", "--count", "50", "--quiet"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto ls = lines(r.out);
    ASSERT_EQ(ls.size(), 50u) << r.out;
    for (const auto& l : ls) {
        auto j = json::parse(l);
        EXPECT_EQ(j["serial"], 4002);
        EXPECT_EQ(j["values"].size(), 4u);
        // The count of a reading belongs to the normal mode tested above; lines of the fast stream
        // must come without it.
        EXPECT_FALSE(j.contains("cnt"));
    }
    // The stream was stopped at the end: the sensor is back in normal mode.
    EXPECT_EQ(tb.sensor("/dev/hidraw1")->mode(), sim::SensorMode::Normal);
}

// ---------------------------------------------------------------- evbuf

TEST(HidrawEvbuf, JsonEventsOfThePowerUp) {
    // The bus error is set for time 0, so it should be in the buffer by the time the program reads
    // it. With one event per page, three events cannot come in a single page.
    HidrawTestbed tb(R"({"sensors": [{"preset": "climate", "serial": 4010, "path": "/dev/hidraw2", "port": "1-1",
                                       "events_per_page": 1}],
        "timeline": [{"at_ms": 0, "event": "bus_error", "path": "/dev/hidraw2", "status": 12, "error1": 7, "recover_ms": 20}]})");
    auto r = tb.run({"evbuf", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto a = json::parse(r.out);
    ASSERT_TRUE(a.is_array());
    // A lower bound, since the test fixes the first event and the presence of the bus error but
    // not how many events there are.
    ASSERT_GE(a.size(), 3u) << r.out;
    EXPECT_EQ(a[0]["system_status"]["status"], 1);  // power-up
    // The bus error is searched for in the whole array, because its position after the power-up
    // event is not part of what is tested.
    bool busError = false;
    for (const auto& e : a) busError |= e.contains("sensor_status") && e["sensor_status"]["status"] == 12;
    EXPECT_TRUE(busError) << r.out;
    // The second run must still find the bus error that the first one printed, so reading the
    // buffer must not empty it.
    auto human = tb.run({"evbuf"});
    ASSERT_TRUE(human.exited(0)) << human.err;
    EXPECT_TRUE(has(human.out, " - Status: ErrorI2C (12)\n   - Error1: 7\n")) << human.out;
}

// ---------------------------------------------------------------- choosing the sensor

TEST(HidrawSelection, BySerialOrPathAndTheFailures) {
    auto tb = twoSensors();
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string serialSeen;  // in the debug lines; empty: no exchange
        std::string err;         // standard error without debug lines, when checked
    };
    // The serial 400 is the beginning of both 4001 and 4002 and must still match neither: a serial
    // counts as a whole.
    for (const Row& row : std::vector<Row>{
             {{"--serial", "4002"}, 0, "4002", ""},
             {{"--serial", "4001"}, 0, "4001", ""},
             {{}, 0, "4001", ""},  // the first one hidapi lists
             {{"--path", "/dev/hidraw1"}, 0, "4002", ""},
             {{"--path", "/dev/hidraw1", "--serial", "4001"}, 0, "4002", ""},  // the path wins
             {{"--serial", "400"}, 1, "", "no orva device found\n"},
             {{"--serial", "999"}, 1, "", "no orva device found\n"},
         }) {
        // The options that choose the sensor stand before the command. The debug level is needed
        // because discover prints nothing on standard output; the debug lines alone tell which
        // sensor answered.
        auto args = row.args;
        args.insert(args.begin(), "-vvv");
        args.push_back("discover");
        auto r = tb.run(args);
        std::string what = ::testing::PrintToString(row.args);
        EXPECT_TRUE(r.exited(row.status)) << what << r.err;
        if (!row.serialSeen.empty()) {
            EXPECT_TRUE(has(r.err, "<<< [" + row.serialSeen + "] cmd: 1 (Discover)")) << what << r.err;
        } else {
            EXPECT_FALSE(has(r.err, "<<<")) << what << r.err;
        }
        // What is left without debug and info lines is the message a user would see at the normal
        // level. It is put together again with its line ends to compare it exactly.
        std::string plain;
        for (const auto& l : lines(r.err))
            if (!l.starts_with("DEBUG: ") && !l.starts_with("INFO: ")) plain += l + "\n";
        if (row.status != 0) {
            EXPECT_EQ(plain, row.err) << what;
        }
    }
}

TEST(HidrawSelection, PathOfNoDeviceIsHidapisOpenFailure) {
    auto tb = twoSensors();
    auto r = tb.run({"--path", "/dev/hidraw7", "discover"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_TRUE(r.err.starts_with("hidapi: ")) << r.err;
    EXPECT_TRUE(has(r.err, "/dev/hidraw7")) << r.err;
    // A path that was asked for must not end in the general message, which is for a search that
    // found nothing.
    EXPECT_NE(r.err, "no orva device found\n");
}

// hidapi takes any file for a hidraw node, and crashed on some: a path that
// names anything but a hidraw node is refused before the open, as an open
// failure ends a command. A path that names nothing is hidapi's open failure.
TEST(HidrawSelection, PathThatIsNoHidrawNodeIsRefused) {
    auto tb = twoSensors();
    const std::vector<std::vector<std::string>> commands = {{"value"}, {"info"}, {"discover"}, {"config", "read-user"}};
    for (const auto& cmd : commands) {
        // A regular file, two character devices and a directory. The character devices matter
        // most, as a hidraw node is one as well and the file type alone cannot tell them apart.
        for (const std::string path : {"/etc/passwd", "/dev/null", "/dev/zero", "/"}) {
            std::vector<std::string> args{"--path", path};
            args.insert(args.end(), cmd.begin(), cmd.end());
            auto r = tb.run(args);
            std::string what = ::testing::PrintToString(args);
            EXPECT_TRUE(r.exited(1)) << what << r.err;
            // The exact text shows that the refusal comes from the program, as a failure inside
            // hidapi begins with its name.
            EXPECT_EQ(r.err, path + ": not a hidraw device\n") << what;
            EXPECT_EQ(r.out, "") << what;
        }
        std::vector<std::string> args{"--path", "/dev/hidraw7"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        auto r = tb.run(args);
        EXPECT_TRUE(r.exited(1)) << r.err;
        EXPECT_TRUE(r.err.starts_with("hidapi: ")) << r.err;
    }
    // The sensors' own nodes still open.
    auto ok = tb.run({"--path", "/dev/hidraw1", "discover"});
    EXPECT_TRUE(ok.exited(0)) << ok.err;
}

TEST(HidrawSelection, NoSensorOnTheMachine) {
    // A hub is plugged in although there is no sensor, so the search has USB devices to look at
    // and must not take one for a sensor.
    HidrawTestbed tb(R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}], "sensors": []})");
    for (const char* cmd : {"discover", "value", "evbuf"}) {
        auto r = tb.run({cmd});
        EXPECT_TRUE(r.exited(1)) << cmd << r.err;
        EXPECT_EQ(r.err, "no orva device found\n") << cmd;
        EXPECT_EQ(r.out, "");
    }
}

// ---------------------------------------------------------------- unplug

TEST(HidrawUnplug, DuringEndlessReadingsEndsWithDisconnectedWithinASecond) {
    auto tb = twoSensors();
    ProcessOptions o;
    // A count of -1 reads without end, so just the unplug or the time limit below can end the
    // program.
    o.args = {"--serial", "4001", "value", "--count", "-1", "--interval", "100ms", "--format", "json"};
    o.timeout = 20s;
    std::optional<std::chrono::steady_clock::time_point> unpluggedAt;
    o.onOutput = [&](const ProcessResult& sofar) {
        // Waits for three complete readings, so that the unplug hits a running series and not the
        // start. The empty optional makes sure it happens once, though the callback runs again
        // with later output.
        if (!unpluggedAt && lines(sofar.out).size() >= 3) {
            ASSERT_FALSE(tb.unplug("/dev/hidraw0"));
            // Taken after unplug() has returned, which is when the node is gone, so the second
            // allowed below starts at the loss itself.
            unpluggedAt = std::chrono::steady_clock::now();
        }
    };
    auto r = tb.run(o);
    ASSERT_TRUE(unpluggedAt) << r.out << r.err;
    EXPECT_TRUE(r.exited(1)) << r.exitCode << " " << r.err;
    ASSERT_FALSE(lines(r.err).empty());
    EXPECT_EQ(lines(r.err).back(), "disconnected") << r.err;
    EXPECT_LT(r.ended - *unpluggedAt, 1s);
    // Parsing without exceptions marks bad text as discarded. A reading cut off by the unplug
    // would show up here as a broken line.
    for (const auto& l : lines(r.out)) EXPECT_FALSE(json::parse(l, nullptr, false).is_discarded()) << l;
}

TEST(HidrawUnplug, GoneSensorIsNotFoundAndServesAgainWhenPluggedBack) {
    auto tb = twoSensors();
    ASSERT_FALSE(tb.unplug("/dev/hidraw0"));
    // The testbed is asked first, so that a failure below points to the program and not to a node
    // that is still there.
    EXPECT_EQ(tb.usbDeviceOf("/dev/hidraw0"), "");
    auto gone = tb.run({"--serial", "4001", "discover"});
    EXPECT_TRUE(gone.exited(1));
    EXPECT_EQ(gone.err, "no orva device found\n");
    auto byPath = tb.run({"--path", "/dev/hidraw0", "discover"});
    EXPECT_TRUE(byPath.exited(1));
    EXPECT_TRUE(byPath.err.starts_with("hidapi: ")) << byPath.err;

    ASSERT_FALSE(tb.plug("/dev/hidraw0"));
    // The bus puts the sensor back at its old port. The testbed names that place as sysfs does,
    // with dots, where the program's chain has 1-3-2-4.
    EXPECT_EQ(tb.usbDeviceOf("/dev/hidraw0"), "1-3.2.4");
    auto back = tb.run({"--serial", "4001", "value", "--format", "json"});
    ASSERT_TRUE(back.exited(0)) << back.err;
    EXPECT_EQ(json::parse(back.out)["serial"], 4001);
}

}  // namespace
}  // namespace orva::test
