// Scenarios of the simulator: the built-in set, the documented example, broken files and the timeline.
#include "support/eventually.h"
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/scenario.h"
#include "sim_helpers.h"
#include "support/env.h"

namespace orva::sim {
namespace {

using namespace std::chrono_literals;

using orva::test::eventually;

TEST(Scenario, BuiltInSetHasATriggeredAndAFastSensor) {
    auto sc = defaultScenario();
    ASSERT_EQ(sc.sensors.size(), 2u);
    EXPECT_EQ(sc.sensors[0].config.serial, 100234u);
    EXPECT_EQ(sc.sensors[0].config.channels.size(), 3u);
    // A sensor without a sample rate measures only when triggered; one with a rate can stream.
    // This is what sets the two sensors apart.
    EXPECT_FALSE(sc.sensors[0].config.sampleRate);
    EXPECT_EQ(sc.sensors[1].config.serial, 100517u);
    EXPECT_EQ(sc.sensors[1].config.channels.size(), 4u);
    ASSERT_TRUE(sc.sensors[1].config.sampleRate);
    EXPECT_EQ(*sc.sensors[1].config.sampleRate, 1000.0f);
    // Paths and ports must differ, as each place holds one sensor.
    EXPECT_NE(sc.sensors[0].path, sc.sensors[1].path);
    EXPECT_NE(sc.sensors[0].port, sc.sensors[1].port);
    // One sensor on front port 7 of a maker's 16-port hub, one on a root port.
    ASSERT_EQ(sc.hubs.size(), 5u);
    // The 16-port hub makes up all five entries: the head hub and four hubs behind it.
    EXPECT_EQ(sc.hubs[0].port, "1-2");
    EXPECT_EQ(sc.hubs[0].serial, "OH1.16-1234");
    // Front port 7 is the fourth port of the hub at the head's port 2. The front numbers follow
    // the housing and cannot be worked out from the port path.
    EXPECT_EQ(sc.sensors[0].port, "1-2.2.4");
    EXPECT_EQ(sc.sensors[1].port, "1-3");
}

TEST(Scenario, MakersHubsAreAHeadHubWithHubsBehindIt) {
    // A maker's hub is given by type and serial number and is taken apart into several USB hubs,
    // while a plain hub stays one entry with its own ports and ids. The letters of the type may be
    // large or small.
    auto sc = parseScenario(R"({"hubs": [{"type": "OH1.8", "serial": 42, "port": "2-1"},
                                         {"type": "oh1.4", "serial": 7, "port": "2-3.1"},
                                         {"port": "2-4", "ports": 7, "vendor_id": 4660, "product_id": 22136, "serial": "A1"}],
                                "sensors": [{"hub": 42, "front_port": 1}, {"hub": 42, "front_port": 8},
                                            {"hub": 7, "front_port": 4}, {"port": "2-4.7"}]})",
                            "hubs");
    ASSERT_TRUE(sc) << sc.error().message();
    std::vector<std::string> ports;
    // Joined into one text per hub, so that a wrong order, path or port count shows in a single
    // comparison.
    for (const auto& h : sc->hubs) ports.push_back(h.port + " " + h.serial + " " + std::to_string(h.ports));
    // The 8-port hub gives three entries, the 4-port hub two and the plain hub one. The head comes
    // before the hubs behind it, and its serial text is made of the type and the number.
    EXPECT_EQ(ports, (std::vector<std::string>{"2-1 OH1.8-42 4", "2-1.3  4", "2-1.4  4", "2-3.1 OH1.4-7 4",
                                               "2-3.1.4  4", "2-4 A1 7"}));
    // The hub behind the head carries the same vendor as the head itself.
    EXPECT_EQ(sc->hubs[0].vendorId, sc->hubs[1].vendorId);
    // JSON has no hexadecimal numbers: 4660 is 0x1234 and 22136 is 0x5678.
    EXPECT_EQ(sc->hubs[5].vendorId, 0x1234);
    EXPECT_EQ(sc->hubs[5].productId, 0x5678);
    ASSERT_EQ(sc->sensors.size(), 4u);
    // The path is built from the hub's port and the place of the front port: 2-1 and front port 1
    // give 2-1.3.2. Front port 8 is on the other hub behind the head, at 2-1.4.3.
    EXPECT_EQ(sc->sensors[0].port, "2-1.3.2");
    EXPECT_EQ(sc->sensors[1].port, "2-1.4.3");
    EXPECT_EQ(sc->sensors[2].port, "2-3.1.4.3");
    EXPECT_EQ(sc->sensors[3].port, "2-4.7");
    EXPECT_EQ(makerHubModel("OH1.16")->front.size(), 16u);
    // An unknown type gives a null pointer, so callers have to check before they use the model.
    EXPECT_EQ(makerHubModel("oh1.32"), nullptr);
}

