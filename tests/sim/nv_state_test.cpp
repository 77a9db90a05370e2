// The simulated sensors' stored state: what survives a restart, atomic writes, broken files, the state directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/scenario.h"
#include "sim/sensor.h"
#include "sim_helpers.h"
#include "support/temp_dir.h"
#include "support/env.h"

namespace orva::sim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, which the comparison with a broken file's content needs. A
// file that cannot be opened gives an empty text, and parsing that as JSON throws.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test a fresh state directory and a clock that moves only when the test advances it.
// Sensors made here share nothing but these two, so what a new sensor knows of an earlier one came
// through the state file.
class NvStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::makeTempDir("orva-sim-test");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { fs::remove_all(dir); }

    // Each call builds a new sensor object, as a restarted simulator would. The same serial number
    // leads to the same state file; the file itself is judged when the sensor is plugged in, so a
    // broken one does not fail here.
    std::shared_ptr<SimSensor> make(uint32_t serial = 100234) {
        auto cfg = climateSensor(serial);
        cfg.stateDir = dir.string();
        cfg.clock = clock;
        return *SimSensor::create(cfg);
    }
    // The state file is named after the serial number: 100234 gives 100234.json. A missing or
    // invalid file throws and so fails the test.
    nlohmann::json stored(uint32_t serial = 100234) { return nlohmann::json::parse(slurp(dir / fmt::format("{}.json", serial))); }

    // One simulation of `scenario` in the test's state directory, on the test's
    // clock: `body` sees the bus as the scenario started it; the simulation ends
    // with the sensors left as they are.
    void simulate(const std::string& scenario, const std::function<void(VirtualBus&, SimSensor&)>& body) {
        // A failed ASSERT in this function leaves only this function, and the calling test goes on
        // with its next line.
        auto sc = parseScenario(scenario, "test");
        ASSERT_TRUE(sc.ok()) << sc.error().message();
        VirtualBus bus;
        ASSERT_FALSE(startScenario(bus, *sc, dir.string(), clock));
        // Without latency the exchanges need no waiting in real time, and the manual clock alone
        // decides what the sensor answers.
        ASSERT_FALSE(bus.setLatency("/dev/hidraw3", 0ms));
        // The scenarios used with this helper must put their sensor at this path; any other path
        // gives a null pointer and stops here.
        auto s = std::dynamic_pointer_cast<SimSensor>(bus.device("/dev/hidraw3"));
        ASSERT_TRUE(s);
        body(bus, *s);
        // This must come before the bus is destroyed. A bus that just goes away cuts the power,
        // while endScenario leaves the sensors stored as still running, for the next simulation to
        // carry on.
        endScenario(bus);
    }

    // Status of one request with the given payload.
    static uint8_t ask(VirtualBus& bus, uint8_t cmd, std::vector<uint8_t> data = {}, std::vector<uint8_t>* answer = nullptr) {
        auto d = bus.openPath("/dev/hidraw3");
        // 0xFF marks a request that got no package at all. The tests expect other values, so it
        // cannot pass for a good answer.
        if (!d) return 0xFF;
        auto rx = testing::exchange(**d, testing::request(cmd, std::move(data)));
        if (!rx.Pkg) return 0xFF;
        // The caller's vector is written only when a package came; otherwise it keeps what it
        // held.
        if (answer) *answer = rx.Pkg->Data;
        return rx.Pkg->Status.code();
    }

    // The flags of a fresh climate reading: trigger, wait for conversion and pause, read.
    uint8_t readingFlags(VirtualBus& bus) {
        EXPECT_EQ(ask(bus, protocol::kCmdTrigger), 0);
        // Half a second of the manual clock passes with each reading, so callers have to count it
        // into their times.
        clock->advance(500ms);
        std::vector<uint8_t> d;
        EXPECT_EQ(ask(bus, protocol::kCmdReadCurrentData, {0x01}, &d), 0);
        // The flags are the upper four bits of the first byte: 0x25 would give 0x2. An answer
        // without data gives 0xFF, which four bits cannot reach.
        return d.empty() ? 0xFF : static_cast<uint8_t>(d[0] >> 4);
    }

    static int powerUps(const std::vector<SensorEvent>& evs) {
        int n = 0;
        // A true comparison adds one. The system mark is checked together with the status, since
        // sensor events carry a status too.
        for (const auto& ev : evs) n += ev.system && ev.status == kSystemPowerUp;
        return n;
    }

    fs::path dir;
    // The clock belongs to the fixture and not to a bus, so time can pass while no simulation
    // runs.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(NvStateTest, BootCountAndEventsSurviveRestarts) {
    {
        VirtualBus bus;
        auto s = make();
        ASSERT_FALSE(bus.plug(s, "/dev/hidraw3"));
        // The count is in the file as soon as the sensor is plugged in, not only after a clean
        // end.
        EXPECT_EQ(stored()["boot_count"], 1);
        clock->advance(1s);
        ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
        // Plugging by path alone brings back the same sensor object, and that counts as a new
        // power-up.
        ASSERT_FALSE(bus.plug("/dev/hidraw3"));
        EXPECT_EQ(s->bootCount(), 2u);
        clock->advance(1s);
        // The values 7, 8 and 9 are there to recognise this one event after the restart.
        s->injectBusError(kSensorErrorSPI, 7, 8, 9, 10ms);
    }  // the bus goes away: power off
    VirtualBus bus;
    // A new object on a new bus: the third power-up, and everything it knows of the first two was
    // read from the file.
    auto s = make();
    ASSERT_FALSE(bus.plug(s, "/dev/hidraw3"));
    EXPECT_EQ(s->bootCount(), 3u);
    auto evs = s->events();
    int powerUps = 0, spi = 0;
    for (size_t i = 0; i < evs.size(); ++i) {
        powerUps += evs[i].system && evs[i].status == kSystemPowerUp;
        spi += evs[i].status == kSensorErrorSPI && evs[i].err1 == 7 && evs[i].err2 == 8 && evs[i].res == 9;
        if (i > 0) {
            EXPECT_GT(evs[i].ts, evs[i - 1].ts) << "stamps keep rising across restarts";
        }
    }
    // One for the first plug, one for the plug after the unplug, and one for the new bus.
    EXPECT_EQ(powerUps, 3);
    // The stored event comes back once, neither lost nor doubled by the load.
    EXPECT_EQ(spi, 1);
    // Only the state file is left in the directory: the temporary files were renamed.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"100234.json"});
}

