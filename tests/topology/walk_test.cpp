// The USB tree walk over an in-memory source: chains, filters, failures and its log.
#include <gtest/gtest.h>

#include "fake_tree.h"
#include "topology/usbtreemap.h"

namespace orva::test {
namespace {

using topology::usbtreemap::BuildTreemap;
using topology::usbtreemap::Treemap;

// The serial is the part between the second and third '#', so this name gives "OH1.16-1234" and
// kInner gives "6&1b2c3d4e&0&2". The walk reads serials out of such names, so changing their form
// changes what the link tests see.
const std::string kHead = "USB#VID_0424&PID_2514#OH1.16-1234#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const std::string kInner = "USB#VID_0424&PID_2514#6&1b2c3d4e&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// A root hub goes in with vendor and product 0, overriding the ids that hub() gives other hubs.
// The first link of a chain is expected to show those zeros.
Dev root(std::string name, uint8_t ports, std::map<uint32_t, Dev> on) {
    Dev d = hub(std::move(name), ports, std::move(on), 0, 0);
    return d;
}

// Device key -> chain text.
std::map<std::string, std::string> chains(const Treemap& m) {
    // Only the key and the port numbers survive here. Ids, serials and hub names are dropped, so a
    // test that cares about them has to look at the links themselves.
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : m) out[k] = e.Chain.String();
    return out;
}

// A hub on root port 3 of controller 0 with a hub on its port 2 and the sensor on
// port 4 of that; a sensor and a keyboard on root ports; a second controller with
// a gap before it.
FakeTree sample() {
    // The index of a controller is zero-based while chains count from one: controllers[0] starts
    // chains with 1 and controllers[2] with 3. The missing index 1 shows that the walk doesn't
    // stop at a controller that fails to open.
    FakeTree t;
    t.controllers[0] = root("ROOT0", 4,
                            {{1, device("k-1-1")},
                             {3, hub(kHead, 4, {{1, status(topology::DeviceFailedEnumeration)},
                                                {2, hub(kInner, 4, {{4, device("k-sensor")}})}})},
                             {4, device("k-kbd", 0x046d, 0xc31c)}});
    t.controllers[2] = root("ROOT2", 2, {{1, device("k-3-1")}});
    return t;
}

TEST(Walk, ChainsAndFilters) {
    struct Row {
        const char* what;
        // An empty optional leaves that id unfiltered, so either one can be used alone, as the
        // vendor and product rows do.
        std::optional<uint16_t> vid, pid;
        std::map<std::string, std::string> want;
    };
    for (const Row& row : std::vector<Row>{
             {"no filter", {}, {}, {{"k-1-1", "1-1"}, {"k-sensor", "1-3-2-4"}, {"k-kbd", "1-4"}, {"k-3-1", "3-1"}}},
             // Hubs of other ids are still descended into.
             {"sensor ids", 0x0483, 0xa364, {{"k-1-1", "1-1"}, {"k-sensor", "1-3-2-4"}, {"k-3-1", "3-1"}}},
             {"vendor only", 0x046d, {}, {{"k-kbd", "1-4"}}},
             {"product only", {}, 0xc31c, {{"k-kbd", "1-4"}}},
             {"no match", 0x1234, 0xa364, {}},
         }) {
        // A new tree for each row starts openNodes at zero, so a handle left open is charged to
        // the row that leaked it.
        FakeTree t = sample();
        EXPECT_EQ(chains(BuildTreemap(t, row.vid, row.pid)), row.want) << row.what;
        EXPECT_EQ(t.openNodes, 0) << row.what << ": every handle is closed after the walk";
    }
}

TEST(Walk, LinksCarryTheHubsOnTheWay) {
    FakeTree t = sample();
    auto m = BuildTreemap(t);
    const auto& e = m.at("k-sensor");
    EXPECT_EQ(e.Vid, 0x0483);
    EXPECT_EQ(e.Pid, 0xa364);
    // The size is asserted before any link is indexed. For "1-3-2-4" the four links are the root
    // hub, the head hub on port 3, the inner hub on port 2 and the device on port 4.
    ASSERT_EQ(e.Chain.Links.size(), 4u);
    const auto& l = e.Chain.Links;
    EXPECT_EQ(l[0].Idx, 1u);
    EXPECT_EQ(l[0].Path, "ROOT0");
    EXPECT_EQ(l[0].Vid, 0);
    EXPECT_EQ(l[0].Serial, "");
    EXPECT_EQ(l[1].Idx, 3u);
    EXPECT_EQ(l[1].Vid, 0x0424);
    EXPECT_EQ(l[1].Pid, 0x2514);
    EXPECT_EQ(l[1].Serial, "OH1.16-1234");
    EXPECT_EQ(l[1].Path, kHead);
    EXPECT_EQ(l[2].Idx, 2u);
    EXPECT_EQ(l[2].Serial, "6&1b2c3d4e&0&2");
    EXPECT_EQ(l[2].Path, kInner);
    // The last link holds just the port the device sits on. Its ids are in the map entry and not
    // in the link, so zeros and empty texts here are the expected result.
    EXPECT_EQ(l[3].Idx, 4u);
    EXPECT_EQ(l[3].Vid, 0);
    EXPECT_EQ(l[3].Serial, "");
    EXPECT_EQ(l[3].Path, "");
    // A root port gives two links.
    EXPECT_EQ(m.at("k-1-1").Chain.Links.size(), 2u);
    EXPECT_EQ(topology::usbtreemap::Chain{}.String(), "");
}

TEST(Walk, HubNamesOutsideThePatternGiveNoSerial) {
    // The serial is matched case-sensitively against the whole pattern: upper-case hex in the
    // class id or a lower-case prefix is enough to lose it. The hub must still be entered, even
    // with an empty name, so a missing serial never costs the devices below.
    for (const std::string name : {"USB#VID_0424&PID_2514#ABC#{F18A0E88-C30C-11D0-8815-00A0C906BED8}",  // upper-case id
                                   "usb#vid_0424&pid_2514#ABC#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",  // lower-case prefix
                                   "1-3", ""}) {
        FakeTree t;
        t.controllers[0] = root("R", 1, {{1, hub(name, 1, {{1, device("k")}})}});
        auto m = BuildTreemap(t);
        // This has to hold before the at() calls below, which would otherwise throw and hide which
        // name failed.
        ASSERT_EQ(m.count("k"), 1u) << name;
        EXPECT_EQ(m.at("k").Chain.Links[1].Serial, "") << name;
        EXPECT_EQ(m.at("k").Chain.Links[1].Path, name);
        EXPECT_EQ(m.at("k").Chain.Links[1].Vid, 0x0424) << "ids come from the port, not the name";
    }
    // The first match anywhere in the name counts.
    FakeTree t;
    // Text before and after the name shows that the pattern is searched for and not anchored to
    // either end.
    t.controllers[0] = root("R", 1, {{1, hub("\\\\?\\" + kHead + "\\x", 1, {{1, device("k")}})}});
    EXPECT_EQ(BuildTreemap(t).at("k").Chain.Links[1].Serial, "OH1.16-1234");
}

TEST(Walk, LaterDeviceWithTheSameKeyReplacesTheEarlier) {
    FakeTree t;
    // Ports are walked in ascending order, so the device on port 2 is stored last and its ids and
    // chain "1-2" are what remains under the shared key.
    t.controllers[0] = root("R", 2, {{1, device("same", 1, 1)}, {2, device("same", 2, 2)}});
    auto m = BuildTreemap(t);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at("same").Vid, 2);
    EXPECT_EQ(m.at("same").Chain.String(), "1-2");
}

