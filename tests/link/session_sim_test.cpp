// The bus session and its requests over the HID link, against simulated sensors.
#include <gtest/gtest.h>

#include "base/context.h"
#include "link/orvabus_usb.h"
#include "protocol/orvabus.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

namespace orva::protocol {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class SessionSim : public ::testing::Test {
protected:
    const std::string path_ = "/dev/hidraw3";

    std::shared_ptr<Orvabus> start(sim::SensorConfig cfg) {
        auto s = sim::SimSensor::create(std::move(cfg));
        EXPECT_TRUE(s) << s.error().message();
        sensor_ = *s;
        EXPECT_FALSE(vbus_.plug(sensor_, path_, "1-2"));
        auto l = link::openOrvabusUsb(vbus_, path_);
        EXPECT_TRUE(l) << l.error().message();
        link_ = *l;
        return CreateOrvabus(link_);
    }
    void TearDown() override {
        if (link_) link_->Close();
    }

    // Command and sequence number of every request the sensor got.
    std::vector<std::pair<uint8_t, uint8_t>> requests() {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const auto& w : vbus_.written(path_)) out.emplace_back(w[1] & 0x1F, w[1] >> 6);
        return out;
    }

    sim::VirtualBus vbus_;
    std::shared_ptr<sim::SimSensor> sensor_;
    std::shared_ptr<link::OrvabusUsb> link_;
};

TEST_F(SessionSim, IdentifiesAClimateSensor) {
    auto bus = start(sim::climateSensor(123456789));
    auto d = bus->Discover();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Serial, 123456789u);
    EXPECT_EQ(d->Class, 2);
    auto desc = bus->Description();
    ASSERT_TRUE(desc) << desc.error().message();
    EXPECT_EQ(desc->SwMajor, 1);
    EXPECT_EQ(desc->SwMinor, 4);
    EXPECT_EQ(desc->SwDesc, "release");
    EXPECT_TRUE(desc->Dict.bootloader);
    auto caps = bus->CapabilitiesClass(2);
    ASSERT_TRUE(caps) << caps.error().message();
    const auto* c2 = caps->GetCapabilitiesClass2();
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->Name, "Orva Climate 3");
    ASSERT_EQ(c2->Channels.size(), 3u);
    EXPECT_EQ(c2->Channels.at(1).Symbol, "RH");
    EXPECT_EQ(c2->Channels.at(0).DisplayAccuracy.Fmt, "%0.2f");
    EXPECT_EQ(caps->Hash.size(), 4u);
}

TEST_F(SessionSim, ReadsTheAutonomousModeExtensionAndSamples) {
    auto bus = start(sim::vibrationSensor(77));
    auto caps = bus->CapabilitiesClass(2);
    ASSERT_TRUE(caps) << caps.error().message();
    uint8_t ext = caps->GetCapabilitiesClass2()->Extension;
    ASSERT_NE(ext, 0);
    auto e = bus->CapabilitiesClassExtension(ext);
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_TRUE(e->has_value());
    ASSERT_NE((*e)->GetExtension1(), nullptr);
    EXPECT_GT((*e)->GetExtension1()->SampleRate, 0.0f);

    ASSERT_FALSE(bus->Trigger({WithTriggerSubCmdAutonomousMode}));
    std::this_thread::sleep_for(50ms);
    size_t samples = 0;
    for (int i = 0; i < 20 && samples == 0; ++i) {
        auto nd = bus->ReadNewData(4);
        ASSERT_TRUE(nd) << nd.error().message();
        for (const auto& b : nd->first.Data) EXPECT_EQ(b.Value.size(), 4u);
        samples += nd->first.Data.size();
    }
    EXPECT_GT(samples, 0u);
    EXPECT_FALSE(bus->Trigger({WithTriggerSubCmdStop}));
}

TEST_F(SessionSim, TriggeredReading) {
    auto bus = start(sim::climateSensor(5));
    ASSERT_FALSE(bus->Trigger({WithTriggerSubCmdNormalMode}));
    ASSERT_FALSE(bus->Trigger());
    auto v = bus->ReadCurrentData();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Value.size(), 3u);
}

TEST_F(SessionSim, SequenceNumbersWrapAround) {
    auto bus = start(sim::climateSensor(9));
    for (int i = 0; i < 10; ++i) {
        auto d = bus->Discover();
        ASSERT_TRUE(d) << i << ": " << d.error().message();
    }
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 10u);
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].second, (i + 1) % 4) << i;
}

TEST_F(SessionSim, WaitUntilReadyPollsWithLastRsp) {
    auto bus = start(sim::climateSensor(11));
    sensor_->deferNext(450ms);
    OrvaTxPkg req{1, kCmdDiscover, {}};
    RxResult r = bus->transferWaitUntilReady(Context::background(), req);
    ASSERT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(r.Pkg);
    ASSERT_GE(r.Pkg->Data.size(), 5u);
    auto reqs = requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].first, kCmdDiscover);
    for (size_t i = 1; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].first, kCmdLastRsp);
        EXPECT_EQ(reqs[i].second, (reqs[i - 1].second + 1) % 4);
    }
    // The discover answer, given back by LastRsp.
    EXPECT_EQ(r.Pkg->Data[1] | r.Pkg->Data[2] << 8, 11);
}

TEST_F(SessionSim, WaitUntilReadyEndsWhenTheSensorIsLost) {
    auto bus = start(sim::climateSensor(12));
    sensor_->deferNext(1h);
    vbus_.after(300ms, [this] { (void)vbus_.unplug(path_); });
    OrvaTxPkg req{1, kCmdDiscover, {}};
    RxResult r = bus->transferWaitUntilReady(Context::background(), req);
    // Lost between polls, or during a poll's exchange.
    EXPECT_TRUE(r.Err == ErrDisconnected() || r.Err == link::ErrRxTimeout() || r.Err == link::ErrHidClosed())
        << r.Err.message();
}

TEST_F(SessionSim, ReadsTheEventBufferAcrossPages) {
    auto cfg = sim::climateSensor(13);
    cfg.eventsPerPage = 2;
    auto bus = start(cfg);
    std::this_thread::sleep_for(100ms);  // past the warm-up
    sensor_->injectBusError(sim::kSensorErrorI2C, 0x1234, 0xABCDEF, 3, 20ms);
    std::this_thread::sleep_for(50ms);
    auto ev = bus->ReadStatusEvents();
    ASSERT_TRUE(ev) << ev.error().message();
    auto want = sensor_->events();
    ASSERT_EQ(ev->size(), want.size());
    ASSERT_GE(want.size(), 5u);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*ev)[i].Ts, want[i].ts) << i;
        EXPECT_EQ((*ev)[i].SystemStatus.has_value(), want[i].system) << i;
        if (!want[i].system) {
            ASSERT_TRUE((*ev)[i].SensorStatus);
            EXPECT_EQ((*ev)[i].SensorStatus->Status, want[i].status);
            EXPECT_EQ((*ev)[i].SensorStatus->Err1, want[i].err1);
            EXPECT_EQ((*ev)[i].SensorStatus->Err2, want[i].err2);
        }
    }
    // Several pages were asked for, each from the last event received.
    auto reqs = requests();
    EXPECT_GE(reqs.size(), 3u);
}

TEST_F(SessionSim, ResetAndTheLinkCloses) {
    auto bus = start(sim::climateSensor(14));
    ASSERT_FALSE(bus->Reset(14, 1));
    EXPECT_TRUE(bus->Disconnected().waitFor(5s));
    EXPECT_EQ(sensor_->resetCount(), 1u);
}

}  // namespace
}  // namespace orva::protocol
