// The virtual USB bus: enumeration, hot-plug, reads with time-out, link faults and device restarts.
#include "support/eventually.h"
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sim/virtual_bus.h"

namespace orva::sim {
namespace {

using namespace std::chrono_literals;

// A device that answers every report with the report's first bytes reversed
// and can be told to restart after its next answer.
class EchoDevice final : public UsbFunction {
public:
    explicit EchoDevice(std::string serial, uint16_t pid = link::kOrvaProductId) : serial_(std::move(serial)), pid_(pid) {}

    link::DeviceInfo identity() const override {
        link::DeviceInfo d;
        d.VendorID = link::kOrvaVendorId;
        d.ProductID = pid_;
        d.Serial = serial_;
        d.Product = "Qz7";
        return d;
    }
    // A failed power-up returns before the counter moves, so powerUps counts successful ones only.
    // A default Error converts to false, which is why the tests check for success with
    // ASSERT_FALSE.
    Error powerUp() override {
        if (failPowerUp) return Error::make("stored state is broken");
        ++powerUps;
        return {};
    }
    void powerDown() override { ++powerDowns; }
    // The first three bytes are indexed without looking at the size, so a report must hold at
    // least three. {1, 2, 3} is answered with {3, 2, 1}, so a test can tell an answer from an echo
    // of its own request.
    DeviceReply handleReport(std::span<const uint8_t> report) override {
        DeviceReply r;
        r.report = std::vector<uint8_t>{report[2], report[1], report[0]};
        // The exchange takes the flag and clears it in one step, so arming it once restarts the
        // device after a single answer and the following exchange is normal again.
        if (restartNext.exchange(false)) r.restart = Restart{10ms, 50ms};
        return r;
    }

    // Atomic because a restart changes the device's power from another thread while the test's
    // thread is polling and reading these.
    std::atomic<int> powerUps{0};
    std::atomic<int> powerDowns{0};
    std::atomic<bool> restartNext{false};
    std::atomic<bool> failPowerUp{false};

private:
    std::string serial_;
    uint16_t pid_;
};

// An output report: report number 0, then the bytes.
std::vector<uint8_t> report(std::initializer_list<uint8_t> bytes) {
    // Zero-filled, so byte 0 already is the report number and the copy starts at 1: {1, 2, 3}
    // becomes {0, 1, 2, 3}.
    std::vector<uint8_t> r(bytes.size() + 1, 0);
    std::copy(bytes.begin(), bytes.end(), r.begin() + 1);
    return r;
}

using orva::test::eventually;

class VirtualBusTest : public ::testing::Test {
protected:
    // Device a goes in first although its path sorts after b's. The enumeration test relies on
    // this to tell plug order from path order.
    void SetUp() override {
        ASSERT_FALSE(bus.plug(a, "/dev/hidraw3", "1-2.4"));
        ASSERT_FALSE(bus.plug(b, "/dev/hidraw1", "1-3"));
    }
    // Returns null when the path can't be opened. It uses EXPECT because ASSERT needs a void
    // function; the error text is evaluated only when the check fails, so a good result is never
    // asked for its error.
    std::unique_ptr<link::HidDevice> open(const std::string& path) {
        auto d = bus.openPath(path);
        EXPECT_TRUE(d.ok()) << d.error().message();
        return d ? std::move(d).value() : nullptr;
    }

    VirtualBus bus;
    std::shared_ptr<EchoDevice> a = std::make_shared<EchoDevice>("111");
    std::shared_ptr<EchoDevice> b = std::make_shared<EchoDevice>("222");
};

TEST_F(VirtualBusTest, EnumeratesPluggedDevicesInStableOrderWithFilter) {
    auto other = std::make_shared<EchoDevice>("333", 0x1234);
    // Plugged last but with the lowest path, and with a product id of its own: the filtered list
    // must leave it out, and ports() must still put it third.
    ASSERT_FALSE(bus.plug(other, "/dev/hidraw0", "2-1"));

    auto list = bus.enumerate(link::kOrvaVendorId, link::kOrvaProductId);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Path, "/dev/hidraw3");
    EXPECT_EQ(list[0].Serial, "111");
    EXPECT_EQ(list[1].Path, "/dev/hidraw1");
    // Zero for vendor and product matches any device, so the one with product id 0x1234 is counted
    // here too.
    EXPECT_EQ(bus.enumerate(0, 0).size(), 3u);

