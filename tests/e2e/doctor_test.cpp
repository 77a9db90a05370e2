// doctor against simulated machines: each case a scenario and a udev rules
// folder, with the findings the text and the JSON document must give and the
// exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/sim_run.h"

namespace orva::test {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// What the rules folder of a case holds.
enum class Rules { None, Package, UsbOnly };

// One scenario with everything both output formats must show for it. A case may have findings and
// still expect status 0: Outdated lists firmware-outdated, a warning, and ends with 0, while
// NoRule ends with 1 because its findings need action.
struct DoctorCase {
    const char* name;
    const char* scenario;
    Rules rules;
    int status;
    // code/cause of each finding, in order.
    std::vector<std::string> findings;
    // Lines the human text must have.
    std::vector<std::string> text;
};

// Shared by three cases that differ only in their rules folder, so the cause must come from the
// rules: None gives no-rule plus rule-missing, UsbOnly gives usb-only-rule plus rule-usb-only,
// Package gives not-reconnected. PermissionDeniedPointsToTheDoctor uses it too and names
// /dev/hidraw3 in its arguments, so a change of path here must be made there as well.
const char* kDenied = R"({"user": {"name": "anna", "groups": ["anna"]},
  "sensors": [{"preset": "vibration", "serial": 5101, "path": "/dev/hidraw3", "port": "1-3",
               "node": {"mode": "0600", "owner": "root", "group": "root", "denied": true}}]})";

// The static table is built on the first call, so the suite instantiation can use it without
// depending on initialization order. In FailedPortOnMakersHub the sensor itself is usable, yet the
// status is 1 because of the failed port: port 1-2.1.3 must be reported as chain 1-2-1-3 and front
// port 11, not as the sensor's front port 7.
const std::vector<DoctorCase>& cases() {
    static const std::vector<DoctorCase> c = {
        {"Fine",
         R"({"sensors": [{"preset": "vibration", "serial": 5100, "path": "/dev/hidraw3", "port": "1-3"}]})",
         Rules::Package, 0, {},
         {"sensor 5100 at /dev/hidraw3, USB device 1-3, chain 1-3", "  access: opened for reading and writing",
          "  firmware: 2.1 (number 770)", "  usable: yes", "1 sensor found, 1 usable; nothing needs your action"}},
        {"NoRule", kDenied, Rules::None, 1, {"node-no-access/no-rule", "rule-missing"},
         {"  node: 0600 rw------- owner root group root, no ACL", "  access: cannot be opened",
          "error [node-no-access]: /dev/hidraw3 cannot be opened for reading and writing by anna: no udev rule "
          "gives the sensors' hidraw nodes to users",
          "  fix: sudo udevadm control --reload", "  fix: unplug the sensor and plug it in again",
          "1 sensor found, 0 usable; 2 findings need your action"}},
        {"UsbOnlyRule", kDenied, Rules::UsbOnly, 1, {"node-no-access/usb-only-rule", "rule-usb-only"}, {}},
        {"NotReconnected", kDenied, Rules::Package, 1, {"node-no-access/not-reconnected"},
         {"  fix: unplug the sensor and plug it in again"}},
        {"NotInGroup",
         R"({"user": {"name": "anna", "groups": ["anna"]},
           "sensors": [{"preset": "vibration", "serial": 5102, "path": "/dev/hidraw3", "port": "1-3",
                        "node": {"mode": "0660", "owner": "root", "group": "plugdev", "denied": true}}]})",
         Rules::Package, 1, {"node-no-access/not-in-group"},
         {"  fix: sudo adduser anna plugdev", "  fix: log out and log in again"}},
        {"GroupSinceLogin",
         R"({"user": {"name": "anna", "groups": ["anna"], "account_groups": ["anna", "plugdev"]},
           "sensors": [{"preset": "vibration", "serial": 5103, "path": "/dev/hidraw3", "port": "1-3",
                        "node": {"mode": "0660", "owner": "root", "group": "plugdev", "denied": true}}]})",
         Rules::Package, 1, {"node-no-access/login-again"}, {"  fix: log out and log in again"}},
        {"FailedPortOnMakersHub",
         R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-2"}],
           "failed_ports": [{"port": "1-2.1.3"}],
           "sensors": [{"preset": "vibration", "serial": 5104, "path": "/dev/hidraw3", "hub": 1234, "front_port": 7}]})",
         Rules::Package, 1, {"port-failed"},
         {"error [port-failed]: a device at chain 1-2-1-3 (Tarnik OrvaHub 1/16 serial 1234, front port 11) did not "
          "come up: enumeration failed",
          "  fix: check the hub's power supply: the maker's hub needs its own supply for many sensors",
          "1 sensor found, 1 usable; 1 finding needs your action"}},
        {"Bootloader",
         R"({"sensors": [{"preset": "vibration", "serial": 5105, "path": "/dev/hidraw3", "port": "1-3",
                          "in_bootloader": true}]})",
         Rules::Package, 1, {"bootloader"},
         {"  firmware: bootloader, application 2.1 (number 770)", "  usable: no",
          "error [bootloader]: /dev/hidraw3 is in its bootloader: a firmware upgrade was not completed",
          "  fix: orva-sim --path /dev/hidraw3 firmware upgrade"}},
        {"Outdated",
         R"({"sensors": [{"preset": "climate", "serial": 5106, "path": "/dev/hidraw3", "port": "1-3"}]})",
         Rules::Package, 0, {"firmware-outdated"},
         {"  firmware: 1.4 (number 769), 1.5 available",
          "warning [firmware-outdated]: /dev/hidraw3 runs firmware 1.4; 1.5 is available",
          "1 sensor found, 1 usable; nothing needs your action"}},
        {"CatalogueOffline",
         R"({"maker": {"unreachable": true},
           "sensors": [{"preset": "climate", "serial": 5107, "path": "/dev/hidraw3", "port": "1-3"}]})",
         Rules::Package, 0, {"catalogue-offline"}, {"  usable: yes"}},
        {"HeldByAnotherProgram",
         R"({"sensors": [{"preset": "vibration", "serial": 5108, "path": "/dev/hidraw3", "port": "1-3",
                          "held_by": [{"pid": 4242, "command": "orva-cmd values --all"}]}]})",
         Rules::Package, 0, {"node-held"},
         {"  held by: 4242 (orva-cmd values --all)",
          "warning [node-held]: /dev/hidraw3 is open in another program: 4242 (orva-cmd values --all)",
          "  usable: yes", "1 sensor found, 1 usable; nothing needs your action"}},
        {"NoSensor", R"({"sensors": []})", Rules::Package, 1, {"no-sensor"},
         {"0 sensors found, 0 usable; 1 finding needs your action"}},
    };
    return c;
}

