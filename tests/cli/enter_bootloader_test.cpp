// Restarting a simulated sensor into its bootloader: the session handed over, the time limit and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "cli/firmware.h"
#include "link/orvabus_usb.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

namespace orva::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/dev/hidraw2";

struct Attached {
    sim::VirtualBus bus;
    std::shared_ptr<sim::SimSensor> sensor;
    std::shared_ptr<protocol::Orvabus> session;
    std::shared_ptr<device::OrvaDevice> dev;

    explicit Attached(Duration restartDown) {
        link::SetDirectWrite(true);
        auto cfg = sim::climateSensor(5150);
        cfg.restartDown = restartDown;
        sensor = *sim::SimSensor::create(cfg);
        EXPECT_FALSE(bus.plug(sensor, kPath, "1-1"));
        session = protocol::CreateOrvabus(link::OrvabusUsb::create(std::move(bus.openPath(kPath)).value()));
        dev = *device::CreateOrvaDevice(session);
    }
    ~Attached() { session->Disconnect(); }
};

TEST(EnterBootloader, HandsOverASessionToTheBootloaderAtTheSamePath) {
    Attached a(50ms);
    auto bl = enterBootloader(Context::background(), a.bus, *a.dev);
    ASSERT_TRUE(bl.ok()) << bl.error().message();
    EXPECT_EQ((*bl)->Path(), kPath);
    EXPECT_EQ(a.sensor->lastResetCode(), 10);
    auto d = device::CreateOrvaDevice(*bl);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_TRUE((*d)->IsBootloader());
    EXPECT_EQ(applicationVersion(**d).number, 0x0301);
    EXPECT_EQ(applicationVersion(**d).minor, 4);
    (*bl)->Disconnect();
}

TEST(EnterBootloader, SensorThatDoesNotComeBackTimesOut) {
    Attached a(std::chrono::hours(1));
    auto t0 = Clock::now();
    auto bl = enterBootloader(Context::background(), a.bus, *a.dev, 700ms);
    ASSERT_FALSE(bl.ok());
    EXPECT_TRUE(bl.error().same(ErrBootloaderTimeout()));
    EXPECT_EQ(bl.error().message(), "timeout while waiting for device entering bootloader");
    EXPECT_LT(Clock::now() - t0, 5s);
    // The old session's link is closed.
    EXPECT_FALSE(a.session->IsConnected());
}

TEST(EnterBootloader, CancelledWhileWaiting) {
    Attached a(std::chrono::hours(1));
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(200ms);
        c();
    });
    auto t0 = Clock::now();
    auto bl = enterBootloader(ctx, a.bus, *a.dev);
    t.join();
    ASSERT_FALSE(bl.ok());
    EXPECT_TRUE(bl.error().same(ErrCanceled())) << bl.error().message();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_FALSE(a.session->IsConnected());
}

TEST(EnterBootloader, ApplicationVersionOfABootloader) {
    device::OrvaDevice d(nullptr);
    EXPECT_EQ(applicationVersion(d).number, 0);
    d.CapClassNb = 1;
    d.Description = protocol::Description{};
    d.Description->SwNumber = 0x0300;  // the bootloader's own
    EXPECT_EQ(applicationVersion(d).number, 0);
    d.Description->Dict.otp1 = protocol::DescriptionOtp1{1, 0x0300, 0x0301, 212, 1};
    auto v = applicationVersion(d);
    EXPECT_EQ(v.number, 0x0301);
    EXPECT_EQ(v.major, 0);
    d.Description->Dict.application = protocol::DescriptionApplication{0x0302, 7, 2, "x"};
    v = applicationVersion(d);
    EXPECT_EQ(v.number, 0x0302);
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 7);
    // A sensor in its application: its own numbers.
    d.CapClassNb = 2;
    d.Description->SwMajor = 1;
    EXPECT_EQ(applicationVersion(d).number, 0x0300);
    EXPECT_EQ(applicationVersion(d).major, 1);
}

}  // namespace
}  // namespace orva::cli
