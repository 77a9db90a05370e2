// The program's sysfs source of the USB tree on the mocked /sys, which is laid
// out as the kernel lays it out (names, links and attributes).
#include <gtest/gtest.h>

#include "hidraw/testbed.h"
#include "topology/portinfo.h"
#include "topology/sysfs.h"

namespace orva::test {
namespace {

using namespace topology;

TEST(HidrawSysfsSource, PortsOfRootHubAndExternalHub) {
    HidrawTestbed tb(R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [
      {"preset": "climate", "serial": 4401, "path": "/dev/hidraw0", "port": "1-3.2.4"},
      {"preset": "climate", "serial": 4402, "path": "/dev/hidraw1", "port": "1-1"}]})");
    ASSERT_FALSE(tb.failEnumeration("1-4"));    // on the root hub
    ASSERT_FALSE(tb.failEnumeration("1-3.2.1"));  // on a hub of the maker's hub
    SysfsSource src(tb.root() / "sys");
    struct Row {
        std::string hub;  // device name as the walk opens it
        uint32_t port;
        uint32_t status;
        bool isHub;
    };
    for (const Row& row : std::vector<Row>{{"usb1", 1, DeviceConnected, false},
                                           {"usb1", 2, NoDeviceConnected, false},
                                           {"usb1", 3, DeviceConnected, true},
                                           {"usb1", 4, DeviceFailedEnumeration, false},
                                           {"1-3.2", 4, DeviceConnected, false},
                                           {"1-3.2", 1, DeviceFailedEnumeration, false},
                                           {"1-3.2", 3, NoDeviceConnected, false}}) {
        auto hub = src.Open(std::string(kDevicePrefix) + row.hub);
        ASSERT_TRUE(hub) << row.hub << ": " << hub.error().message();
        auto ci = src.Connection(**hub, row.port);
        ASSERT_TRUE(ci) << row.hub << " port " << row.port << ": " << ci.error().message();
        EXPECT_EQ(ci->ConnectionStatus, row.status) << row.hub << " port " << row.port;
        EXPECT_EQ(ci->DeviceIsHub, row.isHub) << row.hub << " port " << row.port;
    }
    // From the hidraw node to the sensor's USB device, as list and info look it up.
    auto dev = src.New("/dev/hidraw0");
    ASSERT_TRUE(dev) << dev.error().message();
    auto parent = (*dev)->Parent();
    ASSERT_TRUE(parent) << parent.error().message();
    EXPECT_EQ(*(*parent)->DriverKey(), "1-3.2.4");
}

}  // namespace
}  // namespace orva::test
