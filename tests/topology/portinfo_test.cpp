// Hub chains from HID paths, the hub-serial rule and the maker's hubs with their front ports.
#include <gtest/gtest.h>

#include <set>

#include "fake_tree.h"
#include "topology/portinfo.h"

namespace orva::test {
namespace {

using namespace topology;

// Follows a sensor from its HID path to the numbered front port of a maker's hub, first step by
// step and then as a whole. updateSerial picks type and number out of a hub's serial text, OrvaHub
// looks for such a link in a chain and turns the two port numbers after it into a front port, and
// ParseHidPath yields the instance id that starts the search. The last tests run
// GetInfoFromHidPath over a FakeTree, where these steps depend on each other. Serials must be
// parsed before OrvaHub is asked, which chainOf does for the hand-made chains.
TEST(HubSerial, RuleKeepsTheMatchedPart) {
    struct Row {
        std::string serial;
        bool match;
        std::string kept, type;
        uint32_t number;
    };
    // The match may sit inside a longer text: "XYZ-OH1.8-00042-A" is cut to "OH1.8-00042" and
    // gives 42. Letter case is kept. Numbers beyond 32 bits stop at 4294967295, and an eleventh
    // digit is dropped from the kept text. "OH-12" fails because nothing stands between "OH" and
    // the dash; a text without a match stays as it was.
    for (const Row& row : std::vector<Row>{
             {"OH1.16-1234", true, "OH1.16-1234", "OH1.16", 1234},
             {"XYZ-OH1.8-00042-A", true, "OH1.8-00042", "OH1.8", 42},
             {"oh1.4-7", true, "oh1.4-7", "oh1.4", 7},
             {"Oh1.16-0", true, "Oh1.16-0", "Oh1.16", 0},
             {"OH1.16-4294967295", true, "OH1.16-4294967295", "OH1.16", 4294967295u},
             {"OH1.16-4294967296", true, "OH1.16-4294967296", "OH1.16", 4294967295u},
             {"OH1.16-99999999999", true, "OH1.16-9999999999", "OH1.16", 4294967295u},  // at most ten digits
             {"OHX-12", true, "OHX-12", "OHX", 12},
             {"OH-12", false, "OH-12", "", 0},
             {"6&1b2c3d4e&0&2", false, "6&1b2c3d4e&0&2", "", 0},
             {"", false, "", "", 0},
         }) {
        Link l;
        l.Serial = row.serial;
        Error e = l.updateSerial();
        EXPECT_EQ(e.ok(), row.match) << row.serial;
        if (!row.match) {
            EXPECT_TRUE(e == ErrNotFound()) << row.serial;
        }
        EXPECT_EQ(l.Serial, row.kept) << row.serial;
        EXPECT_EQ(l.HubType, row.type) << row.serial;
        EXPECT_EQ(l.HubSerNb, row.number) << row.serial;
    }
}

// A chain of port numbers; `hubAt` (when >= 0) carries the hub serial text.
Chain chainOf(std::vector<uint32_t> idx, int hubAt = -1, std::string serial = "", int hub2At = -1,
              std::string serial2 = "") {
    Chain c;
    for (size_t i = 0; i < idx.size(); ++i) {
        Link l;
        l.Idx = idx[i];
        // Positions count from 0, so the default -1 fits no link. Links without a serial fail
        // updateSerial; the result is ignored because they simply keep the hub number 0.
        if (static_cast<int>(i) == hubAt) l.Serial = serial;
        if (static_cast<int>(i) == hub2At) l.Serial = serial2;
        (void)l.updateSerial();
        c.Links.push_back(l);
    }
    return c;
}

TEST(OrvaHubOfChain, FindsHubAndFrontPort) {
    struct Row {
        const char* what;
        Chain chain;
        // An empty Error tests as false, which sends the row to the success checks further down.
        Error err;  // none: the hub below
        uint32_t serial = 0;
        std::string type = "";
        uint32_t port = 0;
    };
    // Exactly two links must follow the hub. In {1, 3, 2, 4} with the hub at position 1 they are
    // (2, 4), which is front port 7. With none, one or three links after it the answer is
    // ErrUsbChain. A serial that fits the rule but names no known model, or a pair the model
    // lacks, gives ErrNotFound. Serial 0 is passed over, so a later hub can still be found, as the
    // last row shows.
    for (const Row& row : std::vector<Row>{
             {"root port", chainOf({1, 4}), ErrNotFound()},
             {"16-port, front 7", chainOf({1, 3, 2, 4}, 1, "OH1.16-1234"), {}, 1234, "Tarnik OrvaHub 1/16", 7},
             {"lower case", chainOf({1, 3, 1, 1}, 1, "oh1.16-5"), {}, 5, "Tarnik OrvaHub 1/16", 9},
             {"behind another hub", chainOf({2, 1, 4, 4, 3}, 2, "OH1.16-77"), {}, 77, "Tarnik OrvaHub 1/16", 16},
             {"one level deeper", chainOf({1, 3, 2, 4, 1}, 1, "OH1.16-1234"), ErrUsbChain()},
             {"first level below", chainOf({1, 3, 2}, 1, "OH1.16-1234"), ErrUsbChain()},
             {"the hub itself last", chainOf({1, 3}, 1, "OH1.16-1234"), ErrUsbChain()},
             {"unknown type", chainOf({1, 3, 2, 4}, 1, "OHX.9-5"), ErrNotFound()},
             {"8-port (1,2) absent", chainOf({1, 3, 1, 2}, 1, "OH1.8-42"), ErrNotFound()},
             {"8-port (3,2)", chainOf({1, 3, 3, 2}, 1, "OH1.8-42"), {}, 42, "Tarnik OrvaHub 1/8", 1},
             {"8-port from XYZ-OH1.8-00042-A", chainOf({1, 3, 4, 4}, 1, "XYZ-OH1.8-00042-A"), {}, 42,
              "Tarnik OrvaHub 1/8", 4},
             {"4-port (4,1)", chainOf({1, 2, 4, 1}, 1, "OH1.4-9"), {}, 9, "Tarnik OrvaHub 1/4", 3},
             {"4-port (3,1) absent", chainOf({1, 2, 3, 1}, 1, "OH1.4-9"), ErrNotFound()},
             {"serial 0 is no hub", chainOf({1, 3, 2, 4}, 1, "OH1.16-0"), ErrNotFound()},
             // The first maker's hub counts; a later one is an ordinary link.
             {"two maker's hubs", chainOf({1, 3, 2, 4}, 1, "OH1.16-1", 2, "OH1.4-2"), {}, 1, "Tarnik OrvaHub 1/16", 7},
             {"serial 0 then a hub", chainOf({1, 3, 2, 4, 1}, 1, "OH1.16-0", 2, "OH1.4-2"), {}, 2,
              "Tarnik OrvaHub 1/4", 3},
         }) {
        auto hub = row.chain.OrvaHub();
        if (row.err) {
            // ASSERT rather than EXPECT, since reading the error of a successful result, or the
            // hub of a failed one, makes no sense.
            ASSERT_FALSE(hub) << row.what;
            EXPECT_TRUE(hub.error() == row.err) << row.what << ": " << hub.error().message();
            continue;
        }
        ASSERT_TRUE(hub) << row.what << ": " << hub.error().message();
        EXPECT_EQ(hub->Serial, row.serial) << row.what;
        EXPECT_EQ(hub->Type, row.type) << row.what;
        EXPECT_EQ(hub->Port, row.port) << row.what;
    }
    auto hub = chainOf({1, 3, 2, 4}, 1, "OH1.16-1234").OrvaHub();
    // Only three members go into the JSON. The lower-case type code and the pair of port numbers
    // behind the front port are left out of it, so they are checked on their own.
    EXPECT_EQ(json::dump(*hub), R"({"serial":1234,"type":"Tarnik OrvaHub 1/16","port":7})");
    EXPECT_EQ(hub->typeCode, "oh1.16");
    EXPECT_EQ(hub->ports, (std::vector<uint32_t>{2, 4}));
}

TEST(OrvaHubOfChain, FrontPortTablesOfTheThreeModels) {
    // Rows: second port 1 to 4; columns: the first ports of the model.
    struct Model {
        std::string type;
        std::vector<uint32_t> firsts;
        // Indexed by second port minus 1, then by the position of the first port in firsts, not by
        // its number. For oh1.8 the pair (4, 2) is row 1, column 1: front port 3.
        std::vector<std::vector<uint32_t>> grid;
    };
    for (const Model& m : std::vector<Model>{
             {"oh1.16", {1, 2, 3, 4}, {{9, 13, 10, 14}, {1, 5, 2, 6}, {11, 15, 12, 16}, {3, 7, 4, 8}}},
             {"oh1.8", {3, 4}, {{5, 7}, {1, 3}, {6, 8}, {2, 4}}},
             {"oh1.4", {4}, {{3}, {1}, {4}, {2}}},
         }) {
        std::set<uint32_t> seen;
        // Both loops run to 5, one past the last port in the tables, so that pairs outside a model
        // are tried as well.
        for (uint32_t first = 1; first <= 5; ++first) {
            for (uint32_t second = 1; second <= 5; ++second) {
                auto col = std::find(m.firsts.begin(), m.firsts.end(), first);
                auto port = frontPort(m.type, 1234, first, second);
                // This must come before the grid is read: a first port the model lacks has no
                // column, and a second port of 5 has no row.
                if (col == m.firsts.end() || second > 4) {
                    EXPECT_FALSE(port) << m.type << " (" << first << "," << second << ")";
                    continue;
                }
                ASSERT_TRUE(port) << m.type << " (" << first << "," << second << ")";
                EXPECT_EQ(*port, m.grid[second - 1][col - m.firsts.begin()]) << m.type << " (" << first << "," << second << ")";
                seen.insert(*port);
            }
        }
        // A set drops duplicates, so equal sizes mean that no two pairs share a front port: 16, 8
        // and 4 different numbers.
        EXPECT_EQ(seen.size(), m.grid.size() * m.firsts.size()) << m.type << ": every front port once";
    }
    // The model name is found in either letter case; an unknown type gives an empty text, not an
    // error.
    EXPECT_EQ(hubModelName("OH1.8"), "Tarnik OrvaHub 1/8");
    EXPECT_EQ(hubModelName("oh2.8"), "");
}

TEST(HidPath, BothPlatformsParse) {
    struct Row {
        std::string path;
        bool ok;
        std::string instance;
        // Empty for the Linux forms, which carry no ids. That differs from an id of 0.
        std::optional<uint16_t> vid, pid;
    };
    // A Windows path loses its four leading characters and the last "#{" with all that follows,
    // and each remaining "#" becomes a backslash. Letter case survives in the instance id, while
    // the hex ids read the same in both cases. They need four digits, so "vid_483" fails. The
    // Linux forms come back unchanged, but must be complete: a hidraw number with nothing after
    // it, or a USB path with its ":1.0" part.
    for (const Row& row : std::vector<Row>{
             {"\\\\?\\hid#vid_0483&pid_a364#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", true,
              "hid\\vid_0483&pid_a364\\7&2b3c4d5e&0&0000", 0x0483, 0xa364},
             {"\\\\?\\HID#VID_0483&PID_A364#7&2B3C4D5E&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}", true,
              "HID\\VID_0483&PID_A364\\7&2B3C4D5E&0&0000", 0x0483, 0xa364},
             // Group 1 runs to the last "#{".
             {"\\\\?\\hid#vid_0483&pid_a364#a#{1}#b#{4d1e}", true, "hid\\vid_0483&pid_a364\\a\\{1}\\b", 0x0483, 0xa364},
             {"/dev/hidraw3", true, "/dev/hidraw3", {}, {}},
             {"1-3.2.4:1.0", true, "1-3.2.4:1.0", {}, {}},
             {"3-1:1.2", true, "3-1:1.2", {}, {}},
             {"hid#vid_0483&pid_a364#7&2b3c#{4d1e}", false, "", {}, {}},  // no leading \\?\ characters
             {"\\\\?\\hid#vid_483&pid_a364#7&2b3c#{4d1e}", false, "", {}, {}},
             {"/dev/hidraw", false, "", {}, {}},
             {"/dev/hidraw3x", false, "", {}, {}},
             {"1-3.2.4", false, "", {}, {}},
             {"", false, "", {}, {}},
         }) {
        auto p = ParseHidPath(row.path);
        ASSERT_EQ(p.ok(), row.ok) << row.path;
        if (!row.ok) {
            EXPECT_TRUE(p.error() == ErrParsingHidPath()) << row.path;
            continue;
        }
        EXPECT_EQ(p->instanceId, row.instance) << row.path;
        EXPECT_EQ(p->vid, row.vid) << row.path;
        EXPECT_EQ(p->pid, row.pid) << row.path;
    }
}

const std::string kWinPath = "\\\\?\\hid#vid_0483&pid_a364#7&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// The instance id ParseHidPath makes of kWinPath. The two must change together, because machine()
// registers the sensor under this id.
const std::string kWinId = "hid\\vid_0483&pid_a364\\7&2b3c4d5e&0&0000";

// The way to k-front is port 3 of the root hub, port 2 of the maker's hub and port 4 of the plain
// hub inside it. The chain starts with 1 for the only controller, hence 1-3-2-4. k-root sits
// directly on root port 4.
FakeTree machine() {
    FakeTree t;
    Dev rootHub = hub("ROOT0", 4, {{4, device("k-root")},
                                   {3, hub("USB#VID_0424&PID_2514#OH1.16-1234#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", 4,
                                           {{2, hub("USB#VID_0424&PID_2514#6&1b&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
                                                    4, {{4, device("k-front")}})}})}},
                      0, 0);
    t.controllers[0] = rootHub;
    t.hidDevices[kWinId] = "k-front";
    t.hidDevices["/dev/hidraw4"] = "k-root";
    // This instance exists, but no port in the tree has its key, so the lookup works and the walk
    // then finds nothing.
    t.hidDevices["/dev/hidraw5"] = "k-unplugged";
    return t;
}

TEST(GetInfoFromHidPath, SensorOnFrontPortSeven) {
    FakeTree t = machine();
    auto info = GetInfoFromHidPath(t, kWinPath);
    ASSERT_TRUE(info) << info.error().message();
    const auto& c = info->Chain;
    EXPECT_EQ(c.String(), "1-3-2-4");
    ASSERT_EQ(c.Links.size(), 4u);
    // A link carries the hub plugged into its port, so port 3 holds the maker's hub. Its serial is
    // the third part of the hub name, between the "#" signs.
    EXPECT_EQ(c.Links[1].Serial, "OH1.16-1234");
    EXPECT_EQ(c.Links[1].HubType, "OH1.16");
    EXPECT_EQ(c.Links[1].HubSerNb, 1234u);
    EXPECT_EQ(c.Links[1].Vid, 0x0424);
    // This serial doesn't fit the hub rule, so it is kept whole and the type stays empty. OrvaHub
    // thus treats the link as an ordinary one.
    EXPECT_EQ(c.Links[2].Serial, "6&1b&0&2");
    EXPECT_EQ(c.Links[2].HubType, "");
    auto hub = c.OrvaHub();
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->Port, 7u);
    EXPECT_EQ(hub->Serial, 1234u);
    // Both devices were closed, the parent first.
    EXPECT_EQ(t.closed, (std::vector<std::string>{"parent", "hid"}));
}

TEST(GetInfoFromHidPath, RootPortAndFailures) {
    FakeTree t = machine();
    auto root = GetInfoFromHidPath(t, "/dev/hidraw4");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Chain.String(), "1-4");
    // The chain itself is a success; a sensor without a maker's hub above it fails only when the
    // hub is asked for.
    EXPECT_TRUE(root->Chain.OrvaHub().error() == ErrNotFound());

    // Three stages fail in turn: the text is no HID path, the path names no known instance, and
    // the instance's key is on no port. The middle one passes on the tree's own message.
    EXPECT_TRUE(GetInfoFromHidPath(t, "sensor").error() == ErrParsingHidPath());
    EXPECT_EQ(GetInfoFromHidPath(t, "/dev/hidraw9").error().message(), "no such device instance");
    EXPECT_TRUE(GetInfoFromHidPath(t, "/dev/hidraw5").error() == ErrNotFound());
    // The ids of the path filter the walk.
    t.hidDevices["hid\\vid_0483&pid_a365\\1"] = "k-front";
    // k-front is on its port and was found above with product id a364. Here the path says a365, so
    // the key alone isn't enough for a match.
    EXPECT_TRUE(GetInfoFromHidPath(t, "\\\\?\\hid#vid_0483&pid_a365#1#{4d1e}").error() == ErrNotFound());
}

}  // namespace
}  // namespace orva::test