    // An unplugged device leaves the list and comes back at its old place.
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    list = bus.enumerate(link::kOrvaVendorId, link::kOrvaProductId);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Path, "/dev/hidraw1");
    ASSERT_FALSE(bus.plug("/dev/hidraw3"));
    list = bus.enumerate(link::kOrvaVendorId, link::kOrvaProductId);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Path, "/dev/hidraw3");

    auto ports = bus.ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].port, "1-2.4");
    EXPECT_EQ(ports[2].port, "2-1");
    EXPECT_EQ(ports[2].info.Path, "/dev/hidraw0");
}

TEST_F(VirtualBusTest, PlugAndUnplugPowerTheDevice) {
    EXPECT_EQ(a->powerUps, 1);
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));  // already out: nothing happens
    EXPECT_EQ(a->powerDowns, 1);
    ASSERT_FALSE(bus.plug("/dev/hidraw3"));
    ASSERT_FALSE(bus.plug("/dev/hidraw3"));
    // One power-up from SetUp and one from the first of the two plugs above; the second plug finds
    // the device already in and must not power it again.
    EXPECT_EQ(a->powerUps, 2);

    // Plugging by path alone puts back a device the bus already knows there, so a path that never
    // had one is an error.
    EXPECT_NE(bus.plug("/dev/hidraw9").message().find("no device"), std::string::npos);
    // A path holding a plugged device takes no other one.
    EXPECT_TRUE(bus.plug(std::make_shared<EchoDevice>("x"), "/dev/hidraw3"));
}

TEST_F(VirtualBusTest, DeviceThatCannotPowerUpStaysOffTheBus) {
    auto broken = std::make_shared<EchoDevice>("444");
    // Has to be set before the plug, since plugging is what powers the device up.
    broken->failPowerUp = true;
    auto err = bus.plug(broken, "/dev/hidraw7");
    ASSERT_TRUE(err);
    // Searched for as a part of the message, so the bus may add its own words around the device's
    // reason.
    EXPECT_NE(err.message().find("stored state is broken"), std::string::npos);
    EXPECT_FALSE(bus.plugged("/dev/hidraw7"));
    EXPECT_FALSE(bus.openPath("/dev/hidraw7").ok());
}

TEST_F(VirtualBusTest, WriteIsAnsweredThroughRead) {
    auto dev = open("/dev/hidraw3");
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->info().Path, "/dev/hidraw3");
    EXPECT_EQ(dev->info().Serial, "111");
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    std::vector<uint8_t> buf(64);
    auto n = dev->read(buf, 2000);
    ASSERT_TRUE(n.ok());
    // The device answered with three bytes, but the host always gets a full report, filled up with
    // zeros.
    ASSERT_EQ(*n, 64u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(buf[2], 1);
    EXPECT_EQ(buf[3], 0);  // padding
    // The record holds what followed the report number, without the number itself and without
    // padding.
    EXPECT_EQ(bus.written("/dev/hidraw3"), (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));

    // Reports without report number 0, or longer than a report, are refused.
    EXPECT_TRUE(dev->write(std::vector<uint8_t>{1, 2, 3}));
    // The report number plus 65 bytes, one more than a 64-byte report can carry.
    EXPECT_TRUE(dev->write(std::vector<uint8_t>(66, 0)));
}

TEST_F(VirtualBusTest, EveryOpenHandleGetsTheAnswers) {
    auto d1 = open("/dev/hidraw3");
    auto d2 = open("/dev/hidraw3");
    ASSERT_FALSE(d1->write(report({7, 8, 9})));
    std::vector<uint8_t> buf(64);
    // The second handle wrote nothing, yet it must find its own copy of the answer: a read through
    // one handle does not use it up for the other.
    for (auto* d : {d1.get(), d2.get()}) {
        auto n = d->read(buf, 2000);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, 64u);
        EXPECT_EQ(buf[0], 9);
    }
}