class Doctor : public testing::TestWithParam<DoctorCase> {};

// Runs the doctor twice on the same simulated machine, first for JSON and then for text, so that
// the two outputs can be compared with each other as well as with the table.
TEST_P(Doctor, FindingsInTextAndJsonWithTheStatus) {
    const DoctorCase& tc = GetParam();
    SimRun sim(tc.scenario);
    const fs::path rules = sim.dir() / "rules.d";
    // The folder is created for every case, so Rules::None means an empty folder, not an absent
    // one.
    fs::create_directories(rules);
    // Uses the packaged rule file itself rather than a copy of its text, so a change to that file
    // is tested here too.
    if (tc.rules == Rules::Package)
        fs::copy_file(fs::path(ORVA_SOURCE_DIR) / "packaging" / "70-orva-sensors.rules", rules / "70-orva-sensors.rules");
    // This rule matches the usb subsystem only, so its mode does not reach the hidraw node. The
    // temporary stream closes at the end of the statement, which puts the rule on disk before the
    // doctor starts.
    if (tc.rules == Rules::UsbOnly)
        std::ofstream(rules / "99-orva.rules") << "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0483\", "
                                                  "ATTRS{idProduct}==\"a364\", MODE=\"0666\"\n";

    auto j = sim.run({"doctor", "--rules-dir", rules.string(), "--format", "json"});
    // An assertion, not an expectation: after a wrong exit the output may not be JSON, and parsing
    // it would throw and hide the real error.
    ASSERT_TRUE(j.exited(tc.status)) << j.err << j.out;
    auto doc = Json::parse(j.out);
    std::vector<std::string> got;
    // Builds the table's notation: code node-no-access with cause no-rule becomes
    // "node-no-access/no-rule", and a finding without a cause stays a bare code such as
    // "rule-missing".
    for (const auto& f : doc["findings"])
        got.push_back(f["code"].get<std::string>() + (f.contains("cause") ? "/" + f["cause"].get<std::string>() : ""));
    // Compares whole vectors, so an extra, missing or reordered finding fails the case.
    EXPECT_EQ(got, tc.findings) << j.out;
    EXPECT_EQ(doc["summary"]["needs_action"], tc.status == 1);

    auto t = sim.run({"doctor", "--rules-dir", rules.string()});
    ASSERT_TRUE(t.exited(tc.status)) << t.err << t.out;
    // Findings belong to the standard output, even when the status is 1.
    EXPECT_EQ(t.err, "");
    auto textLines = lines(t.out);
    // Each wanted line must equal a whole output line, leading spaces included, but the order of
    // the lines is not checked.
    for (const auto& want : tc.text)
        EXPECT_NE(std::find(textLines.begin(), textLines.end(), want), textLines.end()) << want << "\n" << t.out;
    // The text says what the document says.
    EXPECT_EQ(textLines.back(), doc["summary"]["text"].get<std::string>());
    // Covers findings whose text the table does not spell out, as in UsbOnlyRule, where the list
    // of wanted lines is empty.
    for (const auto& f : doc["findings"])
        EXPECT_TRUE(has(t.out, f["severity"].get<std::string>() + " [" + f["code"].get<std::string>() + "]: " +
                                   f["message"].get<std::string>()))
            << f;
}

