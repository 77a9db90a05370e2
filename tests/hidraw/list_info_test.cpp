// list and info on hidapi's hidraw back-end and the Linux sysfs source: the hub
// chain and the maker's hub with its front port come from the mocked /sys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hidraw/testbed.h"
#include "support/eventually.h"
#include "support/sim_run.h"
#include "support/yaml_json.h"

namespace orva::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// On front port 7 of the maker's 16-port hub with serial 1234 in root port 3 of
// bus 1 (head hub 1-3, its port 2, the port 4 of the hub there), and one sensor
// straight in root port 5 of bus 2.
const char* kHubAndRoot = R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [
  {"preset": "climate", "serial": 4301, "path": "/dev/hidraw0", "port": "1-3.2.4"},
  {"preset": "vibration", "serial": 4302, "path": "/dev/hidraw1", "port": "2-5"}]})";

TEST(HidrawList, ChainAndFrontPortFromSysfs) {
    HidrawTestbed tb(kHubAndRoot);
    auto r = tb.run({"list", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto j = Json::parse(r.out);
    EXPECT_EQ(j["4301"]["usb"], Json::parse(R"({"path": "/dev/hidraw0", "serial": "4301", "manufacturer": "Tarnik",
        "product": "Qz7", "chain": "1-3-2-4", "orva_hub": {"serial": 1234, "type": "Tarnik OrvaHub 1/16", "port": 7}})"))
        << r.out;
    EXPECT_EQ(j["4302"]["usb"], Json::parse(R"({"path": "/dev/hidraw1", "serial": "4302", "manufacturer": "Tarnik",
        "product": "Qz7", "chain": "2-5"})"))
        << r.out;
    auto human = tb.run({"list"});
    ASSERT_TRUE(human.exited(0)) << human.err;
    EXPECT_EQ(yamlToJson(human.out), j) << human.out;
}

// More than ten buses, as on a desktop with add-in cards or a dock (every xHCI
// controller takes two): sysfs has them all, and the walk visits them all.
TEST(HidrawList, ChainsOnBusesBeyondTheTenth) {
    HidrawTestbed tb(R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "11-3"}],
      "sensors": [{"preset": "climate", "serial": 4311, "path": "/dev/hidraw0", "port": "12-1"},
                  {"preset": "climate", "serial": 4312, "path": "/dev/hidraw1", "port": "11-3.2.4"},
                  {"preset": "climate", "serial": 4313, "path": "/dev/hidraw2", "port": "30-2"}]})");
    auto r = tb.run({"list", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = Json::parse(r.out);
    EXPECT_EQ(j["4311"]["usb"]["chain"], "12-1") << r.out;
    EXPECT_EQ(j["4312"]["usb"]["chain"], "11-3-2-4") << r.out;
    EXPECT_EQ(j["4312"]["usb"]["orva_hub"]["port"], 7) << r.out;
    EXPECT_EQ(j["4313"]["usb"]["chain"], "30-2") << r.out;
}

TEST(HidrawList, FrontPortsOfTheMakersHubs) {
    // Sensors placed by front port, as the simulator wires the maker's hubs;
    // the program finds the front port from the chain in sysfs.
    HidrawTestbed tb(R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"},
                                  {"type": "oh1.8", "serial": 42, "port": "1-4"},
                                  {"type": "oh1.4", "serial": 7, "port": "2-1"}],
      "sensors": [
        {"preset": "climate", "serial": 4311, "path": "/dev/hidraw1", "hub": 1234, "front_port": 1},
        {"preset": "climate", "serial": 4312, "path": "/dev/hidraw2", "hub": 1234, "front_port": 12},
        {"preset": "climate", "serial": 4313, "path": "/dev/hidraw3", "hub": 1234, "front_port": 16},
        {"preset": "climate", "serial": 4314, "path": "/dev/hidraw4", "hub": 42, "front_port": 6},
        {"preset": "climate", "serial": 4315, "path": "/dev/hidraw5", "hub": 7, "front_port": 3}]})");
    auto r = tb.run({"list", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = Json::parse(r.out);
    struct Row {
        std::string serial;
        uint32_t hub;
        std::string type;
        int port;
    };
    for (const Row& row : std::vector<Row>{{"4311", 1234, "Tarnik OrvaHub 1/16", 1},
                                           {"4312", 1234, "Tarnik OrvaHub 1/16", 12},
                                           {"4313", 1234, "Tarnik OrvaHub 1/16", 16},
                                           {"4314", 42, "Tarnik OrvaHub 1/8", 6},
                                           {"4315", 7, "Tarnik OrvaHub 1/4", 3}}) {
        const auto& usb = j[row.serial]["usb"];
        EXPECT_EQ(usb["orva_hub"], (Json{{"serial", row.hub}, {"type", row.type}, {"port", row.port}})) << usb;
    }
}

TEST(HidrawInfo, DeviceObjectWithItsPlaceInTheHubTree) {
    HidrawTestbed tb(kHubAndRoot);
    auto r = tb.run({"--serial", "4301", "info", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = Json::parse(r.out);
    EXPECT_EQ(j["usb"]["chain"], "1-3-2-4");
    EXPECT_EQ(j["usb"]["orva_hub"]["port"], 7);
    EXPECT_EQ(j["orva"]["serial"], 4301);
    EXPECT_EQ(j["orva"]["name"], "Orva Climate 3");
    auto byPath = tb.run({"--path", "/dev/hidraw1", "info", "--format", "json"});
    ASSERT_TRUE(byPath.exited(0)) << byPath.err;
    auto p = Json::parse(byPath.out);
    EXPECT_EQ(p["usb"]["chain"], "2-5");
    EXPECT_FALSE(p["usb"].contains("orva_hub"));
    EXPECT_EQ(p["orva"]["name"], "Orva Vibe 4");
}

// Sysfs holds the device strings in UTF-8; they arrive whole whatever the
// program's locale, by enumeration as by opening a path.
TEST(HidrawList, DeviceStringsBeyondAscii) {
    HidrawTestbed tb(R"({"sensors": [{"preset": "climate", "serial": 4320, "path": "/dev/hidraw0", "port": "1-1",
        "manufacturer": "Tärnik Meßtechnik"}]})");
    for (const char* lang : {"C", "C.UTF-8"}) {
        ProcessOptions o;
        o.args = {"list", "--format", "json"};
        o.env = {{"LC_ALL", std::string(lang)}};
        auto r = tb.run(o);
        ASSERT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(Json::parse(r.out)["4320"]["usb"]["manufacturer"], "Tärnik Meßtechnik") << lang << ": " << r.out;
    }
    auto r = tb.run({"--path", "/dev/hidraw0", "info", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(Json::parse(r.out)["usb"]["manufacturer"], "Tärnik Meßtechnik") << r.out;
}

}  // namespace
}  // namespace orva::test