// The logger is a pointer shared by the whole program. It is reset to null after each test because
// the log it points to is a member of the fixture and dies with it.
class WalkLog : public ::testing::Test {
protected:
    void SetUp() override { topology::usbtreemap::SetLogger(&log); }
    void TearDown() override { topology::usbtreemap::SetLogger(nullptr); }
    CaptureLog log;
};

TEST_F(WalkLog, EveryStepHasItsLineAndLevel) {
    FakeTree t;
    // A default Dev that only fails its connection request stands for a port whose state can't be
    // read. That gives an error line, unlike a port that reports a bad status.
    Dev failingPort;
    failingPort.failConnection = true;
    t.controllers[0] = root("ROOT0", 3,
                            {{1, device("k1")},
                             {3, hub("HUB", 3, {{1, status(topology::DeviceFailedEnumeration)},
                                                {2, failingPort},
                                                {3, status(topology::DeviceNotEnoughPower)}})}});
    // Each of the next three controllers fails one step later than the one before: reading the
    // root hub's name, opening the hub, reading its port count. The later two therefore still log
    // their name first.
    Dev noName = root("ROOT1", 1, {});
    noName.failName = true;
    t.controllers[1] = noName;
    Dev noOpen = root("ROOT2", 1, {});
    noOpen.failOpen = true;
    t.controllers[2] = noOpen;
    Dev noPorts = root("ROOT3", 1, {});
    noPorts.failPorts = true;
    t.controllers[3] = noPorts;
    BuildTreemap(t);
    // 1155 and 41828 are 0x0483 and 0xa364 in decimal. Ports 1 and 3 of HUB report a status other
    // than connected or empty and leave no line, and neither do controllers 4 to 9, which don't
    // exist.
    EXPECT_EQ(log.text,
              "I: [RootHub 1]: ROOT0\n"
              "I:   [Port 1]: {\n"
              "      \"Vid\": 1155,\n"
              "      \"Pid\": 41828,\n"
              "      \"Chain\": [\n"
              "        {\n"
              "          \"Idx\": 1,\n"
              "          \"Vid\": 0,\n"
              "          \"Pid\": 0,\n"
              "          \"Serial\": \"\",\n"
              "          \"Path\": \"ROOT0\"\n"
              "        },\n"
              "        {\n"
              "          \"Idx\": 1,\n"
              "          \"Vid\": 0,\n"
              "          \"Pid\": 0,\n"
              "          \"Serial\": \"\",\n"
              "          \"Path\": \"\"\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "I:   [Port 2] NoDeviceConnected\n"
              "I:   [Port 3] USB Hub\n"
              "E:     [Port 2] error getting node infos: connection information failed\n"
              "E: [RootHub 2]: failed to get root hub name: 'root hub name failed'\n"
              "I: [RootHub 3]: ROOT2\n"
              "E: [RootHub 3] failed to open device '\\\\.\\ROOT2': Access is denied.\n"
              "I: [RootHub 4]: ROOT3\n"
              "E: [RootHub 4] failed to get note infos: node information failed\n");
    // Controllers 0 to 9 are tried, each once; nothing beyond.
    int tried = 0;
    // rfind with position 0 tests for a prefix. The opened list also holds names that failed to
    // open, which is how ten attempts are counted with only four controllers in the tree.
    for (const auto& n : t.opened) tried += n.rfind("\\\\.\\HCD", 0) == 0;
    EXPECT_EQ(tried, 10);
    EXPECT_EQ(t.openNodes, 0);
}

