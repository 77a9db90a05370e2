// The Windows source over a model of the Windows calls: a machine with the maker's
// 16-port hub walks to the same chains and front ports as through the seam itself,
// and the hub requests and device properties keep Windows' layouts and errors.
#include <gtest/gtest.h>

#include "fake_winapi.h"
#include "topology/portinfo.h"
#include "topology/usbtreemap.h"
#include "topology/windows_source.h"

namespace orva::test {
namespace {

using namespace topology;

const std::string kGuidHub = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const std::string kRoot0 = "USB#ROOT_HUB30#4&2f9b1c&0&0" + kGuidHub;
const std::string kRoot2 = "USB#ROOT_HUB30#4&77aa01&0&0" + kGuidHub;
// The head hub of the maker's 16-port hub carries the hub's serial; the four hubs
// behind it have none (their instance part is Windows' own).
const std::string kHead = "USB#VID_0424&PID_2514#OH1.16-1234" + kGuidHub;
// The port number at the end keeps the four names apart. Hubs are opened by name, so equal names
// would leave no way to tell which hub is meant.
std::string inner(int port) { return "USB#VID_0424&PID_2514#6&1b2c3d4e&0&" + std::to_string(port) + kGuidHub; }
const std::string kPlainHub = "USB#VID_05E3&PID_0608#5&3c1f&0&2" + kGuidHub;

// The number is padded to four digits, so driverKey(12) ends in "\0012" and each key has 43
// characters. The buffer sizes checked further down are computed from that length.
std::string driverKey(int n) { return "{36fc9e60-c465-11cf-8056-444553540000}\\" + fmt::format("{:04d}", n); }
const std::string kKeyboard = "{4d36e96b-e325-11ce-bfc1-08002be10318}\\0003";

// Host controller 0: a keyboard on root port 1, nothing on port 2, the maker's
// 16-port hub on port 3 (sensors on front ports 7 and 10, a port whose device
// failed to enumerate), nothing on port 4. No host controller 1. Host controller
// 2: a sensor on root port 1, a plain hub with a sensor on port 2.
FakeTree machine() {
    // All four inner hubs are created empty first, then single ports are filled. Front ports don't
    // simply count up through the hubs: hub 2 port 4 is front port 7, not 8, and hub 3 port 1 is
    // front port 10, not 9.
    std::map<uint32_t, Dev> innerHubs;
    for (uint32_t p = 1; p <= 4; ++p) innerHubs[p] = hub(inner(static_cast<int>(p)), 4, {});
    innerHubs[2].on[4] = device(driverKey(12));                         // front port 7
    innerHubs[3].on[1] = device(driverKey(13));                         // front port 10
    innerHubs[1].on[2] = status(DeviceFailedEnumeration);               // front port 1
    FakeTree t;
    // The root hub is given ids 0, 0. The inner hubs are moved in here, so they have to be
    // complete before this statement.
    t.controllers[0] = hub(kRoot0, 4,
                           {{1, device(kKeyboard, 0x046d, 0xc31c)}, {3, hub(kHead, 4, std::move(innerHubs))}}, 0, 0);
    t.controllers[2] =
        hub(kRoot2, 2, {{1, device(driverKey(20))}, {2, hub(kPlainHub, 4, {{1, device(driverKey(21))}}, 0x05e3, 0x0608)}},
            0, 0);
    return t;
}

// The HID devices of the sensors as SetupAPI knows them, with their USB devices.
void sensors(FakeWinUsb& api) {
    // The key joins two models: the same number names the driver key of a device in machine() and
    // of the USB device here. A HID path leads to its parent, the parent to the driver key, and
    // the key to the chain.
    struct Sensor {
        const char* hid;
        const char* usb;
        int key;
    };
    for (const Sensor& s : {Sensor{"HID\\VID_0483&PID_A364\\7&1A2B3C&0&0000", "USB\\VID_0483&PID_A364\\100234", 12},
                            Sensor{"HID\\VID_0483&PID_A364\\7&2B3C4D&0&0000", "USB\\VID_0483&PID_A364\\100235", 13},
                            Sensor{"HID\\VID_0483&PID_A364\\7&3C4D5E&0&0000", "USB\\VID_0483&PID_A364\\100517", 20},
                            Sensor{"HID\\VID_0483&PID_A364\\7&4D5E6F&0&0000", "USB\\VID_0483&PID_A364\\100518", 21}}) {
        Instance hidDevice;
        hidDevice.parent = s.usb;
        Instance usbDevice;
        // All four sensors share this parent, even those behind other hubs. The expected chains
        // still differ, because they come from the walk and not from the parents above the USB
        // device.
        usbDevice.parent = "USB\\ROOT_HUB30\\4&2f9b1c&0&0";
        usbDevice.driver = driverKey(s.key);
        api.instances[s.hid] = hidDevice;
        api.instances[s.usb] = usbDevice;
    }
}

// The path is in lower case with '#' as separator, while the instances are registered in upper
// case with backslashes. A lookup therefore has to convert the separators and ignore case.
std::string hidPath(const std::string& instance) {
    return "\\\\?\\hid#vid_0483&pid_a364#" + instance + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

// Device key -> chain text.
std::map<std::string, std::string> chains(const usbtreemap::Treemap& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : m) out[k] = e.Chain.String();
    return out;
}

// The whole map, every link with every field, as text.
std::string whole(const usbtreemap::Treemap& m) {
    // Comparing as text covers the serials, ids and hub names that chains() leaves out, and a
    // mismatch prints both maps in readable form.
    json::Json j = json::Json::object();
    for (const auto& [k, e] : m) j[k] = e;
    return j.dump(1);
}

TEST(WindowsSource, WalksToTheSameChainsAsTheSeam) {
    struct Row {
        const char* what;
        std::optional<uint16_t> vid, pid;
        std::map<std::string, std::string> want;
    };
    for (const Row& row : std::vector<Row>{
             {"no filter",
              {},
              {},
              {{kKeyboard, "1-1"},
               {driverKey(12), "1-3-2-4"},
               {driverKey(13), "1-3-3-1"},
               {driverKey(20), "3-1"},
               {driverKey(21), "3-2-1"}}},
             {"sensor ids",
              0x0483,
              0xa364,
              {{driverKey(12), "1-3-2-4"}, {driverKey(13), "1-3-3-1"}, {driverKey(20), "3-1"}, {driverKey(21), "3-2-1"}}},
         }) {
        // The direct walk and the walk through the Windows calls each get their own tree, so the
        // open count checked below belongs to the Windows source alone.
        FakeTree seam = machine();
        const auto direct = usbtreemap::BuildTreemap(seam, row.vid, row.pid);

        FakeTree tree = machine();
        FakeWinUsb api(tree);
        WindowsSource src(api);
        const auto walked = usbtreemap::BuildTreemap(src, row.vid, row.pid);
        EXPECT_EQ(chains(walked), row.want) << row.what;
        EXPECT_EQ(whole(walked), whole(direct)) << row.what << ": ids, serials and hub names as the seam gives them";
        // Handles are counted twice, in the model of the calls and in the tree behind it, and both
        // must be back at zero once the walk returns.
        EXPECT_EQ(api.openHandles(), 0u) << row.what;
        EXPECT_EQ(tree.openNodes, 0) << row.what;
        EXPECT_EQ(api.badCalls, 0) << row.what;
    }
    // The head hub's link carries the hub's serial and ids.
    FakeTree tree = machine();
    FakeWinUsb api(tree);
    WindowsSource src(api);
    const auto m = usbtreemap::BuildTreemap(src);
    const auto& l = m.at(driverKey(12)).Chain.Links;
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].Path, kRoot0);
    EXPECT_EQ(l[1].Serial, "OH1.16-1234");
    EXPECT_EQ(l[1].Path, kHead);
    EXPECT_EQ(l[1].Vid, 0x0424);
    EXPECT_EQ(l[1].Pid, 0x2514);
    EXPECT_EQ(l[2].Serial, "6&1b2c3d4e&0&2");
    EXPECT_EQ(l[3].Path, "");
}