// The first JSON block of the simulator's README after `marker`; empty when there is none.
std::string readmeScenario(const std::string& marker) {
    // The path starts at the source directory set by the build, so the test does not depend on
    // where it is run from.
    std::ifstream in(std::string(ORVA_SOURCE_DIR) + "/sim/README.md");
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = ss.str();
    auto at = doc.find(marker);
    if (at == std::string::npos) return "";
    // The search starts at the marker, which skips blocks that stand before it.
    auto start = doc.find("```json\n", at);
    if (start == std::string::npos) return "";
    auto end = doc.find("```\n", start + 8);
    // The 8 is the length of the opening fence with its line break, so the result starts at the
    // first line of the JSON. If the closing fence is not found, the count is larger than the text
    // and substr stops at the end of the document.
    return doc.substr(start + 8, end - start - 8);
}

// The scenario on the README's first screen, for a newcomer, must stay valid.
TEST(Scenario, FirstScenarioOfTheReadmeParses) {
    auto sc = parseScenario(readmeScenario("# orva-sim"), "README's first scenario");
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    ASSERT_EQ(sc->sensors.size(), 1u);
    ASSERT_EQ(sc->timeline.size(), 1u);
    // The kind is checked as well, since the text around the example describes this event to the
    // reader.
    EXPECT_EQ(sc->timeline[0].kind, TimelineEvent::Kind::Unplug);
}

// The example of the simulator's README must stay a valid scenario.
TEST(Scenario, DocumentedExampleParses) {
    std::string example = readmeScenario("Example:");
    ASSERT_NE(example, "");
    // These checks follow the example in the README value by value; a change there has to be made
    // here too.
    auto sc = parseScenario(example, "README example");
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    ASSERT_EQ(sc->sensors.size(), 3u);
    EXPECT_EQ(sc->sensors[0].config.firmware.swMinor, 9);
    EXPECT_EQ(sc->sensors[0].config.model, "Orva Climate 3");
    // An unplugged sensor is still part of the scenario and is read in full, so a later event can
    // plug it.
    EXPECT_FALSE(sc->sensors[1].plugged);
    EXPECT_EQ(sc->sensors[1].config.channels.size(), 1u);
    EXPECT_EQ(sc->sensors[1].config.conversionTimeMs, 800);
    EXPECT_FALSE(sc->sensors[1].config.sampleRate);
    EXPECT_EQ(*sc->sensors[2].config.sampleRate, 500.0f);
    EXPECT_EQ(sc->sensors[2].latency, Duration(2ms));
    EXPECT_TRUE(sc->sensors[2].config.equalStamps);
    ASSERT_EQ(sc->timeline.size(), 5u);
    EXPECT_EQ(sc->timeline[0].kind, TimelineEvent::Kind::BusError);
    EXPECT_EQ(sc->timeline[0].error2, 4096u);
    EXPECT_EQ(sc->timeline[3].at, Duration(6s));
    const auto& a = sc->timeline[4];
    EXPECT_EQ(a.kind, TimelineEvent::Kind::Answer);
    EXPECT_EQ(a.answer.cmd, 10);
    // The parts of a changed answer are optional: status and keep are given, data is not. A part
    // left out must stay apart from one given as zero or empty.
    EXPECT_EQ(a.answer.status, std::optional<uint8_t>(18));
    EXPECT_FALSE(a.answer.data);
    EXPECT_EQ(a.answer.keep, std::optional<size_t>(5));
}

// Plain pointers are enough, because they point to string literals, which live as long as the
// program.
struct Broken {
    const char* text;
    const char* says;
};