TEST_F(VirtualBusTest, ReadWithTimeoutWaitsAndReturnsNothing) {
    auto dev = open("/dev/hidraw3");
    std::vector<uint8_t> buf(64);
    auto start = Clock::now();
    auto n = dev->read(buf, 30);
    // Running out of time is a success with zero bytes. An error is kept for a handle whose device
    // has gone, so callers must check both.
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    EXPECT_GE(Clock::now() - start, 30ms);
    n = dev->read(buf, 0);  // a poll
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
}

TEST_F(VirtualBusTest, UnplugEndsAWaitingReadAndFailsTheHandleForGood) {
    auto dev = open("/dev/hidraw3");
    // Written by the reader thread without a lock; the test looks at it only after join(), which
    // makes that write visible here.
    Result<size_t> got = size_t{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(64);
        // Far longer than the 10 s allowed below, so a reader that finishes in time was woken by
        // the unplug and not by its own time-out.
        got = dev->read(buf, 60000);
        done = true;
    });
    // Gives the reader time to be inside read() when the device is pulled.
    std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    EXPECT_TRUE(eventually([&] { return done.load(); }, 10s));
    reader.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), kDisconnectedText);
    EXPECT_EQ(dev->write(report({1, 2, 3})).message(), kDisconnectedText);
    EXPECT_FALSE(bus.openPath("/dev/hidraw3").ok());

    // Back on the bus, the old handle stays dead; a new open works.
    ASSERT_FALSE(bus.plug("/dev/hidraw3"));
    std::vector<uint8_t> buf(64);
    EXPECT_FALSE(dev->read(buf, 10).ok());
    auto again = open("/dev/hidraw3");
    ASSERT_FALSE(again->write(report({1, 2, 3})));
    auto n = again->read(buf, 2000);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 64u);
}

TEST_F(VirtualBusTest, AnswersQueuedBeforeUnplugAreLost) {
    auto dev = open("/dev/hidraw3");
    // Keeps the answer pending when the unplug comes. The read below waits 500 ms, past these 200
    // ms, so an answer that had survived would turn up.
    ASSERT_FALSE(bus.setLatency("/dev/hidraw3", 200ms));
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    std::vector<uint8_t> buf(64);
    EXPECT_FALSE(dev->read(buf, 500).ok());
}

// One row per link fault: what the next answer looks like.
struct FaultCase {
    const char* name;
    std::function<Error(VirtualBus&, const std::string&)> inject;
    bool arrivesWithin50ms;
    // Looked at only when the first read came back empty; it has no effect in a row whose answer
    // arrives within 50 ms.
    bool arrivesLater;
    bool corrupted;
};

class LinkFaults : public VirtualBusTest, public ::testing::WithParamInterface<FaultCase> {};

// With the late row the 50 ms read returns 0 and the second read gets the answer at about 300 ms.
// With the drop row both reads return 0. With the corrupt row the first read gets it at once, with
// byte 3 changed.
TEST_P(LinkFaults, NextAnswerIsAffectedOnlyOnce) {
    const auto& c = GetParam();
    auto dev = open("/dev/hidraw3");
    ASSERT_FALSE(c.inject(bus, "/dev/hidraw3"));
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    std::vector<uint8_t> buf(64);
    auto n = dev->read(buf, 50);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n > 0, c.arrivesWithin50ms);
    if (!c.arrivesWithin50ms) {
        n = dev->read(buf, 1000);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n > 0, c.arrivesLater);
    }
    // Skipped for a dropped answer, where the last read left nothing in the buffer to compare.
    if (*n > 0) {
        EXPECT_EQ(buf[0], 3);
        // Byte 3 is the first padding byte after the three echoed ones, so it is 0 on a good link
        // and the damage shows without touching the echo.
        EXPECT_EQ(buf[3], c.corrupted ? 0x01 : 0x00);
    }
    // The following exchange is back to normal.
    ASSERT_FALSE(dev->write(report({4, 5, 6})));
    n = dev->read(buf, 3000);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 64u);
    EXPECT_EQ(buf[0], 6);
    EXPECT_EQ(buf[3], 0x00);
}