TEST(WindowsSource, SensorsOnTheMakersHubHaveTheirFrontPorts) {
    struct Row {
        std::string path;
        std::string chain;
        std::optional<uint32_t> frontPort;  // none: no maker's hub
    };
    // The first two rows are one device in lower and upper case and must give the same answer. The
    // last two have no maker's hub on the way: one sits on a root port, the other behind a plain
    // hub.
    for (const Row& row : std::vector<Row>{
             {hidPath("7&1a2b3c&0&0000"), "1-3-2-4", 7},
             {"\\\\?\\HID#VID_0483&PID_A364#7&1A2B3C&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}", "1-3-2-4", 7},
             {hidPath("7&2b3c4d&0&0000"), "1-3-3-1", 10},
             {hidPath("7&3c4d5e&0&0000"), "3-1", std::nullopt},
             {hidPath("7&4d5e6f&0&0000"), "3-2-1", std::nullopt},
         }) {
        FakeTree tree = machine();
        FakeWinUsb api(tree);
        sensors(api);
        WindowsSource src(api);
        auto info = GetInfoFromHidPath(src, row.path);
        ASSERT_TRUE(info) << row.path << ": " << info.error().message();
        EXPECT_EQ(info->Chain.String(), row.chain) << row.path;
        auto orvaHub = info->Chain.OrvaHub();
        if (row.frontPort) {
            ASSERT_TRUE(orvaHub) << row.path << ": " << orvaHub.error().message();
            // The serial 1234 is the end of "OH1.16-1234". The comparison is on text, so the order
            // of the fields counts as well: serial, type, port.
            EXPECT_EQ(json::Json(*orvaHub).dump(),
                      fmt::format(R"({{"serial":1234,"type":"Tarnik OrvaHub 1/16","port":{}}})", *row.frontPort));
        } else {
            EXPECT_TRUE(orvaHub.error() == ErrNotFound()) << row.path;
        }
        // Both devices are released, the USB device first.
        ASSERT_EQ(api.destroyed.size(), 2u) << row.path;
        EXPECT_TRUE(api.destroyed[0].starts_with("USB\\")) << api.destroyed[0];
        EXPECT_TRUE(api.destroyed[1].starts_with("HID\\")) << api.destroyed[1];
        EXPECT_EQ(api.openLists(), 0u);
        EXPECT_EQ(api.openHandles(), 0u);
        EXPECT_EQ(api.badCalls, 0);
    }
}