// The suite is filled three times, for documents, hubs and the machine. Each set needs its own
// prefix, as the tests take their names from it.
class BrokenScenario : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenScenario, GivesAClearError) {
    auto sc = parseScenario(GetParam().text, "s.json");
    ASSERT_FALSE(sc.ok());
    // Each message must name the document, which is how a user with several files knows which one
    // to mend.
    EXPECT_NE(sc.error().message().find("scenario s.json: "), std::string::npos) << sc.error().message();
    // Only a part is compared, so the wording around it can change without touching the tables.
    EXPECT_NE(sc.error().message().find(GetParam().says), std::string::npos) << sc.error().message();
}

// Several cases sit just outside a limit: status 32 where 31 is the last, and 256 where a byte is
// asked for. Others check that the place is named down to the list index, or that a member
// belonging to one event is refused in another. Misspelt members are errors, so a typing mistake
// does not silently leave a default in force.
INSTANTIATE_TEST_SUITE_P(
    Documents, BrokenScenario,
    ::testing::Values(
        Broken{"{\"sensors\": [", "not valid JSON"}, Broken{"[]", "must be an object"},
        Broken{"{}", "\"sensors\" is missing"}, Broken{"{\"sensors\": {}}", "must be a list"},
        Broken{"{\"sensors\": [], \"extra\": 1}", "unknown member \"extra\""},
        Broken{"{\"sensors\": [{\"serail\": 5}]}", "sensors[0]: unknown member \"serail\""},
        Broken{"{\"sensors\": [{\"preset\": \"toaster\"}]}", "unknown preset"},
        Broken{"{\"sensors\": [{\"serial\": -1}]}", "\"serial\" must be from 0"},
        Broken{"{\"sensors\": [{\"serial\": \"7\"}]}", "\"serial\" must be a whole number"},
        Broken{"{\"sensors\": [{\"serial\": 1}, {\"serial\": 1}]}", "serial 1 is used twice"},
        Broken{"{\"sensors\": [{\"path\": \"/a\"}, {\"path\": \"/a\"}]}", "path /a is used twice"},
        Broken{"{\"sensors\": [{\"channels\": [{\"digits\": 9}]}]}", "sensors[0].channels[0]: \"digits\" must be from 0 to 7"},
        Broken{"{\"sensors\": [{\"sample_rate\": 0}]}", "\"sample_rate\" must be from"},
        Broken{"{\"sensors\": [{\"channels\": [{},{},{},{},{},{},{},{},{},{},{},{},{},{}]}]}", "at most 13 channels"},
        Broken{"{\"sensors\": [], \"timeline\": [{\"at_ms\": 5, \"event\": \"explode\", \"path\": \"/x\"}]}",
               "unknown event \"explode\""},
        Broken{"{\"sensors\": [], \"timeline\": [{\"at_ms\": 5, \"event\": \"plug\", \"path\": \"/x\"}]}",
               "timeline[0]: \"path\" names no sensor"},
        Broken{"{\"sensors\": [{\"path\": \"/x\"}], \"timeline\": [{\"event\": \"thread_limit\", \"path\": \"/x\", \"ms\": 3}]}",
               "timeline[0]: a thread limit is the machine's, not a sensor's: no \"path\""},
        Broken{"{\"sensors\": [{\"path\": \"/x\"}], \"timeline\": [{\"at_ms\": -5, \"event\": \"plug\", \"path\": \"/x\"}]}",
               "\"at_ms\" must be from 0"},
        Broken{"{\"sensors\": [{\"path\": \"/x\"}], \"timeline\": [{\"event\": \"drop\", \"path\": \"/x\", \"ms\": 3}]}",
               "unknown member \"ms\""},
        Broken{"{\"sensors\": [{\"path\": \"/x\"}], \"timeline\": [{\"event\": \"answer\", \"path\": \"/x\", \"status\": 1}]}",
               "\"command\" is missing"},
        Broken{"{\"sensors\": [{\"path\": \"/x\"}], \"timeline\": [{\"event\": \"answer\", \"path\": \"/x\", \"command\": 9}]}",
               "needs \"status\", \"data\" or \"keep\""},
        Broken{"{\"sensors\": [{\"path\": \"/x\"}], \"timeline\": [{\"event\": \"answer\", \"path\": \"/x\", \"command\": 9, \"status\": 32}]}",
               "\"status\" must be from 0 to 31"},
        Broken{"{\"sensors\": [{\"path\": \"/x\"}], \"timeline\": [{\"event\": \"answer\", \"path\": \"/x\", \"command\": 9, \"data\": [1, 256]}]}",
               "\"data\" must hold bytes"},
        Broken{"{\"sensors\": [{\"equal_stamps\": 1}]}", "\"equal_stamps\" must be true or false"}));