// The 300 ms delay lies between the two reads' limits: past the first one's 50 ms, well inside the
// second one's 1000 ms. The row names become part of the test names, so they must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, LinkFaults,
    ::testing::Values(
        FaultCase{"late", [](VirtualBus& b, const std::string& p) { return b.delayNextResponse(p, 300ms); }, false, true,
                  false},
        FaultCase{"drop", [](VirtualBus& b, const std::string& p) { return b.dropNextResponses(p, 1); }, false, false,
                  false},
        FaultCase{"corrupt", [](VirtualBus& b, const std::string& p) { return b.corruptNextResponse(p, 3, 0x01); }, true,
                  true, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Because an unknown path is an error, a test that mistypes one fails when it sets up the fault
// instead of running on a healthy link.
TEST_F(VirtualBusTest, FaultsOnUnknownPathsAreErrors) {
    EXPECT_TRUE(bus.setLatency("/nope", 1ms));
    EXPECT_TRUE(bus.delayNextResponse("/nope", 1ms));
    EXPECT_TRUE(bus.corruptNextResponse("/nope"));
    EXPECT_TRUE(bus.dropNextResponses("/nope"));
}

TEST_F(VirtualBusTest, LatencyHoldsAnswersBack) {
    auto dev = open("/dev/hidraw3");
    ASSERT_FALSE(bus.setLatency("/dev/hidraw3", 100ms));
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    std::vector<uint8_t> buf(64);
    auto n = dev->read(buf, 0);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);  // not there yet
    n = dev->read(buf, 5000);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 64u);
}

TEST_F(VirtualBusTest, JitteryLinkDeliversRequestsLaterButInOrder) {
    EXPECT_TRUE(bus.setJitter("/nope", 1ms));
    auto dev = open("/dev/hidraw3");
    ASSERT_FALSE(bus.setJitter("/dev/hidraw3", 20ms));
    // Written back to back: each reaches the device after its predecessor.
    for (uint8_t i = 1; i <= 20; ++i) ASSERT_FALSE(dev->write(report({i, 0, 0})));
    std::vector<uint8_t> buf(64);
    // All twenty requests were written before the first read, so the handle has to queue their
    // answers. {i, 0, 0} comes back reversed as {0, 0, i}, which puts the number in byte 2.
    for (uint8_t i = 1; i <= 20; ++i) {
        auto n = dev->read(buf, 5000);
        ASSERT_TRUE(n.ok());
        ASSERT_EQ(*n, 64u);
        EXPECT_EQ(buf[2], i);
    }
    // A request still on its way when the device leaves is lost with it.
    ASSERT_FALSE(dev->write(report({9, 9, 9})));
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    // An error and not an empty read: the handle died with the device, so the lost request does
    // not look like a slow answer.
    EXPECT_FALSE(dev->read(buf, 100).ok());
}

TEST_F(VirtualBusTest, RestartTakesTheDeviceOffAndBackAtTheSamePath) {
    auto dev = open("/dev/hidraw3");
    a->restartNext = true;
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    std::vector<uint8_t> buf(64);
    auto n = dev->read(buf, 2000);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 64u);  // the answer comes before the device leaves
    // The departure has to be seen first. The device is still plugged right after its answer, so
    // the wait for its return would otherwise succeed at once and the power-up count be read too
    // early.
    EXPECT_TRUE(eventually([&] { return !bus.plugged("/dev/hidraw3"); }));
    EXPECT_TRUE(eventually([&] { return bus.plugged("/dev/hidraw3"); }));
    EXPECT_EQ(a->powerUps, 2);
    EXPECT_FALSE(dev->read(buf, 0).ok());
    EXPECT_TRUE(bus.openPath("/dev/hidraw3").ok());
}

