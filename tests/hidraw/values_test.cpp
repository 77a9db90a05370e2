// values --all on hidapi's hidraw back-end: sensors plugged in and pulled out
// while the command runs are served and let go as the kernel shows them.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "hidraw/testbed.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::map<uint32_t, int> readingsPerSerial(const std::string& out) {
    std::map<uint32_t, int> n;
    for (const auto& l : lines(out)) {
        json j = json::parse(l, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not one JSON document: " << l;
        if (!j.is_discarded()) ++n[j.value("serial", 0u)];
    }
    return n;
}

TEST(HidrawValues, SensorsPluggedAndPulledDuringTheRun) {
    HidrawTestbed tb(R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [
      {"preset": "climate", "serial": 4201, "path": "/dev/hidraw0", "port": "1-3.2.4", "conversion_time_ms": 5, "pause_time_ms": 0},
      {"preset": "vibration", "serial": 4202, "path": "/dev/hidraw1", "port": "1-3.1.1"}]})");
    ProcessOptions o;
    o.args = {"--exit-after", "3500ms", "values", "--all", "--quiet"};
    o.timeout = 20s;
    bool plugged = false, pulled = false;
    o.onOutput = [&](const ProcessResult& sofar) {
        if (!plugged && sofar.out.find("\"serial\":4201") != std::string::npos) {
            plugged = true;
            auto cfg = sim::climateSensor(4203);
            cfg.conversionTimeMs = 5;
            cfg.pauseTimeMs = 0;
            EXPECT_TRUE(tb.plug(cfg, "/dev/hidraw2", "1-3.4.2"));
        }
        if (!pulled && sofar.out.find("\"serial\":4202") != std::string::npos) {
            pulled = true;
            EXPECT_FALSE(tb.unplug("/dev/hidraw1"));
        }
    };
    auto r = tb.run(o);
    ASSERT_TRUE(plugged && pulled) << r.out << r.err;
    EXPECT_TRUE(r.exited(0)) << r.err;
    auto n = readingsPerSerial(r.out);
    EXPECT_GE(n[4201], 3) << r.out;
    EXPECT_GE(n[4203], 2) << "plugged in during the run: found and served\n" << r.out;
    EXPECT_EQ(n[4202], 1);
    // The sensor pulled out ends its thread with its error line: the loss, or
    // the exchange it cut short.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("4202/Orva Vibe 4: (disconnected|rx timeout|tx error: hidapi: No such device)\n")))
        << r.err;
}

}  // namespace
}  // namespace orva::test
