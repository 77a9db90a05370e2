// Firmware upgrades against the simulated bootloader: restart into it, the transfers, apply, leave, and unplugs.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "device/orva_device.h"
#include "link/orvabus_usb.h"
#include "protocol/orvabus.h"
#include "sim/firmware_package.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"
#include "support/eventually.h"

namespace orva::device {
namespace {

using namespace std::chrono_literals;
using orva::test::eventually;
using Report = std::tuple<int, int64_t, int64_t>;

// Drives firmware upgrades end to end through a simulated sensor on a virtual bus. A test plugs a
// sensor in, restarts it into its bootloader, sends a package and then reads the version of the
// application that comes up. Every restart makes the sensor appear anew at this one path, so the
// helpers wait for its product name and open a new session. Stored firmware lives in a directory
// that outlasts the sensor object, which lets a test make the same sensor again and see what was
// kept.
constexpr const char* kPath = "/dev/hidraw7";

// Holds one sensor, one bus and at most one current session. Opening again disconnects the session
// before it, so a device object made earlier can no longer be used to talk to the sensor.
class BootloaderSim : public ::testing::Test {
protected:

    void SetUp() override {
        // Process number and test name keep tests that run at the same time apart. The directory
        // is emptied first because firmware left there would change the version a new sensor
        // starts with.
        stateDir_ = std::filesystem::temp_directory_path() /
                    fmt::format("orva-bl-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(stateDir_);
    }
    void TearDown() override {
        // The session ends while the bus it runs over still exists, and the stored state is
        // deleted last.
        if (session_) session_->Disconnect();
        bus_.reset();
        std::filesystem::remove_all(stateDir_);
    }

    // Each call names the same state directory, so a second sensor made from it continues with the
    // firmware of the first. The short restart and busy times keep the tests quick.
    sim::SensorConfig config() {
        auto cfg = sim::climateSensor(4242);
        cfg.stateDir = stateDir_.string();
        cfg.restartDown = 50ms;
        cfg.bootloader.busy = 5ms;
        return cfg;
    }
    void plug(sim::SensorConfig cfg) {
        auto s = sim::SimSensor::create(std::move(cfg));
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(s.ok()) << s.error().message();
        sensor_ = *s;
        ASSERT_FALSE(bus_->plug(sensor_, kPath, "1-2"));
    }
    std::shared_ptr<protocol::Orvabus> open() {
        if (session_) session_->Disconnect();
        auto dev = bus_->openPath(kPath);
        EXPECT_TRUE(dev.ok()) << dev.error().message();
        session_ = protocol::CreateOrvabus(link::OrvabusUsb::create(std::move(*dev)).value());
        return session_;
    }
    std::string product() {
        // Empty while the sensor is off the bus during a restart, so polling for a name also waits
        // out the gap.
        for (const auto& p : bus_->ports())
            if (p.path == kPath && p.plugged) return p.info.Product;
        return "";
    }
    // Restarts the sensor into its bootloader and opens it there.
    std::shared_ptr<OrvaDevice> enterBootloader() {
        auto app = CreateOrvaDevice(open());
        EXPECT_TRUE(app.ok()) << app.error().message();
        EXPECT_FALSE((*app)->IsBootloader());
        (void)session_->Reset((*app)->Serial, 10);
        // The sensor stays away for the 50 ms of restartDown, and opening the path before the
        // bootloader is there would fail or reach nothing.
        EXPECT_TRUE(eventually([&] { return product() == "Qz7 Bootloader"; }));
        auto bl = open();
        auto disc = bl->Discover({protocol::WithDiscoverSubCmdBootloader});
        EXPECT_TRUE(disc.ok()) << disc.error().message();
        auto dev = CreateOrvaDevice(bl);
        EXPECT_TRUE(dev.ok()) << dev.error().message();
        return dev.ok() ? *dev : nullptr;
    }
    // Progress comes as stage, amount done and total, where stage 2 is the image and stage 3 the
    // end. The reports are collected only if the caller passes a list.
    Error upgrade(OrvaDevice& dev, const sim::PackageParts& p, std::vector<Report>* reports = nullptr) {
        return dev.UpgradeFirmware(Context::background(), p.desc, p.image, [&](int s, int64_t d, int64_t t) {
            if (reports) reports->emplace_back(s, d, t);
        });
    }
    // The application the sensor runs, as the program sees it after the restart.
    std::string runningVersion() {
        // Failures are returned as text, so that the caller's comparison with a version shows what
        // went wrong.
        if (!eventually([&] { return product() == "Qz7"; })) return "not back";
        auto dev = CreateOrvaDevice(open());
        if (!dev) return dev.error().message();
        return (*dev)->SwVersString();
    }

    std::filesystem::path stateDir_;
    // Tests replace the bus to drop the old sensor and free the path for a new one.
    std::unique_ptr<sim::VirtualBus> bus_ = std::make_unique<sim::VirtualBus>();
    std::shared_ptr<sim::SimSensor> sensor_;
    std::shared_ptr<protocol::Orvabus> session_;
    // Number 0x0301 matches the sensor, and 1.6 differs from the 1.4 it starts with, so a version
    // read later tells which of the two runs.
    const sim::FirmwareRelease release_{0x0301, 1, 6, "release", 2000};
};

TEST_F(BootloaderSim, ResetCode10ReenumeratesAsTheBootloaderAtTheSamePath) {
    plug(config());
    EXPECT_EQ(product(), "Qz7");
    auto dev = enterBootloader();
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->IsBootloader());
    EXPECT_EQ(dev->Address(), kPath);
    ASSERT_TRUE(dev->Description);
    const auto& dict = dev->Description->Dict;
    ASSERT_TRUE(dict.application);
    // The installed application is described separately from the number the sensor was made for,
    // which is still there when no application is.
    EXPECT_EQ(dict.application->SwNumber, 0x0301);
    EXPECT_EQ(dict.application->SwMajor, 1);
    EXPECT_EQ(dict.application->SwMinor, 4);
    ASSERT_TRUE(dict.otp1);
    EXPECT_EQ(dict.otp1->ApplicationSwNumber, 0x0301);
    // The bootloader reports its own numbers at the top.
    EXPECT_EQ(dev->Description->SwNumber, sensor_->config().firmware.blSwNumber);
    // A wrong confirmation word is refused.
    auto wrong = session_->Discover({[] { return std::vector<uint8_t>{0x01, 'X', 'X', 'X', 'X'}; }});
    EXPECT_TRUE(is(wrong.error(), protocol::ErrCommand())) << wrong.error().message();
}

TEST_F(BootloaderSim, UpgradeInstallsTheNewVersionAndKeepsIt) {
    auto cfg = config();
    cfg.bootloader.waitEvery = 16;  // two "Ok_Wait" pauses in a 2000-byte image
    plug(cfg);
    auto dev = enterBootloader();
    ASSERT_TRUE(dev);
    auto parts = sim::makePackageParts(release_, sim::MakerKey::process());
    std::vector<Report> reports;
    ASSERT_FALSE(upgrade(*dev, parts, &reports));
    // Guards the indexing from the end below.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.back(), Report(3, 1, 1));
    EXPECT_EQ(reports[reports.size() - 2], Report(3, 0, 1));
    int imageReports = 0;
    for (auto& [s, d, t] : reports) imageReports += s == 2;
    // 37 chunks, two of them answered "Ok_Wait" without a report; the last one with "Image_Received".
    EXPECT_EQ(imageReports, 35);
    // The image goes out in chunks of 55 bytes: 36 of them make 1980, and the 37th carries the
    // remaining 20 and brings the count to 2000.
    EXPECT_EQ(reports[reports.size() - 3], Report(2, 2000, 2000));

    EXPECT_EQ(runningVersion(), "v1.6 (release)");
    // Kept in the stored state: the same sensor made anew runs 1.6.
    session_->Disconnect();
    session_.reset();
    // The new bus knows nothing of the old sensor, so version 1.6 can only come from the state
    // directory.
    bus_ = std::make_unique<sim::VirtualBus>();
    plug(config());
    EXPECT_EQ(runningVersion(), "v1.6 (release)");
    EXPECT_EQ(sensor_->application()->swMinor, 6);
}

TEST_F(BootloaderSim, ReleaseTextOfAnyBytesIsKeptInFlashAndState) {
    plug(config());
    auto dev = enterBootloader();
    ASSERT_TRUE(dev);
    // Signed, so any bytes the maker put there: not UTF-8, a control sequence, a zero.
    const std::string text("caf\xe9 \xff\x1b[2J\0", 10);
    auto parts = sim::makePackageParts({0x0301, 1, 7, text, 2000}, sim::MakerKey::process());
    ASSERT_FALSE(upgrade(*dev, parts));
    // The expected text is built from the raw bytes, so an escaped or replaced byte would fail the
    // comparison.
    EXPECT_EQ(runningVersion(), "v1.7 (" + text + ")");
    session_->Disconnect();
    session_.reset();
    bus_ = std::make_unique<sim::VirtualBus>();
    plug(config());
    EXPECT_EQ(runningVersion(), "v1.7 (" + text + ")");
    EXPECT_EQ(sensor_->application()->desc, text);
}

TEST_F(BootloaderSim, RejectedPackagesLeaveTheSensorInItsBootloader) {
    // Each row damages a good package in place and names the exact error, and whether the old
    // application survives. A wrong image is noticed only once its data has been sent, when the
    // old application is already gone. The other two are refused with it still in place.
    struct Row {
        const char* name;
        std::function<void(sim::PackageParts&)> spoil;
        std::string err;
        bool applicationKept;
    };
    const Row rows[] = {
        {"image that does not match its description", [](sim::PackageParts& p) { p.image[100] ^= 1; },
         ".Data: hash validation failed", false},
        {"description signed by another key",
         [](sim::PackageParts& p) {
             // The last 64 bytes of a description are its signature, so only the bytes before them
             // are signed with the foreign key.
             auto rs = sim::MakerKey::generate().sign(std::vector<uint8_t>(p.desc.begin(), p.desc.end() - 64));
             // The two 32-byte halves are stored with their bytes in the opposite order to what
             // sign returns.
             std::reverse_copy(rs.begin(), rs.begin() + 32, p.desc.end() - 64);
             std::reverse_copy(rs.begin() + 32, rs.end(), p.desc.end() - 32);
         },
         ".End: unexpected status received: Error_Signature (Error_Signature)", true},
        {"firmware of another model",
         [](sim::PackageParts& p) {
             // This package is consistent and signed with the right key, so its number 0x0302 is
             // the only reason to refuse it.
             p = sim::makePackageParts({0x0302, 9, 9, "release", 100}, sim::MakerKey::process());
         },
         ".End: unexpected status received: Error_SwNumber (Error_SwNumber)", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        bus_ = std::make_unique<sim::VirtualBus>();
        // Without an empty directory, a row would start with whatever the row before left
        // installed or erased.
        std::filesystem::remove_all(stateDir_);
        plug(config());
        auto dev = enterBootloader();
        ASSERT_TRUE(dev);
        auto parts = sim::makePackageParts(release_, sim::MakerKey::process());
        r.spoil(parts);
        EXPECT_EQ(upgrade(*dev, parts).message(), r.err);
        EXPECT_EQ(sensor_->firmwareMode(), sim::FirmwareMode::Bootloader);
        EXPECT_EQ(sensor_->application().has_value(), r.applicationKept);
        // Without an application it cannot leave.
        Error leave = session_->BootloaderLeave();
        if (r.applicationKept) {
            EXPECT_FALSE(leave) << leave.message();
            EXPECT_EQ(runningVersion(), "v1.4 (release)");
        } else {
            EXPECT_EQ(leave.message(), "unexpected status received: Error_No_Application (Error_No_Application)");
        }
        // Ended here because the next row replaces the bus.
        session_->Disconnect();
        session_.reset();
    }
}

TEST_F(BootloaderSim, UnplugDuringTheImageThenALaterRunCompletes) {
    plug(config());
    auto dev = enterBootloader();
    ASSERT_TRUE(dev);
    auto parts = sim::makePackageParts(release_, sim::MakerKey::process());
    Error err = dev->UpgradeFirmware(Context::background(), parts.desc, parts.image, [&](int s, int64_t d, int64_t) {
        // The callback runs inside the upgrade, so the sensor vanishes after ten chunks of 55
        // bytes and the next transfer fails in the data stage.
        if (s == 2 && d == 550) (void)bus_->unplug(kPath);
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(".Data: ", 0), 0u) << err.message();
    // Plugged in again it has no application: it starts in its bootloader,
    // which names only the number it was made for.
    ASSERT_FALSE(bus_->plug(kPath));
    EXPECT_TRUE(eventually([&] { return product() == "Qz7 Bootloader"; }));
    auto again = CreateOrvaDevice(open());
    ASSERT_TRUE(again.ok()) << again.error().message();
    ASSERT_TRUE((*again)->IsBootloader());
    EXPECT_FALSE((*again)->Description->Dict.application);
    EXPECT_EQ((*again)->Description->Dict.otp1->ApplicationSwNumber, 0x0301);
    // The whole package is sent again from the start, with no use made of the 550 bytes already
    // delivered.
    ASSERT_FALSE(upgrade(**again, parts));
    EXPECT_EQ(runningVersion(), "v1.6 (release)");
}

}  // namespace
}  // namespace orva::device