// What a mocked kernel follows: every change of every port, in order, also
// those of a restart; nothing once the watcher is removed.
TEST_F(VirtualBusTest, WatcherIsToldEveryPlugChangeInOrder) {
    // The restart's changes are reported from another thread than the test's, so the list is
    // appended to and copied under this lock.
    std::mutex m;
    std::vector<std::string> seen;
    bus.watch([&](const std::string& path, bool plugged) {
        std::lock_guard lk(m);
        seen.push_back(path + (plugged ? " in" : " out"));
    });
    auto snapshot = [&] {
        std::lock_guard lk(m);
        return seen;
    };
    ASSERT_FALSE(bus.unplug("/dev/hidraw1"));
    ASSERT_FALSE(bus.unplug("/dev/hidraw1"));  // no change, no news
    ASSERT_FALSE(bus.plug("/dev/hidraw1"));
    auto dev = open("/dev/hidraw3");
    a->restartNext = true;
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    // Two changes made by hand and two from the restart. The plugs in SetUp came before the
    // watcher and are not among them.
    EXPECT_TRUE(eventually([&] { return snapshot().size() == 4; }));
    EXPECT_EQ(snapshot(), (std::vector<std::string>{"/dev/hidraw1 out", "/dev/hidraw1 in", "/dev/hidraw3 out",
                                                    "/dev/hidraw3 in"}));
    // The watcher holds references to the local mutex and list, which are destroyed before the
    // fixture's bus, so it must be removed before the test ends.
    bus.watch(nullptr);
    ASSERT_FALSE(bus.unplug("/dev/hidraw1"));
    EXPECT_EQ(snapshot().size(), 4u);
}

TEST_F(VirtualBusTest, ManualUnplugDuringRestartKeepsTheDeviceOut) {
    ASSERT_FALSE(bus.setLatency("/dev/hidraw3", 0ms));
    auto dev = open("/dev/hidraw3");
    a->restartNext = true;
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    EXPECT_TRUE(eventually([&] { return !bus.plugged("/dev/hidraw3"); }));
    // The restart's return is still pending here. The device is pulled, put back and pulled again
    // by hand, and that last unplug has to win over the pending return.
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    ASSERT_FALSE(bus.plug("/dev/hidraw3"));
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    // The restart was asked for with 10 ms and 50 ms, so 150 ms outlasts both together with room
    // for a slow machine.
    std::this_thread::sleep_for(150ms);  // past the restart's return
    EXPECT_FALSE(bus.plugged("/dev/hidraw3"));
    // Pulled once while it is off the bus restarting.
    ASSERT_FALSE(bus.plug("/dev/hidraw3"));
    dev = open("/dev/hidraw3");
    a->restartNext = true;
    ASSERT_FALSE(dev->write(report({1, 2, 3})));
    EXPECT_TRUE(eventually([&] { return !bus.plugged("/dev/hidraw3"); }));
    // The device is already out, where an unplug otherwise changes nothing; here it must still
    // call off the pending return.
    ASSERT_FALSE(bus.unplug("/dev/hidraw3"));
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(bus.plugged("/dev/hidraw3"));
}