TEST(WindowsSource, HubRequestsHaveTheLayoutsOfWindows) {
    FakeTree tree = machine();
    FakeWinUsb api(tree);
    WindowsSource src(api);
    // The ids filter which devices are kept, not which hubs are entered, so every port is still
    // asked and the counts below are those of an unfiltered walk.
    usbtreemap::BuildTreemap(src, 0x0483, 0xa364);

    // Host controllers 0 to 9, each root hub after its controller.
    std::vector<std::string> controllers;
    // Names are recorded even when opening fails, so host controllers that don't exist count
    // towards the ten.
    for (const auto& n : api.created)
        if (n.starts_with("\\\\.\\HCD")) controllers.push_back(n);
    EXPECT_EQ(controllers.size(), 10u);
    ASSERT_GE(api.created.size(), 3u);
    EXPECT_EQ(api.created[0], "\\\\.\\HCD0");
    EXPECT_EQ(api.created[1], "\\\\.\\" + kRoot0);
    // The head hub comes straight after the root hub, because the keyboard on port 1 is no hub and
    // needs no handle, and port 2 is empty.
    EXPECT_EQ(api.created[2], "\\\\.\\" + kHead);

    // Each length is a fixed header of 4 or 8 bytes plus the name in UTF-16 with its terminating
    // zero. kRoot0 has 66 characters, which gives 4 + 2 x 67 = 138.
    const size_t rootLen = 4 + 2 * (kRoot0.size() + 1);
    const size_t keyLen = 8 + 2 * (driverKey(12).size() + 1);
    const size_t headLen = 8 + 2 * (kHead.size() + 1);
    int connections = 0;
    for (size_t i = 0; i < api.requests.size(); ++i) {
        const auto& r = api.requests[i];
        switch (r.code) {
            case kIoctlGetNodeInformation:  // also the root hub's name, on a host controller
                // The three forms are node information without input and with 76 bytes of answer,
                // the 6-byte request for the name's length, and the larger one for the name
                // itself.
                EXPECT_TRUE((r.in == 0 && r.out == 76) || r.out == 6 || r.out >= 10) << i;
                break;
            case kIoctlGetNodeConnectionInformation:
                ++connections;
                EXPECT_EQ(r.in, 368u);
                EXPECT_EQ(r.out, 368u);
                EXPECT_TRUE(r.sameBuffer) << "one buffer is request and answer";
                // Ports count from 1, and no hub in this machine has more than four.
                EXPECT_GE(r.port, 1u);
                EXPECT_LE(r.port, 4u);
                break;
            case kIoctlGetNodeConnectionName:
            case kIoctlGetNodeConnectionDriverkeyName:
                EXPECT_EQ(r.in, 10u);
                EXPECT_FALSE(r.sameBuffer);
                break;
            default:
                ADD_FAILURE() << "request " << std::hex << r.code;
        }
    }
    // Every port of every hub: 4 + 4 + 4 x 4 on controller 0, 2 + 4 on controller 2.
    EXPECT_EQ(connections, 30);

    // Port 0 is no real port and serves as "any port", which the root hub's name needs since that
    // request isn't about one.
    auto sizes = [&](uint32_t code, uint32_t port) {
        std::vector<size_t> out;
        for (const auto& r : api.requests)
            if (r.code == code && (port == 0 || r.port == port)) out.push_back(r.out);
        return out;
    };
    // Two requests per name: the first announces the length.
    auto root = sizes(kIoctlGetRootHubName, 0);
    // Node information shares this request code and is in the list too. The first two entries are
    // still the name's, because host controller 0 is asked for it before any hub is opened.
    ASSERT_GE(root.size(), 2u);
    EXPECT_EQ(root[0], 6u);
    EXPECT_EQ(root[1], rootLen + 4);
    auto head = sizes(kIoctlGetNodeConnectionName, 3);
    // Port 3 of the head hub holds a hub as well, so there are more than two entries. Root port 3
    // is asked before the walk goes down, which puts the head hub's pair first.
    ASSERT_GE(head.size(), 2u);
    EXPECT_EQ(head[0], 10u);
    EXPECT_EQ(head[1], headLen + 8);
    auto key = sizes(kIoctlGetNodeConnectionDriverkeyName, 4);
    // Exactly two, since the only device on a port 4 is the sensor on front port 7. Port 4 of the
    // head hub holds a hub, which is asked for its name and not for a driver key.
    ASSERT_EQ(key.size(), 2u);
    EXPECT_EQ(key[0], 10u);
    EXPECT_EQ(key[1], keyLen + 10);
}