// The case name becomes the end of the test's name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, Doctor, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<DoctorCase>& i) { return std::string(i.param.name); });

// The doctor only looks: the sensor got nothing but identification requests
// (Discover, description), and nothing stored changed.
TEST(Doctor, AsksOnlyForIdentification) {
    SimRun sim(R"({"sensors": [{"preset": "vibration", "serial": 5110, "path": "/dev/hidraw3", "port": "1-3"}]})");
    // The verbose flags put the exchange with the sensor on the error output, where the loop below
    // reads it. This test does not create the folder "none".
    auto r = sim.run({"-vvv", "doctor", "--rules-dir", (sim.dir() / "none").string()});
    ASSERT_TRUE(r.exited(0)) << r.err;
    for (const auto& l : lines(r.err))
        if (has(l, "<<<")) {
            EXPECT_TRUE(has(l, "Discover") || has(l, "Description")) << l;
        }
    // Without this check the loop would pass on a trace that has no request lines at all.
    EXPECT_TRUE(has(r.err, "<<<")) << r.err;
}

// Where a command meets a node closed to the user, the error ends with the way
// to the doctor; list keeps its listing and says it on the error output.
TEST(Doctor, PermissionDeniedPointsToTheDoctor) {
    // A command with its expected ending and the place where its error must appear.
    struct Row {
        std::vector<std::string> args;
        int status;  // -1: runs until interrupted
        bool errorOnStderr;  // the error itself is on the error output, before the hint
    };
    const std::string hint = "run 'orva-sim doctor' to see why and what to do";
    for (const Row& row : std::vector<Row>{
             {{"--path", "/dev/hidraw3", "info"}, 1, true},
             {{"list", "--extended"}, 0, false},
             {{"values", "-s", "/dev/hidraw3"}, -1, true},
         }) {
        // Label for failure messages: "info" for the row that starts with --path, otherwise the
        // first argument, "list" or "values".
        const std::string what = row.args.front() == "--path" ? row.args[2] : row.args.front();
        SimRun sim(kDenied);
        ProcessOptions o;
        o.args = row.args;
        // The values command does not end by itself, so the hint serves as the signal to interrupt
        // it. A run that never prints the hint must not count as a pass, hence the check for a
        // timeout below.
        if (row.status < 0) o.interruptOnError = hint;
        auto r = sim.run(o);
        if (row.status < 0) EXPECT_TRUE(r.interrupted && !r.timedOut) << what << r.err;
        else ASSERT_TRUE(r.exited(row.status)) << what << r.err;
        auto l = lines(r.err);
        // Guards the indexing below: reading the line before the hint needs at least two lines,
        // reading only the last needs one.
        ASSERT_GE(l.size(), row.errorOnStderr ? 2u : 1u) << what << r.err;
        EXPECT_EQ(l.back(), hint) << what;
        // For list the error is part of the listing on the standard output; for the other two it
        // must stand directly before the hint.
        EXPECT_TRUE(has(row.errorOnStderr ? l[l.size() - 2] : r.out, "Permission denied")) << what << r.err << r.out;
    }
}

}  // namespace
}  // namespace orva::test