TEST_F(VirtualBusTest, TimerRunsTasksInOrder) {
    std::mutex m;
    std::vector<int> order;
    // Queued first but due last, so the result {1, 2} shows that tasks run by due time and not in
    // the order they were handed over.
    bus.after(40ms, [&] {
        std::lock_guard lk(m);
        order.push_back(2);
    });
    bus.after(5ms, [&] {
        std::lock_guard lk(m);
        order.push_back(1);
    });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return order.size() == 2;
    }));
    std::lock_guard lk(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// The simulation's own processor time: what the devices take to answer on
// the host's threads (once asked to count) and what the bus's timer thread
// takes, apart from the host's own work.
TEST(VirtualBusCpu, CountsTheDevicesAnswersOnceAskedAndTheTimersTasks) {
#ifdef _WIN32
    GTEST_SKIP() << "the simulation's processor time is counted on Linux only";
#else
    // Spins until the calling thread has taken `d` of processor time.
    auto burn = [](Duration d) {
        // Measured in the thread's own processor time, so time spent preempted does not count and
        // the loop really uses up `d`.
        const Duration until = threadCpu() + d;
        while (threadCpu() < until) {
        }
    };
    class BusyDevice final : public UsbFunction {
    public:
        explicit BusyDevice(std::function<void()> work) : work_(std::move(work)) {}
        link::DeviceInfo identity() const override {
            link::DeviceInfo d;
            d.VendorID = link::kOrvaVendorId;
            d.ProductID = link::kOrvaProductId;
            d.Serial = "1";
            return d;
        }
        Error powerUp() override { return {}; }
        void powerDown() override {}
        DeviceReply handleReport(std::span<const uint8_t>) override {
            work_();
            DeviceReply r;
            r.report = std::vector<uint8_t>{1};
            return r;
        }

    private:
        std::function<void()> work_;
    };
    VirtualBus bus;
    ASSERT_FALSE(bus.plug(std::make_shared<BusyDevice>([&] { burn(5ms); }), "/dev/hidraw0", "1-1"));
    auto dev = bus.openPath("/dev/hidraw0");
    ASSERT_TRUE(dev.ok());
    ASSERT_FALSE((*dev)->write(report({1})));
    // The write above already burned 5 ms in the device, so zero shows that this time was left
    // out, not that there was none.
    EXPECT_EQ(bus.simulationCpu(), Duration::zero()) << "counted before it was asked to";

    bus.countDeviceCpu();
    // Taken before the write because the device answers on the writing thread: what the bus counts
    // for it can't exceed what this thread used meanwhile.
    const Duration hostBefore = threadCpu();
    ASSERT_FALSE((*dev)->write(report({1})));
    EXPECT_GE(bus.simulationCpu(), 5ms);
    EXPECT_LE(bus.simulationCpu(), threadCpu() - hostBefore);

    std::atomic<bool> ran{false};
    bus.after(1ms, [&] {
        burn(5ms);
        ran = true;
    });
    // 5 ms from the counted answer and 5 ms from the task make 10 ms. The flag alone is not
    // enough, since it is set while the task is still running and its time may not have been added
    // yet.
    EXPECT_TRUE(eventually([&] { return ran.load() && bus.simulationCpu() >= 10ms; }));
#endif
}

TEST_F(VirtualBusTest, ConcurrentTrafficAndHotPlugStayConsistent) {
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 3; ++i) {
        hosts.emplace_back([&, i] {
            std::vector<uint8_t> buf(64);
            // Threads 0 and 2 share the device that is being plugged in and out; thread 1 works on
            // the one that stays.
            const std::string path = i % 2 ? "/dev/hidraw1" : "/dev/hidraw3";
            while (!stop) {
                auto d = bus.openPath(path);
                if (!d) continue;
                for (int k = 0; k < 20 && !stop; ++k) {
                    // A handle does not recover after an unplug, so an error leaves the inner loop
                    // and the outer one opens the path again.
                    if ((*d)->write(report({1, 2, 3}))) break;
                    // Kept short so that a thread soon sees `stop`, even when its answer was lost.
                    auto n = (*d)->read(buf, 20);
                    if (!n) break;
                    if (*n) ++answers;
                }
            }
        });
    }
    std::thread plugger([&] {
        // Each round ends with a plug, so the device is in when the loop is over, as the last
        // check expects.
        for (int k = 0; k < 50; ++k) {
            (void)bus.unplug("/dev/hidraw3");
            (void)bus.enumerate(0, 0);
            (void)bus.plug("/dev/hidraw3");
            std::this_thread::sleep_for(1ms);
        }
    });
    plugger.join();
    // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
    // ends the whole process. The hosts loop until `stop` is set, so that has to come before their
    // join.
    EXPECT_TRUE(eventually([&] { return answers.load() > 10; }));
    stop = true;
    for (auto& t : hosts) t.join();
    EXPECT_TRUE(bus.plugged("/dev/hidraw3"));
}

}  // namespace
}  // namespace orva::sim