TEST(WindowsSource, FailedRequestsGiveTheSystemsErrors) {
    FakeTree tree = machine();
    FakeWinUsb api(tree);
    WindowsSource src(api);
    auto missing = src.Open("\\\\.\\USB#VID_1234&PID_5678#x" + kGuidHub);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Access is denied.");

    auto root = src.Open("\\\\.\\" + kRoot0);
    ASSERT_TRUE(root);
    EXPECT_EQ(*src.PortCount(**root), 4);
    // The root hub has four ports, so port 5 is the first one out of range.
    EXPECT_EQ(src.Connection(**root, 5).error().message(), "The parameter is incorrect.");
    EXPECT_EQ(src.HubName(**root, 1).error().message(), "The parameter is incorrect.") << "a keyboard is no hub";
    EXPECT_EQ(src.DriverKeyName(**root, 2).error().message(), "The device is not connected.");
    // An empty port is a successful answer with a status, whereas asking the same port for its
    // driver key is an error. Callers have to look at the status and not only at success.
    auto empty = src.Connection(**root, 2);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ConnectionStatus, NoDeviceConnected);

    api.connectionReturned = 20;  // a driver whose answer ends before the connection status
    EXPECT_EQ(src.Connection(**root, 1).error().message(), "short answer of 20 bytes");
    CaptureLog log;
    usbtreemap::SetLogger(&log);
    // Every connection answer is now cut short, on root ports too, so no device or hub is
    // recognised and the map stays empty while the walk itself runs to its end.
    auto m = usbtreemap::BuildTreemap(src);
    usbtreemap::SetLogger(nullptr);
    EXPECT_TRUE(m.empty());
    EXPECT_NE(log.text.find("E:   [Port 1] error getting node infos: short answer of 20 bytes\n"), std::string::npos)
        << log.text;
}

