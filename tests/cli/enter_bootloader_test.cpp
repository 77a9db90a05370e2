// Restarting a simulated sensor into its bootloader: the session handed over, the time limit and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cli/bootloader_entry.h"
#include "cli/firmware.h"
#include "link/orvabus_usb.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

namespace orva::cli {
namespace {

using namespace std::chrono_literals;

// Drives enterBootloader against a simulated sensor on a virtual bus and checks who holds which
// link afterwards. On success the caller gets a new session at the same path and has to disconnect
// it. On a timeout or a cancellation during the wait the old session is closed, while a
// cancellation before the start leaves it working. The length of the simulated restart chooses the
// outcome: 50 ms lets the bootloader appear, an hour means it never does within a test. The last
// test checks by hand-filled fields which version is reported.
constexpr const char* kPath = "/dev/hidraw2";

// A plugged-in sensor with an open session and its device. The bus is declared first and so
// destroyed last, after the session and device that use it.
struct Attached {
    sim::VirtualBus bus;
    std::shared_ptr<sim::SimSensor> sensor;
    std::shared_ptr<protocol::Orvabus> session;
    std::shared_ptr<device::OrvaDevice> dev;

    explicit Attached(Duration restartDown) {
        auto cfg = sim::climateSensor(5150);
        cfg.restartDown = restartDown;
        sensor = *sim::SimSensor::create(cfg);
        EXPECT_FALSE(bus.plug(sensor, kPath, "1-1"));
        session = protocol::CreateOrvabus(link::OrvabusUsb::create(std::move(bus.openPath(kPath)).value()).value());
        dev = *device::CreateOrvaDevice(session);
    }
    // Some tests end with the session already closed by enterBootloader, so this call must also
    // work on a closed one.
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
    // The version of the application stored in the sensor, not that of the bootloader now
    // answering.
    EXPECT_EQ(applicationVersion(**d).number, 0x0301);
    EXPECT_EQ(applicationVersion(**d).minor, 4);
    (*bl)->Disconnect();
}

TEST(EnterBootloader, SensorThatDoesNotComeBackTimesOut) {
    Attached a(std::chrono::hours(1));
    auto t0 = Clock::now();
    // The sensor stays away for an hour, so only the 700 ms limit can end this wait.
    auto bl = enterBootloader(Context::background(), a.bus, *a.dev, 700ms);
    ASSERT_FALSE(bl.ok());
    EXPECT_TRUE(bl.error().same(ErrBootloaderTimeout()));
    EXPECT_EQ(bl.error().message(), "timeout while waiting for device entering bootloader");
    // A wide margin over 700 ms that a slow machine can meet, yet far below the hour of the
    // restart.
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
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread still joinable would end the program.
    t.join();
    ASSERT_FALSE(bl.ok());
    EXPECT_TRUE(bl.error().same(ErrCanceled())) << bl.error().message();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_FALSE(a.session->IsConnected());
}

TEST(EnterBootloader, AlreadyCancelledRestartsNothing) {
    Attached a(50ms);
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    auto bl = enterBootloader(ctx, a.bus, *a.dev);
    ASSERT_FALSE(bl.ok());
    EXPECT_TRUE(bl.error().same(ErrCanceled())) << bl.error().message();
    // No reset code at all means the sensor was never asked to restart, so the cancellation was
    // noticed before anything was sent.
    EXPECT_FALSE(a.sensor->lastResetCode());
    // Still the application, on the same session.
    auto d = device::CreateOrvaDevice(a.session);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_FALSE((*d)->IsBootloader());
}

// The bus as the listener sees it: counts the devices it has open and, once
// the first answer to a request comes from one, calls `onRequest` and holds the
// answer back for a while.
class HeldAnswers : public link::HidApi {
public:
    HeldAnswers(link::HidApi& bus, std::function<void()> onRequest) : bus_(bus), onRequest_(std::move(onRequest)) {}
    std::vector<link::DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override { return bus_.enumerate(vid, pid); }
    Result<std::unique_ptr<link::HidDevice>> openPath(const std::string& path) override {
        auto d = bus_.openPath(path);
        if (!d) return d.error();
        // Each device is wrapped on opening, so its construction and destruction keep the counts.
        return std::unique_ptr<link::HidDevice>(new Device(*this, std::move(*d)));
    }
    // Falls again when a device is destroyed, unlike opened(), so the two together tell a link
    // that was closed from one never opened.
    int open() const { return open_; }
    int opened() const { return opened_; }

private:
    struct Device : link::HidDevice {
        Device(HeldAnswers& owner, std::unique_ptr<link::HidDevice> d) : api(owner), dev(std::move(d)) {
            ++api.open_;
            ++api.opened_;
        }
        ~Device() override { --api.open_; }
        Error write(std::span<const uint8_t> r) override {
            // Set before the request goes out, so an answer read on another thread cannot arrive
            // ahead of the flag. Data that comes before any request is not taken for an answer.
            asked = true;
            return dev->write(r);
        }
        Result<size_t> read(std::span<uint8_t> buf, int timeoutMs) override {
            auto n = dev->read(buf, timeoutMs);
            // The exchange stands last in the condition: empty reads and timeouts must not use up
            // the single hold. It returns the old value, so one read alone gets through, over all
            // devices.
            if (n && *n > 0 && asked && !api.held_.exchange(true)) {
                api.onRequest_();
                std::this_thread::sleep_for(300ms);  // well within the answer's time limit
            }
            return n;
        }
        const link::DeviceInfo& info() const override { return dev->info(); }
        HeldAnswers& api;
        std::unique_ptr<link::HidDevice> dev;
        std::atomic<bool> asked{false};
    };
    link::HidApi& bus_;
    std::function<void()> onRequest_;
    std::atomic<int> open_{0}, opened_{0};
    std::atomic<bool> held_{false};
};

TEST(EnterBootloader, BootloaderThatAnswersAfterTheWaitIsLetGoAndItsLinkClosed) {
    Attached a(50ms);
    auto [ctx, cancel] = withCancel(Context::background());
    // The wait ends while the bootloader's Discover is under way; its answer comes after.
    HeldAnswers api(a.bus, cancel);
    auto bl = enterBootloader(ctx, api, *a.dev);
    ASSERT_FALSE(bl.ok());
    EXPECT_TRUE(bl.error().same(ErrCanceled())) << bl.error().message();
    EXPECT_EQ(api.opened(), 1);
    // Checked right after the return, so the late session must be closed by then and not at some
    // later moment.
    EXPECT_EQ(api.open(), 0);
    EXPECT_FALSE(a.session->IsConnected());
    // The sensor waits in its bootloader for whoever comes next.
    auto again = a.bus.openPath(kPath);
    ASSERT_TRUE(again.ok());
    auto d = device::CreateOrvaDevice(protocol::CreateOrvabus(link::OrvabusUsb::create(std::move(*again)).value()));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_TRUE((*d)->IsBootloader());
    (*d)->Bus()->Disconnect();
}

TEST(EnterBootloader, ApplicationVersionOfABootloader) {
    // No session is needed, because the version is worked out from the fields set below.
    device::OrvaDevice d(nullptr);
    EXPECT_EQ(applicationVersion(d).number, 0);
    d.CapClassNb = 1;
    d.Description = protocol::Description{};
    d.Description->SwNumber = 0x0300;  // the bootloader's own
    EXPECT_EQ(applicationVersion(d).number, 0);
    // With no application entry the number comes from this one, 0x0301, which has no major version
    // to give, so that stays 0.
    d.Description->Dict.otp1 = protocol::DescriptionOtp1{1, 0x0300, 0x0301, 212, 1};
    auto v = applicationVersion(d);
    EXPECT_EQ(v.number, 0x0301);
    EXPECT_EQ(v.major, 0);
    // The minor number stands before the major one here: 7, then 2. This entry wins over the one
    // above, so the result moves from 0x0301 to 0x0302.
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