TEST(Scenario, NestingBeyondAnyScenarioIsRefused) {
    // The first text opens 50000 lists and closes none, so the depth must be reported before the
    // missing end is. The second is complete JSON with 65 levels, one more than allowed.
    for (const std::string& text : {R"({"sensors": [{"channels": )" + std::string(50000, '['),
                                    std::string(65, '[') + std::string(65, ']')}) {
        auto sc = parseScenario(text, "s.json");
        ASSERT_FALSE(sc.ok());
        // Both texts must give exactly this message, which shows that the limit and not the syntax
        // stopped them.
        EXPECT_EQ(sc.error().message(), "scenario s.json: not valid JSON: json: document nested deeper than 64 levels");
    }
}

// A maker's hub also takes up the ports of the hubs behind its head: with an oh1.16 at 1-1, a
// plain hub cannot sit at 1-1.2. Serial numbers must differ across types, since a sensor names its
// hub by the number alone. A port beyond the size of its hub is refused for hubs and sensors
// alike, and a front port left out gives the same message as one out of range.
INSTANTIATE_TEST_SUITE_P(
    Hubs, BrokenScenario,
    ::testing::Values(
        Broken{R"({"hubs": {}, "sensors": []})", "\"hubs\" must be a list"},
        Broken{R"({"hubs": [{"type": "oh2.3", "serial": 1, "port": "1-1"}], "sensors": []})",
               "hubs[0]: unknown hub type \"oh2.3\" (oh1.4, oh1.8 or oh1.16)"},
        Broken{R"({"hubs": [{"type": "oh1.4", "port": "1-1"}], "sensors": []})", "hubs[0]: \"serial\" is missing"},
        Broken{R"({"hubs": [{"type": "oh1.4", "serial": 0, "port": "1-1"}], "sensors": []})", "\"serial\" must be from 1"},
        Broken{R"({"hubs": [{"type": "oh1.4", "serial": 1, "port": "1-1", "ports": 7}], "sensors": []})",
               "hubs[0]: unknown member \"ports\""},
        Broken{R"({"hubs": [{"port": "1-0"}], "sensors": []})", "hubs[0]: \"port\" must be a USB port path"},
        Broken{R"({"hubs": [{}], "sensors": []})", "hubs[0]: \"port\" must be a USB port path"},
        Broken{R"({"hubs": [{"port": "1-1", "ports": 0}], "sensors": []})", "\"ports\" must be from 1 to 31"},
        Broken{R"({"hubs": [{"port": "1-1"}, {"port": "1-1"}], "sensors": []})", "hubs[1]: port 1-1 holds another hub"},
        Broken{R"({"hubs": [{"type": "oh1.16", "serial": 5, "port": "1-1"}, {"port": "1-1.2"}], "sensors": []})",
               "hubs[1]: port 1-1.2 holds another hub"},
        Broken{R"({"hubs": [{"type": "oh1.4", "serial": 5, "port": "1-1"}, {"type": "oh1.8", "serial": 5, "port": "1-2"}],
                   "sensors": []})",
               "hubs[1]: a maker's hub with serial 5 is there already"},
        Broken{R"({"hubs": [{"port": "1-1", "ports": 2}, {"port": "1-1.3"}], "sensors": []})",
               "hubs: port 1-1.3 is beyond the 2 ports of the hub at 1-1"},
        Broken{R"({"hubs": [{"port": "1-1", "ports": 2}], "sensors": [{"port": "1-1.5"}]})",
               "sensors[0]: port 1-1.5 is beyond the 2 ports of the hub at 1-1"},
        Broken{R"({"hubs": [{"port": "1-1"}], "sensors": [{"port": "1-1"}]})", "sensors[0]: port 1-1 holds a hub"},
        Broken{R"({"sensors": [{"port": "usb1"}]})", "sensors[0]: \"port\" must be a USB port path"},
        Broken{R"({"sensors": [{"port": "1-2..3"}]})", "sensors[0]: \"port\" must be a USB port path"},
        Broken{R"({"sensors": [{"hub": 3, "front_port": 1}]})", "sensors[0]: \"hub\" 3 names no maker's hub"},
        Broken{R"({"hubs": [{"type": "oh1.8", "serial": 3, "port": "1-1"}], "sensors": [{"hub": 3, "front_port": 9}]})",
               "sensors[0]: \"front_port\" must be from 1 to 8"},
        Broken{R"({"hubs": [{"type": "oh1.8", "serial": 3, "port": "1-1"}], "sensors": [{"hub": 3}]})",
               "sensors[0]: \"front_port\" must be from 1 to 8"},
        Broken{R"({"hubs": [{"type": "oh1.8", "serial": 3, "port": "1-1"}],
                   "sensors": [{"hub": 3, "front_port": 1, "port": "1-4"}]})",
               "give either \"port\" or \"hub\" and \"front_port\""}));