TEST(WindowsDevices, PropertiesAreReadInTwoRequests) {
    FakeTree tree = machine();
    FakeWinUsb api(tree);
    sensors(api);
    WindowsSource src(api);
    {
        // The block ends the lives of both devices, so the device lists can be counted as released
        // after it.
        auto hid = src.New("hid\\vid_0483&pid_a364\\7&1a2b3c&0&0000");
        ASSERT_TRUE(hid) << hid.error().message();
        auto usb = (*hid)->Parent();
        ASSERT_TRUE(usb) << usb.error().message();
        EXPECT_EQ(*(*usb)->DriverKey(), driverKey(12));
    }
    // Sizes are in bytes of UTF-16 with the terminating zero: the parent's 28 characters need 58
    // bytes, the driver key's 43 need 88.
    const size_t parentSize = 2 * (std::string("USB\\VID_0483&PID_A364\\100234").size() + 1);
    const size_t keySize = 2 * (driverKey(12).size() + 1);
    // No buffer first, then one of exactly the announced size.
    EXPECT_EQ(api.propertyBuffers, (std::vector<size_t>{0, parentSize, 0, keySize}));
    EXPECT_EQ(api.openLists(), 0u);

    // A size request that fails otherwise than for want of a buffer ends the read.
    api.propertyBuffers.clear();
    // The failure is set on an instance that still exists, so New succeeds and the error appears
    // only when Parent reads the property.
    api.instances["HID\\VID_0483&PID_A364\\7&1A2B3C&0&0000"].failSizeQuery = kWinNotFound;
    auto hid = src.New("hid\\vid_0483&pid_a364\\7&1a2b3c&0&0000");
    ASSERT_TRUE(hid);
    EXPECT_EQ((*hid)->Parent().error().message(), "Element not found.");
    EXPECT_EQ(api.propertyBuffers, (std::vector<size_t>{0}));
}

TEST(WindowsDevices, LookupFailures) {
    const std::string path = hidPath("7&1a2b3c&0&0000");
    const std::string hid = "HID\\VID_0483&PID_A364\\7&1A2B3C&0&0000";
    const std::string usb = "USB\\VID_0483&PID_A364\\100234";
    struct Row {
        const char* what;
        std::function<void(FakeWinUsb&)> change;
        std::string want;  // message; empty: the unexpected property type
    };
    // Each row breaks one link between the HID path and the chain. In the last one both devices
    // are found and the key is read, but no device in the tree has it, so the lookup ends in "not
    // found".
    for (const Row& row : std::vector<Row>{
             {"no such HID device", [&](FakeWinUsb& a) { a.instances.erase(hid); },
              "The device instance does not exist."},
             {"no such parent", [&](FakeWinUsb& a) { a.instances.erase(usb); }, "The device instance does not exist."},
             {"parent is a list of texts", [&](FakeWinUsb& a) { a.instances[hid].parentType = 0x2012; }, ""},
             {"driver key is a number", [&](FakeWinUsb& a) { a.instances[usb].driverType = 7; }, ""},
             {"no driver key", [&](FakeWinUsb& a) { a.instances[usb].driver.clear(); }, "Element not found."},
             {"size request refused", [&](FakeWinUsb& a) { a.instances[hid].failSizeQuery = kWinInvalidParameter; },
              "The parameter is incorrect."},
             {"key not in the tree", [&](FakeWinUsb& a) { a.instances[usb].driver = driverKey(99); }, "not found"},
         }) {
        FakeTree tree = machine();
        FakeWinUsb api(tree);
        sensors(api);
        // The change has to come after sensors(), which would otherwise write the broken instance
        // over again.
        row.change(api);
        WindowsSource src(api);
        auto info = GetInfoFromHidPath(src, path);
        ASSERT_FALSE(info) << row.what;
        // This error is compared by identity and not by message, hence the empty text as its mark
        // in the table.
        if (row.want.empty())
            EXPECT_TRUE(info.error() == ErrUnexpectedPropertyType()) << row.what << ": " << info.error().message();
        else
            EXPECT_EQ(info.error().message(), row.want) << row.what;
        // A failure halfway leaves one or two devices already opened, and they must be released on
        // the error path as well.
        EXPECT_EQ(api.openLists(), 0u) << row.what << ": every list is released";
        EXPECT_EQ(api.openHandles(), 0u) << row.what;
        EXPECT_EQ(api.badCalls, 0) << row.what;
    }
}

TEST(WindowsNames, Utf8ToUtf16) {
    struct Row {
        std::string in;
        std::u16string want;
    };
    // The literals are split after a hex escape because a following "C" or "b" would be read as
    // part of it. U+1F600 becomes D83D DE00, and each bad byte gives its own U+FFFD, so the two
    // bytes of the cut-off sequence give two.
    for (const Row& row : std::vector<Row>{
             {"", u""},
             {"\\\\.\\HCD0", u"\\\\.\\HCD0"},
             {"25\xC2\xB0" "C \xC2\xB5s", u"25\u00B0C \u00B5s"},
             {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
             {"a\xFF" "b", u"a\uFFFDb"},           // not UTF-8
             {"\xE2\x82", u"\uFFFD\uFFFD"},        // cut off
         }) {
        EXPECT_EQ(toUtf16(row.in), row.want) << row.in;
    }
}

}  // namespace
}  // namespace orva::test