// Both simulations of a test use the same text, so that serial number and path agree and the
// second finds the sensor where the first left it.
constexpr const char* kPlugged =
    R"({"sensors": [{"preset": "climate", "serial": 100234, "path": "/dev/hidraw3", "warmup_ms": 1000}]})";

TEST_F(NvStateTest, SensorPluggedAtTheStartWentOnRunningBetweenSimulations) {
    std::vector<SensorEvent> before;
    uint32_t ticks = 0;
    simulate(kPlugged, [&](VirtualBus& bus, SimSensor& s) {
        // Seen for the first time: it powers up once, with its warm-up.
        EXPECT_EQ(s.bootCount(), 1u);
        EXPECT_EQ(powerUps(s.events()), 1);
        // The reading is taken at 0.5 s, inside the warm-up of one second.
        EXPECT_EQ(readingFlags(bus), 0x2);  // WarningError
        clock->advance(1s);
        // Copied last, when the warm-up is over, so that an event added by the next simulation
        // shows as a difference.
        before = s.events();
        ticks = s.ticksNow();
    });
    EXPECT_EQ(stored()["powered"], true);
    clock->advance(10s);  // no simulation runs, the sensor stays plugged in
    simulate(kPlugged, [&](VirtualBus& bus, SimSensor& s) {
        EXPECT_EQ(s.bootCount(), 1u);
        EXPECT_EQ(s.events(), before) << "no power-up, initialisation or warm-up events";
        // The tick counter runs on through the 10 s gap; a restarted sensor would be near zero.
        // The 40 ticks leave room for rounding.
        EXPECT_NEAR(static_cast<double>(s.ticksNow()), ticks + 10.0 * kTicksPerSecond, 40.0);
        EXPECT_EQ(readingFlags(bus), 0x0);
    });
}

