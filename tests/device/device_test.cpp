// The device object and fast mode against simulated sensors.
#include "support/eventually.h"
#include <gtest/gtest.h>

#include <thread>

#include "device/fast_mode.h"
#include "device/orva_device.h"
#include "link/orvabus_usb.h"
#include "protocol/orvabus.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

using namespace orva;
using namespace std::chrono_literals;

namespace {

class DeviceTest : public ::testing::Test {
protected:
    // As the program runs: requests are written by the exchange itself.
    static void SetUpTestSuite() { link::SetDirectWrite(true); }

    std::shared_ptr<protocol::Orvabus> attach(sim::SensorConfig cfg, const std::string& path = "/dev/hidraw0") {
        auto s = sim::SimSensor::create(std::move(cfg));
        EXPECT_TRUE(s.ok()) << s.error().message();
        sensor = *s;
        EXPECT_FALSE(bus.plug(sensor, path));
        auto dev = bus.openPath(path);
        EXPECT_TRUE(dev.ok());
        session = protocol::CreateOrvabus(link::OrvabusUsb::create(std::move(*dev)));
        return session;
    }
    void TearDown() override {
        if (session) session->Disconnect();
    }

    sim::VirtualBus bus;
    std::shared_ptr<sim::SimSensor> sensor;
    std::shared_ptr<protocol::Orvabus> session;
};

using orva::test::eventually;

}  // namespace

TEST_F(DeviceTest, CreatesFromIdentificationWithChannelMetadata) {
    auto cfg = sim::climateSensor(0x80000001u);
    cfg.conversionTimeMs = 350;
    auto d = device::CreateOrvaDevice(attach(cfg));
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto& dev = **d;
    EXPECT_EQ(dev.Serial, 1u);  // bit 31 cleared
    EXPECT_EQ(dev.CapClassNb, 2);
    EXPECT_EQ(dev.Name, cfg.model);
    EXPECT_EQ(dev.NbChannels, cfg.channels.size());
    EXPECT_EQ(dev.ChName(0), cfg.channels[0].name);
    EXPECT_EQ(dev.ChUnit(0), cfg.channels[0].unit);
    EXPECT_EQ(dev.ChUnit(dev.NbChannels), "");  // one past the last channel
    EXPECT_EQ(dev.ConversionTime(), 350ms);
    EXPECT_EQ(dev.SwVersString(), "v1.4 (release)");
    EXPECT_EQ(dev.AutonomousModeSampleRate().second, false);
    EXPECT_EQ(dev.CapClassHash().size(), 4u);
    EXPECT_EQ(dev.Address(), "/dev/hidraw0");
    EXPECT_EQ(session->ProtoVersion(), cfg.protocolVersion);
    json::Json j = dev;
    EXPECT_EQ(j.begin().key(), "serial");
    EXPECT_TRUE(j.contains("cap_class"));
    EXPECT_TRUE(j.contains("description"));
}

TEST_F(DeviceTest, FastSensorHasSampleRate) {
    auto d = device::CreateOrvaDevice(attach(sim::vibrationSensor(100517)));
    ASSERT_TRUE(d.ok()) << d.error().message();
    auto [rate, has] = (*d)->AutonomousModeSampleRate();
    EXPECT_TRUE(has);
    EXPECT_FLOAT_EQ(rate, *sensor->config().sampleRate);
    EXPECT_EQ(device::samplePeriod(1000.0f), 1ms);
}

// The sensor's Discover answer with another capabilities class.
std::vector<uint8_t> discoverAnswer(uint32_t serial, uint8_t capClass) {
    return {2, static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial >> 16),
            static_cast<uint8_t>(serial >> 24), capClass};
}

TEST_F(DeviceTest, BootloaderHasNoCapabilitiesAndEmptyChannels) {
    auto s = attach(sim::climateSensor(0x80000007u));
    ASSERT_FALSE(sensor->injectAnswer({protocol::kCmdDiscover, std::nullopt, discoverAnswer(0x80000007u, 1), std::nullopt}));
    auto d = device::CreateOrvaDevice(s);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto& dev = **d;
    EXPECT_TRUE(dev.IsBootloader());
    EXPECT_EQ(dev.Serial, 7u);
    EXPECT_EQ(dev.CapClassNb, 1);
    EXPECT_FALSE(dev.CapClass);
    EXPECT_EQ(dev.Name, "");
    EXPECT_EQ(dev.NbChannels, 0);
    EXPECT_EQ(dev.ChName(0), "");
    EXPECT_EQ(dev.FmtChValue(0, 1.5f), "");
    EXPECT_EQ(dev.ConversionTime(), 0ms);
    EXPECT_EQ(dev.AutonomousModeSampleRate().second, false);
    EXPECT_TRUE(dev.CapClassHash().empty());
    json::Json j = dev;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"serial", "cap_class_nb", "name", "nb_channels", "description"}));
}

