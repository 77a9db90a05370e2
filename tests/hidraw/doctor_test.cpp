// doctor on hidapi's hidraw back-end and the Linux sysfs: the mocked kernel's
// nodes, ports and sensors, a scratch udev rules folder, a node closed to an
// unprivileged user and another program holding a node.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hidraw/testbed.h"
#include "support/eventually.h"
#include "support/sim_run.h"

// Runs the doctor command against a testbed's mocked sensors and checks its findings, exit status
// and human text. Each parameterised case builds a testbed from a scenario, lays out a rules
// folder under the testbed's root, then runs the command twice, once for JSON and once for text,
// and checks that both end on the same summary. In the cases run with full rights, the JSON first
// loses the test process's own traces and is then reduced to a list of codes. One further test
// starts a real second process that holds the node, and has to end it before asserting anything.
extern char** environ;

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
    // Compared as a whole vector, so a row fixes the order of the findings as well as their
    // number.
    std::vector<std::string> findings;  // code/cause
    std::vector<std::string> text;      // lines the human text must have
};

// The testbed keeps its own end of each node open (it drops the reports
// nobody read), so the doctor finds the test process among a node's holders:
// the cases look past it.
void withoutTestbed(Json& doc) {
    // Paths of nodes that had no holder but this process. Only their node-held findings are
    // dropped; a node that someone else holds too keeps its finding.
    std::set<std::string> nobodyElse;
    for (auto& s : doc["sensors"]) {
        // Without this check the non-const operator[] would insert a null held_by, and the sensor
        // would then get an empty list and count as held by nobody else.
        if (!s.contains("held_by")) continue;
        Json others = Json::array();
        for (auto& h : s["held_by"])
            if (h["pid"] != ::getpid()) others.push_back(h);
        s["held_by"] = others;
        if (others.empty()) nobodyElse.insert(s["path"].get<std::string>());
    }
    Json findings = Json::array();
    // The code is compared first, so the path is read only from node-held findings; other findings
    // need not carry one, and get<std::string>() throws on null.
    for (auto& f : doc["findings"])
        if (f["code"] != "node-held" || !nobodyElse.count(f["path"].get<std::string>())) findings.push_back(f);
    doc["findings"] = findings;
}

// Gives "port-failed" for a finding without a cause and "node-no-access/no-rule" for one with it,
// in the document's order. The contains check is needed because operator[] on a const document
// must not be used with a missing key.
std::vector<std::string> codes(const Json& doc) {
    std::vector<std::string> got;
    for (const auto& f : doc["findings"])
        got.push_back(f["code"].get<std::string>() + (f.contains("cause") ? "/" + f["cause"].get<std::string>() : ""));
    return got;
}

// With package false the folder exists but this function puts nothing in it, which is the state
// the rule-missing cases need. Calling it again for the same testbed is fine: an existing folder
// is accepted and the copy overwrites.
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
    // Has to come before codes(), or the testbed's own open handle would show up as a node-held
    // finding that no row expects.
    withoutTestbed(doc);
    EXPECT_EQ(codes(doc), tc.findings) << j.out;
    auto t = tb.run({"doctor", "--rules-dir", rules.string()});
    ASSERT_TRUE(t.exited(tc.status)) << t.err << t.out;
    auto l = lines(t.out);
    for (const auto& want : tc.text) EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want << "\n" << t.out;
    EXPECT_EQ(l.back(), doc["summary"]["text"].get<std::string>());
}

// Front port 7 of this hub in root port 3 is USB device 1-3.2.4 and chain 1-3-2-4 in the expected
// texts; the failed device at 1-3.1.3 is front port 11.
const char* kOnHub = R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [{"preset": "vibration", "serial": 4401, "path": "/dev/hidraw0", "hub": 1234, "front_port": 7}]})";

// A missing rule alone is a warning here and leaves status 0, while in the unprivileged cases the
// same code is an error and the status is 1.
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