TEST_F(NvStateTest, WarmUpUnderWayGoesOnBetweenSimulations) {
    // The warm-up of 2 s is longer than the first simulation and the gap together, so its start
    // falls into the gap and its end into the second simulation.
    const char* sc = R"({"sensors": [{"preset": "climate", "serial": 100234, "path": "/dev/hidraw3", "warmup_ms": 2000}]})";
    simulate(sc, [&](VirtualBus&, SimSensor& s) {
        clock->advance(100ms);
        EXPECT_EQ(s.events().size(), 2u);  // power-up and initialisation; warming up from 200 ms
    });
    // The clock is now at 600 ms, past the start of the warm-up at 200 ms.
    clock->advance(500ms);
    simulate(sc, [&](VirtualBus& bus, SimSensor& s) {
        auto evs = s.events();
        // The third event happened while nothing was running. It is added when the second
        // simulation starts, with the time at which it was due and not the time of loading.
        ASSERT_EQ(evs.size(), 3u);
        EXPECT_EQ(evs[2].status, kSensorWarmup);
        EXPECT_NEAR(static_cast<double>(evs[2].ts), 0.2 * kTicksPerSecond, 40.0) << "stamped when it happened";
        EXPECT_EQ(readingFlags(bus), 0x2);  // still warming up at 1.1 s
        // 0.1 s, 0.5 s, the 0.5 s of the reading and this second make 2.1 s, just past the end of
        // the warm-up.
        clock->advance(1s);
        evs = s.events();
        ASSERT_EQ(evs.size(), 4u);
        EXPECT_EQ(evs[3].status, kSensorReady);
        EXPECT_NEAR(static_cast<double>(evs[3].ts), 2.0 * kTicksPerSecond, 40.0);
        EXPECT_EQ(readingFlags(bus), 0x0);
    });
}

TEST_F(NvStateTest, AutonomousModeOutlastsTheSimulation) {
    const char* sc = R"({"sensors": [{"preset": "vibration", "serial": 100234, "path": "/dev/hidraw3"}]})";
    simulate(sc, [&](VirtualBus& bus, SimSensor& s) {
        EXPECT_EQ(ask(bus, protocol::kCmdTrigger, {0x03}), 0);
        EXPECT_EQ(s.mode(), SensorMode::Autonomous);
    });
    // Samples that would have been taken in this second must not show up in the buffer later.
    clock->advance(1s);
    simulate(sc, [&](VirtualBus& bus, SimSensor& s) {
        EXPECT_EQ(s.mode(), SensorMode::Autonomous);
        clock->advance(20ms);
        // 20 ms at 1000 samples a second make 20. Counting the gap as well would have given about
        // 1000 more.
        EXPECT_EQ(s.bufferedSamples(), 20u);  // sampling from the start of this simulation
        // A host starting its own stream: the counts are that stream's.
        EXPECT_EQ(ask(bus, protocol::kCmdTrigger, {0x01}), 0);
        // Leaving the mode and entering it again starts the counts at zero, so the next 10 ms give
        // 10 samples and not 30.
        EXPECT_EQ(ask(bus, protocol::kCmdTrigger, {0x03}), 0);
        clock->advance(10ms);
        EXPECT_EQ(s.producedSamples(), 10u);
        EXPECT_EQ(s.lostSamples(), 0u);
        EXPECT_EQ(s.bufferedSamples(), 10u);
    });
}

// Sensors the scenario plugs, and sensors that were unplugged in between, power up anew.
TEST_F(NvStateTest, SensorsPluggedLaterPowerUp) {
    // Leaves the sensor stored as powered, so the next simulation has to tell a running sensor
    // from one that is plugged in later.
    simulate(kPlugged, [&](VirtualBus&, SimSensor&) { clock->advance(1s); });
    simulate(R"({"sensors": [{"preset": "climate", "serial": 100234, "path": "/dev/hidraw3", "plugged": false}],
                 "timeline": [{"at_ms": 0, "event": "plug", "path": "/dev/hidraw3"}]})",
             [&](VirtualBus&, SimSensor& s) {
                 // The stored state says powered, but the timeline plugs the sensor, and that
                 // makes a second power-up.
                 EXPECT_EQ(s.bootCount(), 2u);
                 EXPECT_EQ(powerUps(s.events()), 2);
             });
    // The sensor runs on here with a count of 2; only the unplug changes the stored state to
    // unpowered.
    simulate(kPlugged, [&](VirtualBus& bus, SimSensor&) { ASSERT_FALSE(bus.unplug("/dev/hidraw3")); });
    EXPECT_EQ(stored()["powered"], false);
    simulate(kPlugged, [&](VirtualBus& bus, SimSensor& s) {
        EXPECT_EQ(s.bootCount(), 3u);  // plugged in again between the simulations
        EXPECT_EQ(powerUps(s.events()), 3);
        // A new power-up also starts the warm-up again, so the reading at 0.5 s carries the flag.
        EXPECT_EQ(readingFlags(bus), 0x2);
    });
}