TEST_F(DeviceTest, UnknownCapabilitiesClassCannotBeOpened) {
    auto s = attach(sim::climateSensor(9));
    ASSERT_FALSE(sensor->injectAnswer({protocol::kCmdDiscover, std::nullopt, discoverAnswer(9, 3), std::nullopt}));
    auto d = device::CreateOrvaDevice(s);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "capabilities class: unknown capability class");
}

// A class-2 record naming extension 2: opened without extension, no fast mode.
TEST_F(DeviceTest, ExtensionOtherThanOneIsLeftOut) {
    auto s = attach(sim::vibrationSensor(100517));
    // The sensor's own record, with the extension number (the record's second byte) changed.
    auto caps = s->CapabilitiesClass(2);
    ASSERT_TRUE(caps.ok()) << caps.error().message();
    static constexpr uint8_t kWhole[] = {0x02, 0x01};
    auto blob = s->transferMultiple(protocol::kCmdCapabilities, kWhole, 0, {});
    ASSERT_TRUE(blob.ok());
    ASSERT_EQ((*blob)[1], 1);
    (*blob)[1] = 2;
    ASSERT_FALSE(sensor->injectAnswer({protocol::kCmdCapabilities, std::nullopt, caps->Hash, std::nullopt}));
    for (size_t off = 0; off < blob->size(); off += sim::kChunkSize) {
        const size_t left = blob->size() - off;
        std::vector<uint8_t> part{static_cast<uint8_t>(left), static_cast<uint8_t>(left >> 8)};
        part.insert(part.end(), blob->begin() + static_cast<std::ptrdiff_t>(off),
                    blob->begin() + static_cast<std::ptrdiff_t>(off + std::min(left, sim::kChunkSize)));
        ASSERT_FALSE(sensor->injectAnswer({protocol::kCmdCapabilities, std::nullopt, part, std::nullopt}));
    }
    auto d = device::CreateOrvaDevice(s);
    ASSERT_TRUE(d.ok()) << d.error().message();
    ASSERT_TRUE((*d)->CapClass);
    EXPECT_EQ((*d)->CapClass->GetCapabilitiesClass2()->Extension, 2);
    EXPECT_FALSE((*d)->CapClass->ExtClass);
    EXPECT_EQ((*d)->Name, sensor->config().model);
    EXPECT_EQ((*d)->AutonomousModeSampleRate(), (std::pair<float, bool>{0.0f, false}));
}

TEST_F(DeviceTest, ChannelValuesInTheirDisplayFormat) {
    auto cfg = sim::climateSensor(11);
    cfg.channels.resize(2);
    cfg.channels[0].digits = 2;
    cfg.channels[0].mode = 1;  // fixed
    cfg.channels[1].digits = 0;
    cfg.channels[1].mode = 0;  // shortest
    auto d = device::CreateOrvaDevice(attach(cfg));
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto& dev = **d;
    EXPECT_EQ(dev.ChFmt(0), "%0.2f");
    EXPECT_EQ(dev.FmtChValue(0, 21.456f), "21.46");
    EXPECT_EQ(dev.FmtChValue(1, 21.456f), "21.456");
    // A channel the sensor does not have: the shortest form.
    EXPECT_EQ(dev.FmtChValue(2, 1234567.0f), "1.234567e+06");
    EXPECT_EQ(dev.FmtChValue(2, 0.0001f), "0.0001");
    EXPECT_EQ(dev.FmtChValue(2, 0.00001f), "1e-05");
}

TEST_F(DeviceTest, CreationFailsWithContextWhenTheSensorIsGone) {
    auto s = attach(sim::climateSensor(7));
    bus.unplug("/dev/hidraw0");
    auto d = device::CreateOrvaDevice(s);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message().rfind("discover: ", 0), 0u) << d.error().message();
}

