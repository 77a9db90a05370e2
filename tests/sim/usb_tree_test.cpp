// The virtual bus's hub tree as the host's USB walk and hub identification read it.
#include <gtest/gtest.h>

#include "sim/scenario.h"
#include "sim/usb_tree.h"
#include "sim/virtual_bus.h"
#include "topology/portinfo.h"
#include "topology/usbtreemap.h"

namespace orva::sim {
namespace {

using topology::GetInfoFromHidPath;
using topology::usbtreemap::BuildTreemap;

// A USB device that only shows its ids.
class Stub final : public UsbFunction {
public:
    explicit Stub(uint16_t vid = link::kOrvaVendorId, uint16_t pid = link::kOrvaProductId) : vid_(vid), pid_(pid) {}
    // Only the two ids are filled in; the device path and the port are given to the bus when the
    // stub is plugged.
    link::DeviceInfo identity() const override {
        link::DeviceInfo d;
        d.VendorID = vid_;
        d.ProductID = pid_;
        return d;
    }
    // A default Error tests false, which means success here and in the ASSERT_FALSE checks on bus
    // calls below.
    Error powerUp() override { return {}; }
    void powerDown() override {}
    DeviceReply handleReport(std::span<const uint8_t>) override { return {}; }

private:
    uint16_t vid_, pid_;
};

// The scenario's hubs and its sensors as stubs on a bus.
void build(VirtualBus& bus, const std::string& scenario) {
    // ASSERT_* returns from the enclosing function only, so this helper has to return void, and a
    // failure here ends the helper while the calling test runs on.
    auto sc = parseScenario(scenario, "test");
    ASSERT_TRUE(sc) << sc.error().message();
    for (const auto& h : sc->hubs) ASSERT_FALSE(bus.addHub(h));
    for (const auto& s : sc->sensors) ASSERT_FALSE(bus.plug(std::make_shared<Stub>(), s.path, s.port));
}

// Reduces a treemap to port path and chain text so that one comparison checks both the set of
// devices found and their routes. A key such as "1-2.2.4" has the chain "1-2-2-4".
std::map<std::string, std::string> chains(const topology::usbtreemap::Treemap& m) {
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : m) out[k] = e.Chain.String();
    return out;
}

TEST(UsbTree, BuiltInSetOnAMakersHubAndARootPort) {
    VirtualBus bus;
    auto sc = defaultScenario();
    for (const auto& h : sc.hubs) ASSERT_FALSE(bus.addHub(h));
    for (const auto& s : sc.sensors) ASSERT_FALSE(bus.plug(std::make_shared<Stub>(), s.path, s.port));
    VirtualUsbTree tree(bus);
    auto m = BuildTreemap(tree, link::kOrvaVendorId, link::kOrvaProductId);
    EXPECT_EQ(chains(m), (std::map<std::string, std::string>{{"1-2.2.4", "1-2-2-4"}, {"1-3", "1-3"}}));
    // Links[0] stands for the bus and each later link is one port further down, so Links[1] is the
    // hub at 1-2 and not the sensor.
    const auto& head = m.at("1-2.2.4").Chain.Links[1];
    EXPECT_EQ(head.Serial, "OH1.16-1234");
    EXPECT_EQ(head.Vid, 0x0424);
    EXPECT_EQ(head.Pid, 0x2514);

    auto front = GetInfoFromHidPath(tree, "/dev/hidraw3");
    ASSERT_TRUE(front) << front.error().message();
    auto hub = front->Chain.OrvaHub();
    ASSERT_TRUE(hub) << hub.error().message();
    // Type and number both come out of the serial text: "OH1.16-1234" gives the 1/16 model and
    // 1234.
    EXPECT_EQ(hub->Serial, 1234u);
    EXPECT_EQ(hub->Type, "Tarnik OrvaHub 1/16");
    // Behind the head hub at 1-2 the path goes on with ports 2 and 4, which is front port 7 on the
    // 1/16 model.
    EXPECT_EQ(hub->Port, 7u);
    auto root = GetInfoFromHidPath(tree, "/dev/hidraw4");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Chain.String(), "1-3");
    // A sensor directly on a root port still has a valid chain; only the search for a maker's hub
    // in it ends with ErrNotFound.
    EXPECT_TRUE(root->Chain.OrvaHub().error() == topology::ErrNotFound());
}