TEST_F(NvStateTest, ResetCodeIsStored) {
    VirtualBus bus;
    auto s = make(555);
    ASSERT_FALSE(bus.plug(s, "/dev/hidraw3"));
    ASSERT_FALSE(bus.setLatency("/dev/hidraw3", 0ms));
    auto d = std::move(bus.openPath("/dev/hidraw3")).value();
    // Read with the low byte first, the leading four bytes are 0x022B, which is 555, the serial
    // number of this sensor. The last byte, 10, is the code that must be stored.
    auto rx = testing::exchange(*d, testing::request(protocol::kCmdReset, {0x2B, 0x02, 0x00, 0x00, 10}));
    ASSERT_TRUE(rx.Pkg.has_value());
    EXPECT_EQ(rx.Pkg->Status.code(), protocol::kStatusOk);
    // The code is read from the file while the sensor is still plugged in: it is written with the
    // reset, not at the end.
    EXPECT_EQ(stored(555)["last_reset_code"], 10);
    auto again = make(555);
    VirtualBus other;
    // Another path makes no difference, because the state is found by serial number.
    ASSERT_FALSE(other.plug(again, "/dev/hidraw5"));
    EXPECT_EQ(again->lastResetCode(), 10);
}

TEST_F(NvStateTest, MembersOfOtherPartsAreKept) {
    {
        std::ofstream out(dir / "100234.json");
        // A file with few members is valid. The count goes on from 4, and the member the sensor
        // does not use must survive the rewriting of the file.
        out << R"({"firmware_update": {"id": 3}, "boot_count": 4})";
    }
    VirtualBus bus;
    auto s = make();
    ASSERT_FALSE(bus.plug(s, "/dev/hidraw3"));
    EXPECT_EQ(s->bootCount(), 5u);
    auto doc = stored();
    EXPECT_EQ(doc["firmware_update"]["id"], 3);
    EXPECT_EQ(doc["boot_count"], 5);
}

// The parameter is the whole content of the state file.
class BrokenStateFile : public NvStateTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BrokenStateFile, IsReportedAndLeftAsItIs) {
    auto file = dir / "100234.json";
    {
        std::ofstream out(file);
        out << GetParam();
    }
    VirtualBus bus;
    // The sensor can be created; it is the plug that reads the file and refuses.
    auto err = bus.plug(make(), "/dev/hidraw3");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(file.string()), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("fix or remove"), std::string::npos) << err.message();
    EXPECT_FALSE(bus.plugged("/dev/hidraw3"));
    // The content must be unchanged to the byte, so that whoever repairs the file loses nothing.
    EXPECT_EQ(slurp(file), GetParam());
}

// The cases go from broken JSON to valid JSON with wrong content. Some depend on two members
// together: powered needs the time of saving, event stamps must not fall as from 5 to 4, and a
// release text is given as desc or desc_hex but not both. The 65 nested lists are one level more
// than the 64 that scenarios may have.
INSTANTIATE_TEST_SUITE_P(Files, BrokenStateFile,
                         ::testing::Values("{\"boot_count\": 1,", "[1, 2]", "{\"boot_count\": \"many\"}",
                                           "{\"clock\": -5}",
                                           "{\"events\": [{\"ts\": 5, \"kind\": \"alien\", \"status\": 1}]}",
                                           "{\"events\": [{\"ts\": 5, \"kind\": \"sensor\", \"status\": 1},"
                                           " {\"ts\": 4, \"kind\": \"sensor\", \"status\": 2}]}",
                                           "{\"powered\": \"yes\"}", "{\"powered\": true}",
                                           "{\"powered\": true, \"saved_at\": 1, \"mode\": \"fast\"}",
                                           "{\"powered\": true, \"saved_at\": 1, \"pending\": [{\"clock\": 9}]}",
                                           "{\"firmware\": {\"mode\": \"dfu\"}}",
                                           "{\"firmware\": {\"mode\": \"application\", \"application\": {\"sw_number\": 769,"
                                           " \"sw_major\": 1, \"sw_minor\": 9, \"desc_hex\": \"zz\"}}}",
                                           "{\"firmware\": {\"mode\": \"application\", \"application\": {\"sw_number\": 769,"
                                           " \"sw_major\": 1, \"sw_minor\": 9, \"desc\": \"a\", \"desc_hex\": \"61\"}}}",
                                           std::string(65, '[') + std::string(65, ']'),
                                           "{\"firmware\": {\"mode\": \"application\", \"application\": {\"sw_number\": 769}}}",
                                           "{\"user_config\": \"zz\", \"user_lock\": \"\"}",
                                           "{\"user_config\": \"0200\"}",
                                           "{\"calibration_config\": \"6500\", \"calibration_lock\": \"01\"}"));

