// The HID link against simulated sensors on the virtual USB bus: exchanges, late and lost answers, unplugging, closing.
#include "support/eventually.h"
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/logger.h"
#include "link/orvabus_usb.h"
#include "protocol/orvabus.h"
#include "sim/host_limits.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"

namespace orva::link {
namespace {

using namespace std::chrono_literals;
using protocol::OrvaTxPkg;
using Bytes = std::vector<uint8_t>;

// Collects the lines of the shared logger at debug level.
class LogCapture {
public:
    LogCapture() { log::setLogger(&logger_); }
    ~LogCapture() { log::setLogger(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lk(m_);
        return lines_;
    }
    size_t count(std::string_view prefix) {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.starts_with(prefix)) ++n;
        return n;
    }
    bool has(std::string_view text) {
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
    log::Logger logger_{log::kDebug, [this](std::string_view s) {
                            std::lock_guard lk(m_);
                            lines_.emplace_back(s);
                        }};
};

using orva::test::eventually;

class LinkTest : public ::testing::Test {
protected:
    static constexpr uint32_t kSerial = 4242;
    const std::string path_ = "/dev/hidraw7";

    void SetUp() override {
        auto s = sim::SimSensor::create(sim::climateSensor(kSerial));
        ASSERT_TRUE(s) << s.error().message();
        sensor_ = *s;
        ASSERT_FALSE(vbus_.plug(sensor_, path_, "1-1"));
    }

    std::shared_ptr<OrvabusUsb> open(LinkOptions options = {}) {
        auto l = openOrvabusUsb(vbus_, path_, options);
        EXPECT_TRUE(l) << l.error().message();
        return l ? *l : nullptr;
    }

    // A numbered Discover request.
    static OrvaTxPkg discover(uint8_t seq) { return OrvaTxPkg{1, protocol::kCmdDiscover, {}, seq}; }

    sim::VirtualBus vbus_;
    std::shared_ptr<sim::SimSensor> sensor_;
};

TEST_F(LinkTest, ExchangeWritesOneReportAndLogsBothWays) {
    LogCapture logs;
    auto link = open();
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->IsOpen());
    EXPECT_EQ(link->Path(), path_);
    auto info = link->DeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Serial, std::to_string(kSerial));

    OrvaTxPkg req = discover(1);
    auto before = std::chrono::system_clock::now();
    auto r = link->Transfer(req);
    ASSERT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(r.Pkg);
    EXPECT_EQ(r.Pkg->Seq, 1);
    EXPECT_TRUE(r.Pkg->IsOk());
    const auto after = std::chrono::system_clock::now();
    // The request is stamped once its write returned, the answer when the
    // exchange read it, on the same thread: never before the request.
    EXPECT_GE(req.Ts, before);
    EXPECT_LE(req.Ts, r.Pkg->Ts);
    EXPECT_LE(r.Pkg->Ts, after);
    // Report number removed: exactly the packet went out.
    auto written = vbus_.written(path_);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], (Bytes{0x01, 0x41, 0x67}));

    link->Close();
    const std::string tag = "[" + std::to_string(kSerial) + "] ";
    EXPECT_EQ(logs.count("DEBUG: <<< " + tag), 1u);
    EXPECT_EQ(logs.count("DEBUG: >>> " + tag), 1u);
    EXPECT_TRUE(logs.has("DEBUG: <<< " + tag + "cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: 103"));
    EXPECT_TRUE(logs.has("DEBUG: closed"));
}