// The simulator's wiring of the maker's hubs against the program's front-port tables.
TEST(UsbTree, EveryFrontPortOfEveryModel) {
    struct Model {
        std::string type, name;
        uint32_t ports;
    };
    // The mixed upper and lower case checks that the scenario's type is accepted in either
    // spelling.
    for (const Model& model : std::vector<Model>{{"oh1.4", "Tarnik OrvaHub 1/4", 4},
                                                 {"OH1.8", "Tarnik OrvaHub 1/8", 8},
                                                 {"oh1.16", "Tarnik OrvaHub 1/16", 16}}) {
        for (uint32_t front = 1; front <= model.ports; ++front) {
            // A fresh bus for each pass keeps the hub at 2-5 and the path /dev/hidraw1 free for
            // the next front port.
            VirtualBus bus;
            // Doubled braces are fmt's escape for literal JSON braces; only the two single pairs
            // are filled, with the type and the front port.
            build(bus, fmt::format(R"({{"hubs": [{{"type": "{}", "serial": 77, "port": "2-5"}}],
                                        "sensors": [{{"path": "/dev/hidraw1", "hub": 77, "front_port": {}}}]}})",
                                   model.type, front));
            VirtualUsbTree tree(bus);
            auto info = GetInfoFromHidPath(tree, "/dev/hidraw1");
            ASSERT_TRUE(info) << model.type << " " << front << ": " << info.error().message();
            // Four links are the bus, the head hub at 2-5, an inner hub and the sensor, so even
            // the smallest model has its front ports behind a second hub.
            EXPECT_EQ(info->Chain.Links.size(), 4u);
            auto hub = info->Chain.OrvaHub();
            ASSERT_TRUE(hub) << model.type << " " << front << ": " << hub.error().message();
            EXPECT_EQ(hub->Port, front) << model.type;
            EXPECT_EQ(hub->Serial, 77u);
            EXPECT_EQ(hub->Type, model.name);
        }
    }
}

TEST(UsbTree, PlainHubsOnTheWayAndSerialsInsideOtherText) {
    VirtualBus bus;
    // JSON has no hex numbers: 4660 is 0x1234 and 22136 is 0x5678, as checked below.
    build(bus, R"({"hubs": [{"port": "1-1", "serial": "XYZ-OH1.8-00042-A", "vendor_id": 4660, "product_id": 22136},
                            {"port": "1-1.3", "ports": 7}],
                   "sensors": [{"path": "/dev/hidraw1", "port": "1-1.3.2"},
                               {"path": "/dev/hidraw2", "port": "1-1.3.7"},
                               {"path": "/dev/hidraw3", "port": "3-1.4.2.5"}]})");
    VirtualUsbTree tree(bus);
    auto m = BuildTreemap(tree);
    // Without an id filter the map still holds just the three sensors; the hubs appear only as
    // links of their chains.
    EXPECT_EQ(chains(m), (std::map<std::string, std::string>{
                             {"1-1.3.2", "1-1-3-2"}, {"1-1.3.7", "1-1-3-7"}, {"3-1.4.2.5", "3-1-4-2-5"}}));
    const auto& l = m.at("1-1.3.2").Chain.Links;
    EXPECT_EQ(l[1].Vid, 0x1234);
    EXPECT_EQ(l[1].Pid, 0x5678);
    EXPECT_EQ(l[1].Serial, "XYZ-OH1.8-00042-A");
    EXPECT_EQ(l[2].Serial, "1-1.3");  // no serial: the port path names the hub
    // Hubs that were not added are plain hubs.
    EXPECT_EQ(m.at("3-1.4.2.5").Chain.Links[2].Vid, 0x05e3);

    auto hub = GetInfoFromHidPath(tree, "/dev/hidraw1")->Chain.OrvaHub();
    ASSERT_TRUE(hub) << hub.error().message();
    // The digits are read as decimal with leading zeros dropped, so "00042" is 42.
    EXPECT_EQ(hub->Serial, 42u);
    EXPECT_EQ(hub->Type, "Tarnik OrvaHub 1/8");
    EXPECT_EQ(hub->Port, 1u);  // pair (3, 2)
    // This sensor sits behind the same head hub, but its pair (3, 7) is no front port of the 1/8
    // model, so a matching serial alone is not enough.
    EXPECT_TRUE(GetInfoFromHidPath(tree, "/dev/hidraw2")->Chain.OrvaHub().error() == topology::ErrNotFound());
    EXPECT_TRUE(GetInfoFromHidPath(tree, "/dev/hidraw3")->Chain.OrvaHub().error() == topology::ErrNotFound());
}

