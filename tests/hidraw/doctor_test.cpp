// doctor on hidapi's hidraw back-end and the Linux sysfs: the mocked kernel's
// nodes, ports and sensors, and a scratch udev rules folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "hidraw/testbed.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// orva-cmd's stand-in catalogue address reaches no server: every case with a
// sensor that answers says the catalogue is offline, as information.
struct HidrawDoctorCase {
    const char* name;
    const char* scenario;
    const char* failedPort;  // a port whose device did not enumerate, or none
    bool packageRule;
    int status;
    std::vector<std::string> findings;  // code/cause
    std::vector<std::string> text;      // lines the human text must have
};

std::vector<std::string> codes(const Json& doc) {
    std::vector<std::string> got;
    for (const auto& f : doc["findings"])
        got.push_back(f["code"].get<std::string>() + (f.contains("cause") ? "/" + f["cause"].get<std::string>() : ""));
    return got;
}

fs::path rulesFolder(const HidrawTestbed& tb, bool package) {
    const fs::path rules = tb.root() / "rules.d";
    fs::create_directories(rules);
    if (package)
        fs::copy_file(fs::path(ORVA_SOURCE_DIR) / "packaging" / "70-orva-sensors.rules", rules / "70-orva-sensors.rules",
                      fs::copy_options::overwrite_existing);
    return rules;
}

class HidrawDoctor : public testing::TestWithParam<HidrawDoctorCase> {};

TEST_P(HidrawDoctor, FindingsAndStatus) {
    const auto& tc = GetParam();
    HidrawTestbed tb(tc.scenario);
    if (tc.failedPort) {
        ASSERT_FALSE(tb.failEnumeration(tc.failedPort));
    }
    const fs::path rules = rulesFolder(tb, tc.packageRule);
    auto j = tb.run({"doctor", "--rules-dir", rules.string(), "--format", "json"});
    ASSERT_TRUE(j.exited(tc.status)) << j.err << j.out;
    auto doc = Json::parse(j.out);
    EXPECT_EQ(codes(doc), tc.findings) << j.out;
    auto t = tb.run({"doctor", "--rules-dir", rules.string()});
    ASSERT_TRUE(t.exited(tc.status)) << t.err << t.out;
    auto l = lines(t.out);
    for (const auto& want : tc.text) EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want << "\n" << t.out;
    EXPECT_EQ(l.back(), doc["summary"]["text"].get<std::string>());
}

const char* kOnHub = R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [{"preset": "vibration", "serial": 4401, "path": "/dev/hidraw0", "hub": 1234, "front_port": 7}]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, HidrawDoctor,
    testing::Values(
        HidrawDoctorCase{"Fine", kOnHub, nullptr, true, 0, {"catalogue-offline"},
                         {"sensor 4401 at /dev/hidraw0, USB device 1-3.2.4, chain 1-3-2-4 (Tarnik OrvaHub 1/16 serial "
                          "1234, front port 7)",
                          "  access: opened for reading and writing", "  usable: yes",
                          "1 sensor found, 1 usable; nothing needs your action"}},
        HidrawDoctorCase{"FailedPortOnTheMakersHub", kOnHub, "1-3.1.3", true, 1, {"port-failed", "catalogue-offline"},
                         {"error [port-failed]: a device at chain 1-3-1-3 (Tarnik OrvaHub 1/16 serial 1234, front port "
                          "11) did not come up: enumeration failed"}},
        HidrawDoctorCase{"Bootloader",
                         R"({"sensors": [{"preset": "vibration", "serial": 4402, "path": "/dev/hidraw0", "port": "1-4",
                             "in_bootloader": true}]})",
                         nullptr, true, 1, {"bootloader", "catalogue-offline"}, {"  fix: orva-cmd --path /dev/hidraw0 firmware upgrade"}},
        HidrawDoctorCase{"NoRuleWhileRootOpensAll", kOnHub, nullptr, false, 0, {"catalogue-offline", "rule-missing"},
                         {"warning [rule-missing]: no udev rule gives the sensors' hidraw nodes to users"}}),
    [](const testing::TestParamInfo<HidrawDoctorCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orva::test