// The machine around the sensors: who may open a node, who runs the program,
// ports whose device did not come up, other programs holding a node.
INSTANTIATE_TEST_SUITE_P(
    Machine, BrokenScenario,
    ::testing::Values(
        Broken{R"({"sensors": [{"node": {"mode": "0999"}}]})",
               "sensors[0].node: \"mode\" must be octal permission bits such as \"0660\""},
        Broken{R"({"sensors": [{"node": {"mode": 660}}]})", "sensors[0].node: \"mode\" must be a text"},
        Broken{R"({"sensors": [{"node": {"owner": ""}}]})", "sensors[0].node: \"owner\" must not be empty"},
        Broken{R"({"sensors": [{"node": {"acl": ["user:anna"]}}]})",
               "sensors[0].node: \"acl\" entry \"user:anna\" is not of the form user:NAME:rw-"},
        Broken{R"({"sensors": [{"node": {"acl": ["mask:anna:rw-"]}}]})", "\"acl\" entry \"mask:anna:rw-\" is not"},
        Broken{R"({"sensors": [{"node": {"acl": "user:anna:rw-"}}]})", "sensors[0].node: \"acl\" must be a list of names"},
        Broken{R"({"sensors": [{"node": {"denied": "yes"}}]})", "sensors[0].node: \"denied\" must be true or false"},
        Broken{R"({"sensors": [{"node": {"perm": "0660"}}]})", "sensors[0].node: unknown member \"perm\""},
        Broken{R"({"sensors": [], "user": {"name": ""}})", "user: \"name\" must not be empty"},
        Broken{R"({"sensors": [], "user": {"name": "anna", "groups": "plugdev"}})",
               "user: \"groups\" must be a list of names"},
        Broken{R"({"sensors": [], "user": {"name": "anna", "account_groups": [""]}})",
               "user: \"account_groups\" must be a list of names"},
        Broken{R"({"sensors": [], "user": {"name": "anna", "uid": 5}})", "user: unknown member \"uid\""},
        Broken{R"({"sensors": [], "failed_ports": {"port": "1-2"}})", "\"failed_ports\" must be a list"},
        Broken{R"({"sensors": [], "failed_ports": [{"port": "usb1"}]})",
               "failed_ports[0]: \"port\" must be a USB port path"},
        Broken{R"({"sensors": [], "failed_ports": [{"port": "1-2", "status": "melted"}]})",
               "failed_ports[0]: \"status\" must be enumeration, failure, over_current or power"},
        Broken{R"({"hubs": [{"port": "1-1"}], "sensors": [], "failed_ports": [{"port": "1-1"}]})",
               "failed_ports[0]: port 1-1 holds a hub"},
        Broken{R"({"hubs": [{"port": "1-1", "ports": 2}], "sensors": [], "failed_ports": [{"port": "1-1.4"}]})",
               "failed_ports[0]: port 1-1.4 is beyond the 2 ports of the hub at 1-1"},
        Broken{R"({"sensors": [{"held_by": {"pid": 5}}]})", "sensors[0].held_by: must be a list"},
        Broken{R"({"sensors": [{"held_by": [{"command": "cat"}]}]})", "sensors[0].held_by[0]: \"pid\" is needed"},
        Broken{R"({"sensors": [{"held_by": [{"pid": 0}]}]})", "sensors[0].held_by[0]: \"pid\" must be from 1"},
        Broken{R"({"sensors": [{"held_by": [{"pid": 5, "cmd": "cat"}]}]})",
               "sensors[0].held_by[0]: unknown member \"cmd\""}));