// Another program with the sensor's node open, under the mocked kernel: a
// shell opens it and becomes "sleep", which keeps it open.
TEST(HidrawDoctorHeld, NamesTheOtherProgram) {
    HidrawTestbed tb(kOnHub);
    const std::string dir = "UMOCKDEV_DIR=" + tb.root().string();
    std::vector<std::string> env{dir};
    // An inherited UMOCKDEV_DIR is left out so that the child sees exactly one value, this
    // testbed's root.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("UMOCKDEV_DIR=")) env.emplace_back(*e);
    std::vector<char*> envp;
    // These pointers refer into the strings of env, which must not be changed or resized until the
    // spawn is done.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The shell opens descriptor 3 for reading and writing, then the second exec replaces it with
    // sleep, which inherits the descriptor under the same pid.
    std::string wrapper = UMOCKDEV_WRAPPER, sh = "/bin/sh", c = "-c",
                script = "exec 3<>/dev/hidraw0 && exec sleep 600";
    char* argv[] = {wrapper.data(), sh.data(), c.data(), script.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, wrapper.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const std::string cmdline = fmt::format("/proc/{}/cmdline", pid);
    // Arguments in /proc cmdline end in a NUL, so the explicit length 6 keeps that byte in the
    // comparison. Since sleep starts only after the open succeeded, seeing it means the node is
    // held.
    const bool holding = eventually([&] { return slurp(cmdline).starts_with(std::string("sleep\0", 6)); });
    auto r = tb.run({"doctor", "--rules-dir", rulesFolder(tb, true).string(), "--format", "json"});
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Checked only now, after the kill and the wait, because a failing ASSERT returns at once and
    // would leave the sleep running.
    ASSERT_TRUE(holding) << "the shell did not keep the node open";
    ASSERT_TRUE(r.exited(0)) << r.err << r.out;
    auto doc = Json::parse(r.out);
    // Taken before withoutTestbed, which replaces the findings array. It relies on node-held being
    // the first finding.
    const std::string message = doc["findings"][0]["message"];
    withoutTestbed(doc);
    EXPECT_EQ(codes(doc), (std::vector<std::string>{"node-held", "catalogue-offline"})) << r.out;
    // The test process may be listed as a holder too, so the pid follows either the colon or, as a
    // later entry, a comma.
    EXPECT_TRUE(has(message, fmt::format(", {} (sleep 600)", pid)) || has(message, fmt::format(": {} (sleep 600)", pid)))
        << message;
    EXPECT_EQ(doc["sensors"][0]["held_by"], Json::parse(fmt::format(R"([{{"pid": {}, "command": "sleep 600"}}])", pid)));
    // A node held by another program still counts as usable, in line with the status 0 above.
    EXPECT_EQ(doc["sensors"][0]["usable"], true);
}

// The program as an unprivileged user before a node it cannot open: what the
// node shows against the udev rules of a scratch folder names the cause.
struct UnprivilegedCase {
    const char* name;
    bool packageRule;
    uint32_t mode;
    const char* group;
    std::vector<std::string> findings;  // code/cause
    std::vector<std::string> text;
};

class HidrawDoctorUnprivileged : public testing::TestWithParam<UnprivilegedCase> {};

TEST_P(HidrawDoctorUnprivileged, NodeClosedToTheUser) {
    const auto& tc = GetParam();
    HidrawTestbed tb(kOnHub);
    ASSERT_FALSE(tb.setNodeAccess("/dev/hidraw0", tc.mode, "root", tc.group));
    const fs::path rules = rulesFolder(tb, tc.packageRule);
    auto j = tb.runUnprivileged({"doctor", "--rules-dir", rules.string(), "--format", "json"});
    // Status 1 alone could also be a run that failed without a report, so some output is required
    // before it is parsed.
    ASSERT_TRUE(j.exited(1) && !j.out.empty()) << j.err << j.out;
    auto doc = Json::parse(j.out);
    // Compared without withoutTestbed, so a node-held finding would fail these cases.
    EXPECT_EQ(codes(doc), tc.findings) << j.out;
    EXPECT_EQ(doc["user"]["name"], "nobody");
    EXPECT_EQ(doc["sensors"][0]["node"]["group"], tc.group);
    EXPECT_EQ(doc["sensors"][0]["opened"], false);
    EXPECT_EQ(doc["summary"]["needs_action"], true);
    auto t = tb.runUnprivileged({"doctor", "--rules-dir", rules.string()});
    ASSERT_TRUE(t.exited(1)) << t.err << t.out;
    auto l = lines(t.out);
    for (const auto& want : tc.text) EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want << "\n" << t.out;
    EXPECT_EQ(l.back(), doc["summary"]["text"].get<std::string>());
}

// Mode, group and rule together select the cause: 0600 root without a rule gives no-rule, the same
// node with the rule gives not-reconnected, and 0660 plugdev with the rule gives not-in-group. The
// missing rule is a finding of its own, so the first case counts 2 and the second 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidrawDoctorUnprivileged,
    testing::Values(
        UnprivilegedCase{"NoRule", false, 0600, "root", {"node-no-access/no-rule", "rule-missing"},
                         {"  node: 0600 rw------- owner root group root, no ACL", "  access: cannot be opened",
                          "error [node-no-access]: /dev/hidraw0 cannot be opened for reading and writing by nobody: no "
                          "udev rule gives the sensors' hidraw nodes to users",
                          "error [rule-missing]: no udev rule gives the sensors' hidraw nodes to users",
                          "1 sensor found, 0 usable; 2 findings need your action"}},
        UnprivilegedCase{"PackageRuleSensorNotReconnected", true, 0600, "root", {"node-no-access/not-reconnected"},
                         {"  fix: unplug the sensor and plug it in again",
                          "1 sensor found, 0 usable; 1 finding needs your action"}},
        UnprivilegedCase{"PackageRuleUserNotInGroup", true, 0660, "plugdev", {"node-no-access/not-in-group"},
                         {"  node: 0660 rw-rw---- owner root group plugdev, no ACL",
                          "error [node-no-access]: /dev/hidraw0 cannot be opened for reading and writing by nobody: "
                          "nobody is not in the group plugdev, which the node belongs to",
                          "  fix: sudo adduser nobody plugdev", "  fix: log out and log in again"}}),
    [](const testing::TestParamInfo<UnprivilegedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orva::test
