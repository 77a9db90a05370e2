// list and info run as processes against simulated sensors and on this machine.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/sim_run.h"
#include "support/yaml_json.h"

namespace orva::test {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Serials whose text order differs from their number order; the first does not answer.
const char* kTwo = R"({"sensors": [
  {"preset": "climate", "serial": 99, "path": "/dev/hidraw1"},
  {"preset": "vibration", "serial": 100, "path": "/dev/hidraw2"}
], "timeline": [{"at_ms": 0, "event": "drop", "path": "/dev/hidraw1", "count": 1000}]})";

TEST(List, HumanFormReadsBackAsTheJsonForm) {
    SimRun sim;
    for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--extended"}}) {
        std::vector<std::string> human = {"list"}, json = {"list", "--format", "json"};
        human.insert(human.end(), extra.begin(), extra.end());
        json.insert(json.end(), extra.begin(), extra.end());
        auto y = sim.run(human);
        auto j = sim.run(json);
        ASSERT_TRUE(y.exited(0)) << y.err;
        ASSERT_TRUE(j.exited(0)) << j.err;
        EXPECT_EQ(y.err, "");
        ASSERT_EQ(y.out.back(), '\n');
        EXPECT_NE(y.out.substr(y.out.size() - 2), "\n\n") << "one newline at the end";
        ORVA_EXPECT_YAML_READS_AS(y.out, Json::parse(j.out)) << y.out;
    }
}

TEST(List, ExtendedOpensEverySensorOneAfterTheOther) {
    SimRun sim(kTwo);
    auto plain = sim.run({"list", "--format", "json"});
    ASSERT_TRUE(plain.exited(0)) << plain.err;
    auto p = Json::parse(plain.out);
    EXPECT_EQ(keys(p), (std::vector<std::string>{"100", "99"})) << "text order of the serials";
    for (auto& [serial, entry] : p.items()) {
        EXPECT_EQ(keys(entry), std::vector<std::string>{"usb"}) << "without --extended no sensor is opened";
        EXPECT_EQ(keys(entry["usb"]), (std::vector<std::string>{"path", "serial", "manufacturer", "product", "chain"}));
        EXPECT_EQ(entry["usb"]["serial"], serial);
    }

    auto ext = sim.run({"list", "-e", "--format", "json"});
    ASSERT_TRUE(ext.exited(0)) << ext.err;
    auto e = Json::parse(ext.out);
    ASSERT_TRUE(e["100"]["orva"].is_object()) << ext.out;
    EXPECT_EQ(e["100"]["orva"]["serial"], 100);
    EXPECT_EQ(e["100"]["orva"]["name"], "Orva Vibe 4");
    // The silent sensor's member is the failure's text; the other is listed normally.
    ASSERT_TRUE(e["99"]["orva"].is_string()) << ext.out;
    EXPECT_NE(e["99"]["orva"].get<std::string>().find("timeout"), std::string::npos) << e["99"]["orva"];
    EXPECT_EQ(ext.err, "");
}

TEST(List, InterruptEndsAnExtendedListingOfSilentSensors) {
    ORVA_NEEDS_INTERRUPTS();
    std::string sc = R"({"sensors": [)";
    std::string tl;
    for (int i = 1; i <= 16; ++i) {
        sc += fmt::format(R"({}{{"serial": {}, "path": "/dev/hidraw{}"}})", i > 1 ? "," : "", i, i);
        tl += fmt::format(R"({}{{"at_ms": 0, "event": "drop", "path": "/dev/hidraw{}", "count": 1000}})", i > 1 ? "," : "", i);
    }
    SimRun sim(sc + R"(], "timeline": [)" + tl + "]}");
    ProcessOptions o;
    o.args = {"-vvv", "list", "-e"};
    o.interruptAfter = std::chrono::milliseconds(300);
    auto r = sim.run(o);
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    // Each silent sensor takes a response time-out; the interrupt ends the
    // listing after the sensor being opened, long before the sixteenth.
    std::set<std::string> asked;
    for (const auto& l : lines(r.err))
        if (l.rfind("DEBUG: <<< [", 0) == 0) asked.insert(l.substr(12, l.find(']') - 12));
    EXPECT_GE(asked.size(), 1u) << r.err;
    EXPECT_LT(asked.size(), 16u) << r.err;
}