TEST_F(LinkTest, CloseTwiceAndTransferAfterClose) {
    LogCapture logs;
    auto link = open();
    std::atomic<int> closes{0};
    link->OnClose([&] { ++closes; });
    link->Close();
    EXPECT_FALSE(link->IsOpen());
    EXPECT_EQ(link->Path(), "");
    EXPECT_FALSE(link->DeviceInfo());
    EXPECT_EQ(closes.load(), 1);
    link->Close();
    EXPECT_EQ(closes.load(), 1);
    OrvaTxPkg req = discover(1);
    auto r = link->Transfer(req);
    EXPECT_EQ(r.Err, ErrHidClosed());
    EXPECT_EQ(r.Err.message(), "hid device closed");
    EXPECT_FALSE(r.Pkg);
    EXPECT_TRUE(vbus_.written(path_).empty());
    link->Open();
    EXPECT_TRUE(logs.has("ERROR: OrvabusUsb can't be opened if already closed"));
}

TEST_F(LinkTest, LateResponseIsDroppedByTheNextExchange) {
    auto link = open();
    ASSERT_FALSE(vbus_.delayNextResponse(path_, 600ms));
    OrvaTxPkg first = discover(1);
    auto r = link->Transfer(first);
    EXPECT_EQ(r.Err, ErrRxTimeout());
    EXPECT_EQ(r.Err.message(), "rx timeout");
    // Let the late answer come in before the next exchange starts.
    std::this_thread::sleep_for(300ms);
    OrvaTxPkg second{1, protocol::kCmdStatus, {0x02, 0, 0, 0, 0}, 2};
    r = link->Transfer(second);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Pkg->Seq, 2);
    EXPECT_GE(r.Pkg->Data.size(), 5u);  // the event buffer answer, not the discover answer
}

TEST_F(LinkTest, LostAndCorruptedAnswers) {
    auto link = open();
    ASSERT_FALSE(vbus_.dropNextResponses(path_, 1));
    OrvaTxPkg a = discover(1);
    EXPECT_EQ(link->Transfer(a).Err, ErrRxTimeout());

    // A checksum failure reaches the caller as a record without error.
    ASSERT_FALSE(vbus_.corruptNextResponse(path_, 3, 0x01));
    OrvaTxPkg b = discover(2);
    auto r = link->Transfer(b);
    EXPECT_FALSE(r.Err) << r.Err.message();
    ASSERT_TRUE(r.Pkg);
    EXPECT_EQ(r.Pkg->Seq, 2);

    // A length byte beyond the report: "rx error: package error".
    ASSERT_FALSE(vbus_.corruptNextResponse(path_, 2, 0xC0));
    OrvaTxPkg c = discover(3);
    r = link->Transfer(c);
    EXPECT_TRUE(is(r.Err, protocol::ErrPackage()));
    EXPECT_EQ(r.Err.message(), "rx error: package error");

    OrvaTxPkg d = discover(0);
    EXPECT_FALSE(link->Transfer(d).Err);
}

TEST_F(LinkTest, ExchangesFromTwoThreadsNeverOverlap) {
    LogCapture logs;
    auto link = open();
    auto bus = protocol::CreateOrvabus(link);
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    auto worker = [&] {
        for (int i = 0; i < kEach; ++i) {
            auto d = bus->Discover();
            if (!d || d->Serial != kSerial) ++failures;
        }
    };
    std::thread t1(worker), t2(worker);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    link->Close();
    // Each exchange's request and response lines follow each other: no exchange
    // started before the previous one had its answer.
    std::vector<char> dirs;
    for (const auto& l : logs.lines()) {
        if (l.starts_with("DEBUG: <<< ")) dirs.push_back('<');
        if (l.starts_with("DEBUG: >>> ")) dirs.push_back('>');
    }
    ASSERT_EQ(dirs.size(), 4u * kEach);
    for (size_t i = 0; i < dirs.size(); ++i) EXPECT_EQ(dirs[i], i % 2 ? '>' : '<') << i;
}