// What the scenario says of the machine is what the bus tells the program.
TEST(Scenario, MachineMembersReachTheBus) {
    // The first sensor sets every member that describes access to its node, and the second sets
    // none, so the defaults are tested beside it.
    auto sc = parseScenario(R"({
      "user": {"name": "anna", "groups": ["anna"], "account_groups": ["anna", "plugdev"]},
      "failed_ports": [{"port": "1-2.1", "status": "power"}, {"port": "1-4"}],
      "sensors": [
        {"serial": 1, "path": "/dev/hidraw1", "port": "1-3",
         "node": {"mode": "0660", "owner": "root", "group": "plugdev", "acl": ["user:anna:rw-", "mask::r--"],
                  "denied": true},
         "held_by": [{"pid": 4242, "command": "orva-cmd values --all"}]},
        {"serial": 2, "path": "/dev/hidraw2", "port": "1-1"}
      ]})",
                            "m");
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    VirtualBus bus;
    // An Error is false when all went well, so this asserts that the scenario started.
    ASSERT_FALSE(startScenario(bus, *sc, ""));

    auto user = bus.userAccess();
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user->name, "anna");
    // The program runs with one group while the account has two. This is the state of a user who
    // was added to plugdev but has not logged in again, so the two lists must stay separate.
    EXPECT_EQ(user->gids.size(), 1u);
    EXPECT_EQ(user->accountGroups, (std::vector<std::string>{"anna", "plugdev"}));
    // The status is passed on as a number: power becomes 5, and a port without a status gets 2.
    EXPECT_EQ(bus.failedPorts(),
              (std::vector<std::pair<std::string, uint32_t>>{{"1-2.1", 5}, {"1-4", 2}}));

    auto node = bus.nodeAccess("/dev/hidraw1");
    ASSERT_TRUE(node.ok()) << node.error().message();
    // The text 0660 is read as octal, as the literal here is; as a decimal number it would be
    // other permission bits.
    EXPECT_EQ(node->mode, 0660u);
    EXPECT_EQ(node->gid, 46u);
    ASSERT_EQ(node->acl.size(), 2u);
    // The name in the list is resolved to the same user id that the bus reports for the program's
    // user, so the two can be compared.
    EXPECT_EQ(node->acl[0].id, user->uid);
    // The mask entry allows reading only, although the entry for anna asks for writing too.
    EXPECT_TRUE(node->acl[1].read && !node->acl[1].write);
    auto open = bus.openPath("/dev/hidraw1");
    // The denied member makes the opening fail, while the access data above can still be queried
    // to explain why.
    ASSERT_FALSE(open.ok());
    EXPECT_NE(open.error().message().find("Permission denied"), std::string::npos);
    auto held = bus.nodeHolders("/dev/hidraw1");
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].pid, 4242);
    EXPECT_EQ((*held)[0].command, "orva-cmd values --all");

    // A sensor the scenario says nothing of is the user's own, open to them, held by nobody else.
    auto own = bus.nodeAccess("/dev/hidraw2");
    ASSERT_TRUE(own.ok());
    // Ownership falls to the scenario's user when no node is described.
    EXPECT_EQ(own->uid, user->uid);
    EXPECT_TRUE(bus.openPath("/dev/hidraw2").ok());
    EXPECT_TRUE(bus.nodeHolders("/dev/hidraw2")->empty());
}

TEST(Scenario, UnreadableFileIsAnError) {
    auto sc = loadScenarioFile("/nonexistent/scenario.json");
    ASSERT_FALSE(sc.ok());
    EXPECT_EQ(sc.error().message(), "scenario: open /nonexistent/scenario.json: no such file or directory");
    // A file without end is refused after a bounded read.
    auto endless = loadScenarioFile("/dev/zero");
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().message(), "scenario: read /dev/zero: more than 16 MiB, too large for a scenario");
}