TEST(List, ChainsAndTheMakersHub) {
    SimRun sim;
    auto r = sim.run({"list", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = Json::parse(r.out);
    const auto& front = j["100234"]["usb"];
    EXPECT_EQ(keys(front), (std::vector<std::string>{"path", "serial", "manufacturer", "product", "chain", "orva_hub"}));
    EXPECT_EQ(front["chain"], "1-2-2-4");
    EXPECT_EQ(front["orva_hub"], Json::parse(R"({"serial": 1234, "type": "Tarnik OrvaHub 1/16", "port": 7})"));
    const auto& root = j["100517"]["usb"];
    EXPECT_EQ(root["chain"], "1-3");
    EXPECT_FALSE(root.contains("orva_hub"));

    auto human = sim.run({"list"});
    EXPECT_NE(human.out.find("    chain: \"1-2-2-4\"\n    orva_hub:\n      serial: 1234\n"
                             "      type: Tarnik OrvaHub 1/16\n      port: 7\n"),
              std::string::npos)
        << human.out;

    auto info = sim.run({"--serial", "100234", "info", "--format", "json"});
    ASSERT_TRUE(info.exited(0)) << info.err;
    EXPECT_EQ(Json::parse(info.out)["usb"], front);

    // Where the tree has no place for a sensor, its chain and hub are left out.
    SimRun odd(R"({"sensors": [{"preset": "climate", "serial": 5, "path": "sim-5"}]})");
    auto o = odd.run({"list", "--format", "json"});
    ASSERT_TRUE(o.exited(0)) << o.err;
    EXPECT_EQ(keys(Json::parse(o.out)["5"]["usb"]), (std::vector<std::string>{"path", "serial", "manufacturer", "product"}));
}

// A desktop with add-in cards or a dock has more than ten buses (every xHCI
// controller takes two): sensors there get their chain and hub as on bus 1.
TEST(List, ChainsOnBusesBeyondTheTenth) {
    SimRun sim(R"({"hubs": [{"type": "oh1.4", "serial": 77, "port": "11-2"}],
      "sensors": [{"preset": "climate", "serial": 6001, "path": "/dev/hidraw0", "port": "12-3"},
                  {"preset": "climate", "serial": 6002, "path": "/dev/hidraw1", "hub": 77, "front_port": 2}]})");
    auto r = sim.run({"list", "--format", "json"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto j = Json::parse(r.out);
    EXPECT_EQ(j["6001"]["usb"]["chain"], "12-3") << r.out;
    EXPECT_EQ(j["6002"]["usb"]["chain"], "11-2-4-4") << r.out;
    EXPECT_EQ(j["6002"]["usb"]["orva_hub"], Json::parse(R"({"serial": 77, "type": "Tarnik OrvaHub 1/4", "port": 2})"));
}

TEST(Info, DeviceObjectWithOrWithoutUsb) {
    SimRun sim;
    auto bare = sim.run({"--serial", "100517", "info", "--no-usb", "--format", "json"});
    ASSERT_TRUE(bare.exited(0)) << bare.err;
    auto dev = Json::parse(bare.out);
    EXPECT_EQ(dev["serial"], 100517);
    EXPECT_EQ(dev["name"], "Orva Vibe 4");
    EXPECT_FALSE(dev.contains("usb"));

    auto full = sim.run({"--serial", "100517", "info", "--format", "json"});
    ASSERT_TRUE(full.exited(0)) << full.err;
    auto f = Json::parse(full.out);
    EXPECT_EQ(keys(f), (std::vector<std::string>{"usb", "orva"}));
    EXPECT_EQ(f["orva"], dev);
    EXPECT_EQ(f["usb"]["path"], "/dev/hidraw4");
    EXPECT_EQ(f["usb"]["product"], "Qz7");

    // The device object is the one list --extended shows.
    auto ext = sim.run({"list", "-e", "--format", "json"});
    EXPECT_EQ(Json::parse(ext.out)["100517"]["orva"], dev);

    auto human = sim.run({"--serial", "100517", "info"});
    ASSERT_TRUE(human.exited(0)) << human.err;
    ORVA_EXPECT_YAML_READS_AS(human.out, f);
}

TEST(ListInfo, Failures) {
    SimRun sim(kTwo);
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    for (const Row& row : std::vector<Row>{
             {{"list", "--format", "Json"}, 1, "invalid format specified\n"},
             {{"list", "--format", "yaml"}, 1, "invalid format specified\n"},
             {{"info", "--format", "JSON"}, 1, "invalid format specified\n"},
             {{"--serial", "7", "info"}, 1, "no orva device found\n"},
         }) {
        auto r = sim.run(row.args);
        EXPECT_TRUE(r.exited(row.code)) << row.args[0] << " " << r.err;
        EXPECT_EQ(r.err, row.err) << row.args[0];
        EXPECT_EQ(r.out, "");
    }
    auto silent = sim.run({"--serial", "99", "info"});
    EXPECT_TRUE(silent.exited(1));
    EXPECT_EQ(silent.err.rfind("error communicating with sensor: ", 0), 0u) << silent.err;
}

// Whether a terminal shown `text` obeys nothing but line ends: no C0 control
// other than the newline, no DEL, no C1 control (raw or in UTF-8).
bool onlyLineEnds(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
        if (c >= 0x80 && c < 0xa0 && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xc2)) return false;
    }
    return true;
}

TEST(ListInfo, SensorTextsAreShownNotObeyedByTheTerminal) {
    SimRun sim(R"({"sensors": [{"preset": "climate", "serial": 5, "path": "/dev/hidraw1",
        "model": "Orva\u001b[2J\u009b31m", "manufacturer": "Tar\u001bnik",
        "channels": [{"name": "Temp\u0007", "symbol": "T\u001b]0;x\u0007", "unit": "°C\r"}]}]})");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"info"}, {"list", "-e"}, {"value"}, {"firmware", "check"}}) {
        auto r = sim.run(args);
        EXPECT_TRUE(r.exited(0)) << args[0] << ": " << r.err;
        EXPECT_TRUE(onlyLineEnds(r.out)) << args[0] << ": " << r.out;
        EXPECT_TRUE(onlyLineEnds(r.err)) << args[0] << ": " << r.err;
    }
    auto json = sim.run({"info", "--format", "json"});
    EXPECT_EQ(Json::parse(json.out)["orva"]["name"], "Orva\x1b[2J\xc2\x9b" "31m");
    // Readings and the firmware report show what the texts hold; °C stays as it is.
    auto value = sim.run({"value"});
    EXPECT_TRUE(has(value.out, "Orva\\x1b[2J\\u009b31m (SN5), ")) << value.out;
    EXPECT_TRUE(has(value.out, "1: Temp\\x07 (T\\x1b]0;x\\x07) : ")) << value.out;
    EXPECT_TRUE(has(value.out, " °C\\r\n")) << value.out;
    auto check = sim.run({"firmware", "check"});
    EXPECT_EQ(lines(check.out).at(0), "Orva\\x1b[2J\\u009b31m: version: '1.4' -> '1.5' available");
    // The human form still holds the very texts of the JSON form.
    auto human = sim.run({"info"});
    ORVA_EXPECT_YAML_READS_AS(human.out, Json::parse(json.out));
}

TEST(List, NoSensors) {
    SimRun none(R"({"sensors": []})");
    auto h = none.run({"list"});
    EXPECT_TRUE(h.exited(0));
    EXPECT_EQ(h.out, "no orva sensors found\n");
    auto j = none.run({"list", "--format", "json"});
    EXPECT_TRUE(j.exited(0));
    EXPECT_EQ(j.out, "{}\n");
    // This machine has no sensors either.
    auto real = runProcess(ORVA_CMD_BIN, {"list"});
    EXPECT_TRUE(real.exited(0)) << real.err;
    EXPECT_EQ(real.out, "no orva sensors found\n");
    EXPECT_EQ(real.err, "");
}

}  // namespace
}  // namespace orva::test