TEST_F(DeviceTest, FastModeStreamsOrderedSamplesAndStops) {
    auto d = device::CreateOrvaDevice(attach(sim::vibrationSensor(100517)));
    ASSERT_TRUE(d.ok());
    auto& dev = **d;
    auto fm = dev.NewFastMode();
    fm->Stop();  // never started: returns at once
    fm->Start();
    auto ch = fm->Ch();
    fm->Start();  // a running worker is not started again
    EXPECT_EQ(fm->Ch(), ch);
    ASSERT_FALSE(session->Trigger({protocol::WithTriggerSubCmdAutonomousMode}));
    protocol::TimePoint last{};
    for (int i = 0; i < 50; ++i) {
        std::optional<std::shared_ptr<const device::FastModeValue>> v;
        ASSERT_EQ(ch->pop(v, {}, Clock::now() + 5s), QueueStatus::Ok);
        EXPECT_EQ((*v)->Value.size(), dev.NbChannels);
        EXPECT_GT((*v)->Time, last);  // strictly in time order
        last = (*v)->Time;
    }
    fm->Stop();
    EXPECT_TRUE(ch->closed());
    EXPECT_TRUE(fm->Err()->closed());
    (void)session->Trigger({protocol::WithTriggerSubCmdStop});
}

// On a link whose requests and answers are held up by up to 3 ms each way
// (more than a sample's spacing), the times still rise strictly with the
// sensor's own spacing of 32 or 33 ticks at 1000 samples/s.
TEST_F(DeviceTest, FastModeTimesRiseWithTheSensorsSpacingOnAJitteryLink) {
    // Three samples an answer over such a link come slower than the sensor
    // takes them: a buffer that holds the whole test keeps every sample.
    auto cfg = sim::vibrationSensor(100517);
    cfg.bufferSamples = 60000;
    auto d = device::CreateOrvaDevice(attach(cfg));
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE(bus.setJitter("/dev/hidraw0", 3ms));
    auto fm = (*d)->NewFastMode();
    fm->Start();
    ASSERT_FALSE(session->Trigger({protocol::WithTriggerSubCmdAutonomousMode}));
    auto ch = fm->Ch();
    std::vector<protocol::TimePoint> times;
    for (int i = 0; i < 3000; ++i) {
        std::optional<std::shared_ptr<const device::FastModeValue>> v;
        ASSERT_EQ(ch->pop(v, {}, Clock::now() + 10s), QueueStatus::Ok);
        times.push_back((*v)->Time);
    }
    fm->Stop();
    (void)session->Trigger({protocol::WithTriggerSubCmdStop});
    ASSERT_EQ(sensor->lostSamples(), 0u);
    // 32 ticks less 5 % (the most the clocks may differ in rate) and 1 % (the
    // most the times move towards the host clock), 33 ticks plus as much; and
    // a little more for rounding.
    const auto shortest = std::chrono::nanoseconds(static_cast<int64_t>(32 * 1e9 / 32768 * 0.93));
    const auto longest = std::chrono::nanoseconds(static_cast<int64_t>(33 * 1e9 / 32768 * 1.07));
    for (size_t i = 1; i < times.size(); ++i) {
        ASSERT_GE(times[i] - times[i - 1], shortest) << "sample " << i;
        ASSERT_LE(times[i] - times[i - 1], longest) << "sample " << i;
    }
}

TEST_F(DeviceTest, FastModeStopFreesAWorkerWaitingOnAFullQueue) {
    auto d = device::CreateOrvaDevice(attach(sim::vibrationSensor(100517)));
    ASSERT_TRUE(d.ok());
    auto fm = (*d)->NewFastMode();
    ASSERT_FALSE(session->Trigger({protocol::WithTriggerSubCmdAutonomousMode}));
    fm->Start();
    ASSERT_TRUE(eventually([&] { return fm->Ch()->size() == device::FastMode::kSampleQueueSize; }));
    fm->Stop();
    EXPECT_TRUE(fm->Ch()->closed());
    EXPECT_TRUE(fm->Err()->closed());
    // A new run gets new queues.
    auto old = fm->Ch();
    fm->Start();
    EXPECT_NE(fm->Ch(), old);
    fm->Stop();
}

TEST_F(DeviceTest, FastModeKeepsOnlyTheFirstError) {
    auto d = device::CreateOrvaDevice(attach(sim::vibrationSensor(100517)));
    ASSERT_TRUE(d.ok());
    auto fm = (*d)->NewFastMode();
    bus.unplug("/dev/hidraw0");
    ASSERT_TRUE(eventually([&] { return !session->IsConnected(); }));
    fm->Start();
    // Polls go on every 20 ms or more, each failing; only the first error waits.
    ASSERT_TRUE(eventually([&] { return fm->Err()->size() == 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fm->Err()->size(), 1u);
    auto e = fm->Err()->tryPop();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "hid device closed");
    fm->Stop();
}
