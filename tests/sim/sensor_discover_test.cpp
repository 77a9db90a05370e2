// The simulated sensor on the virtual bus answers Discover from its configuration.
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "sim/sensor.h"
#include "sim_helpers.h"

namespace orva::sim {
namespace {

using testing::exchange;
using testing::request;

// Plugs one sensor, finds it by vendor and product id, then sends a raw Discover; the serial
// number must agree in both views.
TEST(SimSensorDiscover, AnswersWithVersionSerialAndClass) {
    VirtualBus bus;
    auto s = SimSensor::create(climateSensor(123456789));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE(bus.plug(*s, "/dev/hidraw3", "1-2.4"));
    auto devs = bus.enumerate(link::kOrvaVendorId, link::kOrvaProductId);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].Path, "/dev/hidraw3");
    EXPECT_EQ(devs[0].Serial, "123456789");
    EXPECT_EQ(devs[0].Product, "Qz7");

    auto dev = bus.openPath("/dev/hidraw3");
    ASSERT_TRUE(dev.ok());
    // Sequence 2 rather than 0, so that an echo can be told from a field left at zero.
    auto rx = exchange(**dev, request(protocol::kCmdDiscover, {}, 2));
    ASSERT_TRUE(rx.Pkg.has_value()) << rx.Err.message();
    ASSERT_FALSE(rx.Err);
    EXPECT_EQ(rx.Pkg->Status.code(), protocol::kStatusOk);
    EXPECT_EQ(rx.Pkg->Seq, 2);
    // Bytes 1 to 4 are the serial number, low byte first: 123456789 is 0x075BCD15, sent as 15 CD
    // 5B 07.
    EXPECT_EQ(rx.Pkg->Data, (std::vector<uint8_t>{0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02}));
}

}  // namespace
}  // namespace orva::sim