TEST_F(WalkLog, AFailingHubLeavesItsSubtreeOutAndTheWalkGoesOn) {
    struct Row {
        const char* what;
        Dev broken;
        std::string line;
    };
    // The child "lost" is there to be missed: if the walk entered a hub after an error, the key
    // would turn up in the map and the comparison below would fail.
    Dev noName = hub("H", 1, {{1, device("lost")}});
    noName.failName = true;
    Dev noOpen = hub("H", 1, {{1, device("lost")}});
    noOpen.failOpen = true;
    Dev noPorts = hub("H", 1, {{1, device("lost")}});
    noPorts.failPorts = true;
    Dev noKey = device("lost");
    noKey.failKey = true;
    for (const Row& row : std::vector<Row>{
             {"name", noName, "E:   [Port 1] error getting name: hub name failed\n"},
             {"open", noOpen, "E:   [Port 1] error examining hub: Access is denied.\n"},
             {"ports", noPorts, "E:   [Port 1] error examining hub: node information failed\n"},
             {"key", noKey, "E:   [Port 1]: failed to get driver key: driver key failed\n"},
         }) {
        // The fixture's log lives through all rows, so without clearing it a line from an earlier
        // row could satisfy a later one.
        log.text.clear();
        FakeTree t;
        t.controllers[0] = root("R", 2, {{1, row.broken}, {2, device("next")}});
        auto m = BuildTreemap(t);
        EXPECT_EQ(chains(m), (std::map<std::string, std::string>{{"next", "1-2"}})) << row.what;
        EXPECT_NE(log.text.find(row.line), std::string::npos) << row.what << "\n" << log.text;
        EXPECT_EQ(t.openNodes, 0) << row.what;
    }
}

TEST_F(WalkLog, PortLinesAreIndentedTwoSpacesPerLevel) {
    FakeTree t = sample();
    BuildTreemap(t, 0x0483, 0xa364);
    // The indent follows the depth: two spaces for root ports, four for ports of the head hub, six
    // for the inner hub, where the sensor sits on port 4.
    for (const char* line : {"I:   [Port 2] NoDeviceConnected\n", "I:   [Port 3] USB Hub\n",
                             "I:     [Port 2] USB Hub\n", "I:       [Port 4]: {\n"}) {
        EXPECT_NE(log.text.find(line), std::string::npos) << line << "\n" << log.text;
    }
    // The filtered-out keyboard and the failed enumeration leave no line.
    EXPECT_EQ(log.text.find("1133"), std::string::npos) << log.text;
    // Four spaces pick out port 1 of the head hub, the one that failed to enumerate. Port 1 of the
    // root hub has two spaces and can't match.
    EXPECT_EQ(log.text.find("I:     [Port 1]"), std::string::npos) << log.text;
}

}  // namespace
}  // namespace orva::test
