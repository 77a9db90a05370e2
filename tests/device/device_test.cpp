// The device object and fast mode against simulated sensors.
#include "support/eventually.h"
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <thread>

#include "device/fast_mode.h"
#include "device/orva_device.h"
#include "link/orvabus_usb.h"
#include "protocol/orvabus.h"
#include "sim/host_limits.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

using namespace orva;
using namespace std::chrono_literals;

namespace {

class DeviceTest : public ::testing::Test {
protected:
    // As the program runs: requests are written by the exchange itself.

    std::shared_ptr<protocol::Orvabus> attach(sim::SensorConfig cfg, const std::string& path = "/dev/hidraw0") {
        auto s = sim::SimSensor::create(std::move(cfg));
        EXPECT_TRUE(s.ok()) << s.error().message();
        sensor = *s;
        EXPECT_FALSE(bus.plug(sensor, path));
        auto dev = bus.openPath(path);
        EXPECT_TRUE(dev.ok());
        session = protocol::CreateOrvabus(link::OrvabusUsb::create(std::move(*dev)).value());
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

namespace {

constexpr double kTickS = 1.0 / 32768;

// A sensor whose first channel reads, for each sample, the moment the sensor
// took it: seconds since it powered up (base 0, a sine so slow and so high that
// it rises as the time does, no drift, no noise).
sim::SensorConfig withClockChannel(sim::SensorConfig cfg) {
    cfg.seed = 0;  // the quantity's time starts at the power-up
    auto& ch = cfg.channels.at(0);
    ch.period = 1e9;
    ch.amplitude = ch.period / (2 * std::numbers::pi);
    ch.base = 0;
    ch.drift = 0;
    ch.noise = 0;
    return cfg;
}

struct Taken {
    protocol::TimePoint time;  // as fast mode gives it
    double at;                 // when the sensor took it, by its clock channel (s)
};

// Pops `n` samples of a clock-channel sensor.
void popTaken(device::FastMode::SampleQueue& ch, size_t n, std::vector<Taken>& out) {
    for (size_t i = 0; i < n; ++i) {
        std::optional<std::shared_ptr<const device::FastModeValue>> v;
        ASSERT_EQ(ch.pop(v, {}, Clock::now() + 10s), QueueStatus::Ok) << "sample " << out.size();
        out.push_back({(*v)->Time, static_cast<double>((*v)->Value.at(0))});
    }
}

// Every step between two samples' times is the step between the moments the
// sensor took them: one sample spacing, or across a stretch the sensor lost,
// as many spacings as it lost. Within the 32768 Hz ticks of the sensor's
// stamps, 5 % (the most the clocks may differ in rate) and 1 % (the most the
// times move towards the host clock). A stretch missing from the stream must be
// one the sensor lost: `lost` is its count of samples dropped.
void expectTimesFollowTheSensor(const std::vector<Taken>& s, double spacing, uint64_t lost) {
    uint64_t missing = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        const double step = s[i].at - s[i - 1].at;
        const double given = std::chrono::duration<double>(s[i].time - s[i - 1].time).count();
        ASSERT_GT(step, spacing / 2) << "sample " << i << " was not taken after its predecessor";
        const auto skipped = static_cast<uint64_t>(std::llround(step / spacing)) - 1;
        missing += skipped;
        ASSERT_NEAR(given, step, 0.06 * step + 2 * kTickS)
            << "sample " << i << (skipped ? " after a lost stretch of " + std::to_string(skipped) : std::string());
    }
    EXPECT_LE(missing, lost) << "samples missing from the stream that the sensor did not lose";
}

}  // namespace

// On a link whose requests and answers are held up by up to 3 ms each way
// (more than a sample's spacing), the times still rise strictly with the
// sensor's own spacing of 32 or 33 ticks at 1000 samples/s. Three samples an
// answer over such a link come slower than the sensor takes them, the more so
// on a busy machine: more than the 2 s a 16-bit stamp spans may be waiting in
// the sensor. Its buffer holds more than any stall the test would outlast.
TEST_F(DeviceTest, FastModeTimesRiseWithTheSensorsSpacingOnAJitteryLink) {
    auto cfg = withClockChannel(sim::vibrationSensor(100517));
    cfg.bufferSamples = size_t{1} << 22;
    auto d = device::CreateOrvaDevice(attach(cfg));
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE(bus.setJitter("/dev/hidraw0", 3ms));
    auto fm = (*d)->NewFastMode();
    fm->Start();
    ASSERT_FALSE(session->Trigger({protocol::WithTriggerSubCmdAutonomousMode}));
    std::vector<Taken> got;
    popTaken(*fm->Ch(), 3000, got);
    fm->Stop();
    (void)session->Trigger({protocol::WithTriggerSubCmdStop});
    expectTimesFollowTheSensor(got, 1.0 / *cfg.sampleRate, sensor->lostSamples());
}

// The consumer stops reading for seconds: the worker waits on the full queue
// while the sensor goes on sampling, so that the samples read next were taken
// longer ago than a 16-bit stamp spans, and with a small buffer a stretch of
// more than 2 s is lost as well. Each sample still gets the moment it was
// taken. A slow sensor, so that even a busy machine empties its buffer.
TEST_F(DeviceTest, FastModeTimesFollowTheSensorAfterTheConsumerFellBehind) {
    struct Case {
        const char* name;
        size_t buffer;
        std::chrono::milliseconds pause;
        bool lost;
        std::string path;
    };
    for (const Case& c : {Case{"2.3 s waiting, all kept", 60000, 2300ms, false, "/dev/hidraw0"},
                          Case{"2.05 s kept of 4.3 s", 205, 4300ms, true, "/dev/hidraw1"}}) {
        SCOPED_TRACE(c.name);
        auto cfg = withClockChannel(sim::vibrationSensor(100518));
        cfg.sampleRate = 100.0f;
        cfg.bufferSamples = c.buffer;
        auto d = device::CreateOrvaDevice(attach(cfg, c.path));
        ASSERT_TRUE(d.ok());
        auto fm = (*d)->NewFastMode();
        fm->Start();
        ASSERT_FALSE(session->Trigger({protocol::WithTriggerSubCmdAutonomousMode}));
        std::vector<Taken> got;
        popTaken(*fm->Ch(), 20, got);
        std::this_thread::sleep_for(c.pause);
        // What waited, and a few more.
        popTaken(*fm->Ch(), std::min<size_t>(c.buffer, static_cast<size_t>(c.pause / 10ms)) + 20, got);
        fm->Stop();
        (void)session->Trigger({protocol::WithTriggerSubCmdStop});
        EXPECT_EQ(sensor->lostSamples() > 0, c.lost);
        expectTimesFollowTheSensor(got, 1.0 / *cfg.sampleRate, sensor->lostSamples());
        session->Disconnect();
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

// The machine at its limit on threads: a fast mode whose worker cannot be
// started says so, its queues are closed as a worker leaves them (a consumer
// waiting on them is not stranded), and a later start works.
TEST_F(DeviceTest, FastModeWhoseWorkerCannotStartSaysSoAndCanStartLater) {
    auto d = device::CreateOrvaDevice(attach(sim::vibrationSensor(100517)));
    ASSERT_TRUE(d.ok());
    auto fm = (*d)->NewFastMode();
    sim::refuseNextThreadStarts(1);
    Error e = fm->Start();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "cannot start the fast-mode worker: Resource temporarily unavailable");
    EXPECT_TRUE(fm->Ch()->closed());
    EXPECT_TRUE(fm->Err()->closed());
    fm->Stop();  // no worker: returns at once
    ASSERT_FALSE(fm->Start());
    ASSERT_FALSE(session->Trigger({protocol::WithTriggerSubCmdAutonomousMode}));
    std::optional<std::shared_ptr<const device::FastModeValue>> v;
    EXPECT_EQ(fm->Ch()->pop(v, {}, Clock::now() + 5s), QueueStatus::Ok);
    fm->Stop();
    (void)session->Trigger({protocol::WithTriggerSubCmdStop});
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