TEST_F(NvStateTest, FirmwareInFlashIsStored) {
    // A release text is any bytes a signed description carried: one that is
    // not UTF-8 is stored as its bytes in hexadecimal.
    const std::pair<const char*, std::string> releases[] = {
        {R"("desc": "beta")", "beta"},
        {R"("desc_hex": "ff1b5b324a00")", std::string("\xff\x1b[2J\0", 6)},
    };
    // The second text is given with its length of 6, since it ends in a zero byte that would
    // otherwise be lost. Opening the file anew in each round empties it, so the rounds do not mix.
    for (const auto& [member, desc] : releases) {
        {
            std::ofstream out(dir / "100234.json");
            out << R"({"firmware": {"mode": "application", "application": {"sw_number": 769, "sw_major": 1, "sw_minor": 9, )"
                << member << "}}}";
        }
        VirtualBus bus;
        auto s = make();
        ASSERT_FALSE(bus.plug(s, "/dev/hidraw3"));
        EXPECT_EQ(s->application(), (InstalledApplication{769, 1, 9, desc}));
        // The USB release holds the major number in the upper byte and the minor in the lower: 1
        // and 9 give 0x0109.
        EXPECT_EQ(bus.ports()[0].info.Release, 0x0109);
        ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
        // Written back in the same form.
        EXPECT_EQ(stored()["firmware"]["application"], nlohmann::json::parse(std::string("{\"sw_number\": 769, "
                                                                              "\"sw_major\": 1, \"sw_minor\": 9, ") +
                                                                              member + "}"));
    }
    // Stored as running the bootloader, without an application.
    {
        std::ofstream out(dir / "100234.json");
        out << R"({"firmware": {"mode": "bootloader", "application": null}})";
    }
    VirtualBus other;
    auto t = make();
    ASSERT_FALSE(other.plug(t, "/dev/hidraw3"));
    EXPECT_EQ(t->firmwareMode(), FirmwareMode::Bootloader);
    EXPECT_FALSE(t->application());
    // The bootloader shows itself on USB under its own product name, so a host can tell the mode
    // from the port list.
    EXPECT_EQ(other.ports()[0].info.Product, "Qz7 Bootloader");
    EXPECT_EQ(stored()["firmware"]["mode"], "bootloader");
}

TEST(StateDir, EnvironmentDecidesWhere) {
    // Keeps what a variable held before the test. The empty optional stands for a variable that
    // was not set.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    // The variables in the order they count, each with its value and the
    // folder it gives while it is the first one set.
    struct Place {
        const char* name;
        const char* value;
        const char* dir;
    };
#ifdef _WIN32
    const Place places[] = {{"ORVA_SIM_STATE", "C:\\a", "C:\\a"},
                            {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\orva-sim"}};
#else
    const Place places[] = {{"ORVA_SIM_STATE", "/tmp/a", "/tmp/a"},
                            {"XDG_STATE_HOME", "/tmp/x", "/tmp/x/orva-sim"},
                            {"HOME", "/home/u", "/home/u/.local/state/orva-sim"}};
#endif
    std::vector<Saved> saved;
    for (const auto& p : places) {
        // The value is copied before setEnv is called, because the pointer from getenv may become
        // invalid when the environment changes.
        const char* v = std::getenv(p.name);
        saved.push_back({p.name, v ? std::optional<std::string>(v) : std::nullopt});
        orva::test::setEnv(p.name, p.value);
    }
    // All variables are set at first, so each round shows that the first one left wins over those
    // after it. Removing it then lets the next one count.
    for (const auto& p : places) {
        EXPECT_EQ(defaultStateDir(), p.dir) << p.name;
        orva::test::unsetEnv(p.name);
    }
    EXPECT_EQ(defaultStateDir(), "");
    // The checks above do not leave the test early, so this always runs and later tests in the
    // process find their environment as it was.
    for (auto& s : saved) {
        if (s.value)
            orva::test::setEnv(s.name, s.value->c_str());
        else
            orva::test::unsetEnv(s.name);
    }
}

}  // namespace
}  // namespace orva::sim