TEST(Scenario, TimelineDrivesTheBusAndTheSensors) {
    // The entry at 80 ms stands before those at 30 ms on purpose: events happen by their time and
    // not by their place in the list.
    auto sc = parseScenario(R"({
      "sensors": [
        {"preset": "climate", "serial": 1, "path": "/dev/hidraw1"},
        {"preset": "climate", "serial": 2, "path": "/dev/hidraw2", "plugged": false}
      ],
      "timeline": [
        {"at_ms": 80, "event": "plug", "path": "/dev/hidraw1"},
        {"at_ms": 30, "event": "unplug", "path": "/dev/hidraw1"},
        {"at_ms": 30, "event": "plug", "path": "/dev/hidraw2"},
        {"at_ms": 0, "event": "bus_error", "path": "/dev/hidraw1", "status": 14, "error1": 3},
        {"at_ms": 0, "event": "not_ready", "path": "/dev/hidraw1", "ms": 10000}
      ]})",
                            "t");
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    VirtualBus bus;
    ASSERT_FALSE(startScenario(bus, *sc, ""));
    // Events at 0 have happened before anything else.
    auto s1 = std::dynamic_pointer_cast<SimSensor>(bus.device("/dev/hidraw1"));
    ASSERT_TRUE(s1);
    bool sawError = false;
    // The error code is compared too, so an SPI error from elsewhere would not count.
    for (auto& ev : s1->events()) sawError = sawError || (ev.status == kSensorErrorSPI && ev.err1 == 3);
    EXPECT_TRUE(sawError);
    {
        auto dev = bus.openPath("/dev/hidraw1");
        ASSERT_TRUE(dev.ok());
        // The sensor was made not ready for 10 s at time 0, far longer than this test takes, so
        // the request must be refused with that status.
        auto rx = testing::exchange(**dev, testing::request(protocol::kCmdDiscover));
        ASSERT_TRUE(rx.Pkg.has_value());
        EXPECT_EQ(rx.Pkg->Status.code(), protocol::kStatusNotReady);
    }
    // The second sensor comes at 30 ms, so this check belongs here, before the test starts to
    // wait.
    EXPECT_FALSE(bus.plugged("/dev/hidraw2"));
    // Both conditions must hold at the same moment. That is so only between 30 ms, when the
    // sensors swap, and 80 ms, when the first one returns.
    EXPECT_TRUE(eventually([&] { return bus.plugged("/dev/hidraw2") && !bus.plugged("/dev/hidraw1"); }));
    EXPECT_TRUE(eventually([&] { return bus.plugged("/dev/hidraw1"); }));
    // The first start and the plug at 80 ms; the unplug in between does not count.
    EXPECT_EQ(s1->bootCount(), 2u);
}

TEST(Scenario, EnvironmentNamesTheFile) {
    // The process id keeps parallel runs from reading each other's file.
    auto file = std::filesystem::temp_directory_path() / fmt::format("orva-scenario-{}.json", ::getpid());
    {
        // The stream lives in its own block, so the file is closed and complete before it is
        // loaded.
        std::ofstream out(file);
        out << R"({"sensors": [{"preset": "vibration", "serial": 77}]})";
    }
    orva::test::setEnv(kScenarioEnv, file.string());
    auto sc = scenarioFromEnvironment();
    // The variable and the file are removed before the first ASSERT, which may leave the test
    // early. Otherwise a failure here would change what later tests load.
    orva::test::unsetEnv(kScenarioEnv);
    std::filesystem::remove(file);
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    ASSERT_EQ(sc->sensors.size(), 1u);
    EXPECT_EQ(sc->sensors[0].config.serial, 77u);
    // A sensor without a path gets the first free-standing name, counted from 0.
    EXPECT_EQ(sc->sensors[0].path, "/dev/hidraw0");
    // With the variable removed, the same call gives the built-in set with its two sensors.
    auto def = scenarioFromEnvironment();
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(def->sensors.size(), 2u);
}

}  // namespace
}  // namespace orva::sim