TEST_F(LinkTest, UnplugDuringAnExchange) {
    LogCapture logs;
    auto link = open();
    std::atomic<int> closes{0};
    link->OnClose([&] { ++closes; });
    ASSERT_FALSE(vbus_.setLatency(path_, 300ms));
    OrvaTxPkg req = discover(1);
    protocol::RxResult r;
    std::thread ex([&] { r = link->Transfer(req); });
    ASSERT_TRUE(eventually([&] { return !vbus_.written(path_).empty(); }));
    ASSERT_FALSE(vbus_.unplug(path_));
    ex.join();
    EXPECT_EQ(r.Err, ErrRxTimeout());
    ASSERT_TRUE(eventually([&] { return !link->IsOpen(); }));
    EXPECT_EQ(link->Path(), "");
    EXPECT_EQ(closes.load(), 1);
    OrvaTxPkg later = discover(2);
    EXPECT_EQ(link->Transfer(later).Err, ErrHidClosed());
    link->Close();
    EXPECT_EQ(closes.load(), 1);
    const std::string tag = "[" + std::to_string(kSerial) + "] ";
    EXPECT_TRUE(logs.has("ERROR: " + tag + sim::kDisconnectedText + ", close loop"));
    EXPECT_TRUE(logs.has("DEBUG: " + tag + "rx timeout"));
}

TEST_F(LinkTest, SessionSeesTheLossOnce) {
    auto link = open();
    auto bus = protocol::CreateOrvabus(link);
    ASSERT_TRUE(bus->Discover());
    std::atomic<bool> sawIt{false};
    std::thread waiter([&] {
        Error e = protocol::sleepDisconnect(Context::background(), *bus, 1h);
        sawIt = (e == protocol::ErrDisconnected());
    });
    ASSERT_FALSE(vbus_.unplug(path_));
    waiter.join();
    EXPECT_TRUE(sawIt.load());
    EXPECT_TRUE(bus->Disconnected().fired());
    EXPECT_FALSE(bus->IsConnected());
    EXPECT_EQ(bus->Path(), "");
    EXPECT_EQ(bus->Discover().error(), ErrHidClosed());
    // Plugged in again, the device needs a new link.
    ASSERT_FALSE(vbus_.plug(path_));
    EXPECT_FALSE(link->IsOpen());
}

// The sensor goes away between opening and making the session: the session
// still learns of it.
TEST_F(LinkTest, CloseCallbackOfALinkAlreadyClosedRunsAtOnce) {
    auto link = open();
    ASSERT_FALSE(vbus_.unplug(path_));
    ASSERT_TRUE(eventually([&] { return !link->IsOpen(); }));
    std::atomic<int> calls{0};
    link->OnClose([&] { ++calls; });
    EXPECT_EQ(calls.load(), 1);
    auto bus = protocol::CreateOrvabus(link);
    EXPECT_TRUE(bus->Disconnected().fired());
    EXPECT_EQ(protocol::sleepDisconnect(Context::background(), *bus, 5s), protocol::ErrDisconnected());
}

TEST_F(LinkTest, DestroyingAnOpenLinkClosesIt) {
    std::atomic<int> closes{0};
    {
        auto link = open();
        link->OnClose([&] { ++closes; });
    }
    EXPECT_EQ(closes.load(), 1);
    // The device is free for a new link.
    auto again = open();
    OrvaTxPkg req = discover(1);
    EXPECT_FALSE(again->Transfer(req).Err);
}

// The machine at its limit on threads: a link whose I/O watch cannot be
// started fails as an open does, and leaves the device closed.
TEST_F(LinkTest, WatchThatCannotStartFailsTheOpen) {
    sim::refuseNextThreadStarts(1);
    auto l = openOrvabusUsb(vbus_, path_);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "cannot start the links' I/O watch: Resource temporarily unavailable");
    auto again = open();
    ASSERT_TRUE(again);
    auto req = discover(1);
    auto rsp = again->Transfer(req);
    EXPECT_FALSE(rsp.Err) << rsp.Err.message();
    again->Close();
}

TEST(LinkHidapi, MissingDeviceGivesHidapiError) {
    auto l = openOrvabusUsb(hidapi(), "/dev/orva-no-such-device");
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().message().starts_with("hidapi: ")) << l.error().message();
}

}  // namespace
}  // namespace orva::link