TEST(UsbTree, EveryBusIsAHostControllerOfTheWalk) {
    VirtualBus bus;
    build(bus, R"({"sensors": [{"path": "/dev/hidraw1", "port": "2-1"}, {"path": "/dev/hidraw2", "port": "12-3"},
                               {"path": "/dev/hidraw3", "port": "255-1.2"}]})");
    VirtualUsbTree tree(bus);
    // Controllers count from 0 and buses from 1, so buses 2, 12 and 255 give 1, 11 and 254. Buses
    // without devices are left out.
    EXPECT_EQ(tree.HostControllers(), (std::vector<uint32_t>{1, 11, 254}));
    EXPECT_EQ(chains(BuildTreemap(tree, link::kOrvaVendorId)),
              (std::map<std::string, std::string>{{"2-1", "2-1"}, {"12-3", "12-3"}, {"255-1.2", "255-1-2"}}));
}

TEST(UsbTree, BusesPortsAndPlugging) {
    VirtualBus bus;
    build(bus, R"({"sensors": [{"path": "/dev/hidraw1", "port": "1-12"}, {"path": "/dev/hidraw2", "port": "3-2"}]})");
    // A device with foreign ids shares bus 3, so the port queries must show it while the filtered
    // treemap must not.
    ASSERT_FALSE(bus.plug(std::make_shared<Stub>(0x046d, 0xc31c), "/dev/hidraw9", "3-1"));
    VirtualUsbTree tree(bus);
    // HCD1 would be bus 2, which has no devices, so it cannot be opened; HCD2 is bus 3.
    EXPECT_FALSE(tree.Open("\\\\.\\HCD1"));
    auto hc = tree.Open("\\\\.\\HCD2");
    ASSERT_TRUE(hc);
    EXPECT_EQ(*tree.RootHubName(**hc), "usb3");
    auto root3 = tree.Open("\\\\.\\usb3");
    ASSERT_TRUE(root3);
    // The highest used port here is 2, so 8 is the minimum a root hub reports; bus 1 below goes
    // beyond it because of port 12.
    EXPECT_EQ(*tree.PortCount(**root3), 8);
    EXPECT_EQ(*tree.PortCount(**tree.Open("\\\\.\\usb1")), 12) << "as many ports as the highest used";
    EXPECT_EQ(tree.Connection(**root3, 1)->idVendor, 0x046d);
    // An empty port within the count is a normal answer with its own status, not an error.
    EXPECT_EQ(tree.Connection(**root3, 3)->ConnectionStatus, topology::NoDeviceConnected);
    EXPECT_EQ(chains(BuildTreemap(tree, link::kOrvaVendorId)),
              (std::map<std::string, std::string>{{"1-12", "1-12"}, {"3-2", "3-2"}}));

    // Unplugged devices leave the tree and cannot be looked up; plugged in again they are back.
    ASSERT_FALSE(bus.unplug("/dev/hidraw2"));
    // root3 was opened before the unplugging, so an open handle must read the bus as it is now,
    // not as it was at opening.
    EXPECT_EQ(tree.Connection(**root3, 2)->ConnectionStatus, topology::NoDeviceConnected);
    EXPECT_EQ(GetInfoFromHidPath(tree, "/dev/hidraw2").error().message(), "/dev/hidraw2: no such device");
    EXPECT_EQ(BuildTreemap(tree).count("3-2"), 0u);
    // Only the path is passed: the bus has kept the device and its port, so it comes back at 3-2.
    ASSERT_FALSE(bus.plug("/dev/hidraw2"));
    EXPECT_EQ(GetInfoFromHidPath(tree, "/dev/hidraw2")->Chain.String(), "3-2");
    // A device without a place in the tree has no chain.
    ASSERT_FALSE(bus.plug(std::make_shared<Stub>(), "/dev/hidraw5"));
    EXPECT_FALSE(GetInfoFromHidPath(tree, "/dev/hidraw5"));
}

}  // namespace
}  // namespace orva::sim
