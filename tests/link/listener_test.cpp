// The device listener against simulated sensors on the virtual USB bus: filters,
// sensors coming and going, callbacks side by side, stopping and joining.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "link/listener.h"
#include "protocol/orvabus.h"
#include "sim/host_limits.h"
#include "sim/sensor.h"
#include "sim/virtual_bus.h"
#include "support/eventually.h"

namespace orva::link {
namespace {

using namespace std::chrono_literals;
using orva::test::eventually;

// The virtual bus as the listener sees it, counting the passes (enumerations)
// and failing the next opens on request.
class CountingApi final : public HidApi {
public:
    explicit CountingApi(sim::VirtualBus& bus) : bus_(bus) {}
    std::vector<DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override {
        // Counted before the bus is asked, so the number tells how many passes have begun, not how
        // many have ended; twoMorePasses() depends on that.
        ++passes;
        return bus_.enumerate(vid, pid);
    }
    Result<std::unique_ptr<HidDevice>> openPath(const std::string& path) override {
        // Attempts are counted, failed ones too: with failOpens = 2 a sensor is open after three.
        ++opens;
        if (failOpens > 0) {
            --failOpens;
            return Error::make("hidapi: device busy");
        }
        auto dev = bus_.openPath(path);
        // The machine is at its thread limit when the links' watch is started.
        if (dev && refuseWorkers > 0) {
            // Armed only once the bus has handed out the device, so a failed open does not use up
            // a refusal and the next thread start, that of the link's watch, is the one hit.
            --refuseWorkers;
            sim::refuseNextThreadStarts(1);
        }
        return dev;
    }
    // Atomic because the test's thread sets and reads these while the listener's task is calling
    // in.
    std::atomic<int> passes{0};
    std::atomic<int> opens{0};
    std::atomic<int> failOpens{0};
    std::atomic<int> refuseWorkers{0};

private:
    sim::VirtualBus& bus_;
};

// What the callbacks saw: per path, the callbacks started and running.
class Calls {
public:
    void enter(const std::string& path) {
        std::lock_guard lk(m_);
        ++started_[path];
        ++running_;
    }
    void leave() {
        std::lock_guard lk(m_);
        --running_;
    }
    // Looks up with find, as operator[] would insert; a path that had no callback gives 0.
    int started(const std::string& path) const {
        std::lock_guard lk(m_);
        auto it = started_.find(path);
        return it == started_.end() ? 0 : it->second;
    }
    // Callbacks that have returned stay in this sum; running() gives those still inside.
    int total() const {
        std::lock_guard lk(m_);
        int n = 0;
        for (const auto& [p, c] : started_) n += c;
        return n;
    }
    int running() const {
        std::lock_guard lk(m_);
        return running_;
    }

private:
    mutable std::mutex m_;
    std::map<std::string, int> started_;
    int running_ = 0;
};

// Runs a real Listener against the virtual bus. Destroying a listener joins its callbacks, so a
// test whose callbacks wait on an event has to fire it, or unplug the sensor, before the listener
// goes.
class ListenerTest : public ::testing::Test {
protected:
    // Short, so that waiting for several passes costs a test well under a second.
    static constexpr auto kPeriod = 20ms;


    // With `plugged` false the sensor is only made known to the bus under its path; it shows up
    // once the test calls vbus_.plug(path).
    void add(const std::string& path, uint32_t serial, bool plugged = true, std::string product = "Qz7") {
        auto cfg = sim::climateSensor(serial);
        cfg.product = std::move(product);
        auto s = sim::SimSensor::create(cfg);
        ASSERT_TRUE(s) << s.error().message();
        if (plugged) ASSERT_FALSE(vbus_.plug(*s, path));
        else ASSERT_FALSE(vbus_.place(*s, path));
    }

    // Has the product "Qz7" set from the start, which is why some tests remove it first. Listeners
    // made in one test share api_, so its counters run on from one to the next.
    std::unique_ptr<Listener> listener() {
        return std::make_unique<Listener>(api_, kOrvaVendorId, kOrvaProductId, kPeriod);
    }

    // Waits until a pass has begun and ended after this call.
    void twoMorePasses() {
        // One more pass would not do. If pass 7 is under way it is already counted and may have
        // listed the devices before the test's last change. Pass 8 then begins after this call,
        // and the count reaching 9 shows that pass 8 is over.
        int from = api_.passes.load();
        ASSERT_TRUE(eventually([&] { return api_.passes.load() >= from + 2; }));
    }

    // A callback that records itself and holds its link until `release` fires
    // or the link closes.
    DeviceFunc holding(const Event& release) {
        // The event is captured by value: many tests declare theirs after the listener, so it is
        // destroyed first, while the listener's own copy of the callback lives on. Firing the
        // test's event reaches the copy.
        return [this, release](std::shared_ptr<OrvabusUsb> l) {
            auto bus = protocol::CreateOrvabus(l);
            // A link that has closed in the meantime has no device info; the call then counts
            // under "?" and in total(), but under no sensor's path.
            calls_.enter(l->DeviceInfo() ? l->DeviceInfo()->Path : "?");
            waitAny({&release, &bus->Disconnected()});
            // Recorded before the link is closed, so running() can be 0 while the path is still in
            // OpenPaths(). A test that needs the device let go has to check both.
            calls_.leave();
            bus->Disconnect();
        };
    }

    // Declared before api_, which keeps a reference to it: built first, destroyed last.
    sim::VirtualBus vbus_;
    CountingApi api_{vbus_};
    Calls calls_;
};

TEST_F(ListenerTest, WithoutProductsNothingIsOpened) {
    add("/dev/hidraw1", 1001);
    add("/dev/hidraw2", 1002, true, "Qz7 Bootloader");
    auto l = listener();
    // Leaves the product set empty. That matches no device, unlike empty path and serial filters,
    // which let all through.
    l->RemoveProduct("Qz7");
    Event release;
    l->Start(holding(release));
    twoMorePasses();
    EXPECT_EQ(api_.opens.load(), 0);
    EXPECT_EQ(calls_.total(), 0);
    release.fire();
}

TEST_F(ListenerTest, ProductSetPicksApplicationOrBootloader) {
    add("/dev/hidraw1", 1001);
    add("/dev/hidraw2", 1002, true, "Qz7 Bootloader");
    auto l = listener();
    l->RemoveProduct("Qz7");
    l->AddProduct("Qz7 Bootloader");
    Event release;
    l->Start(holding(release));
    ASSERT_TRUE(eventually([&] { return calls_.started("/dev/hidraw2") == 1; }));
    // The right sensor is being served by now; these passes give the listener the chance to open
    // the wrong one too.
    twoMorePasses();
    EXPECT_EQ(calls_.started("/dev/hidraw1"), 0);
    EXPECT_EQ(calls_.total(), 1);
    release.fire();
}

TEST_F(ListenerTest, PathOrSerialFilterEitherIsEnough) {
    add("/dev/hidraw1", 1001);
    add("/dev/hidraw2", 1002);
    add("/dev/hidraw3", 1003);
    add("/dev/hidraw4", 1004);
    struct Row {
        const char* name;
        std::vector<std::string> paths, serials;
        std::set<std::string> opened;
    };
    // In "path or serial", hidraw1 comes in by its path and hidraw3 by its serial 1003, while
    // hidraw9 and 999 match nothing and do no harm. The row with hidraw4 and 1004 names one sensor
    // twice, and it is still one entry in the set.
    for (const Row& row : std::vector<Row>{
             {"no filter", {}, {}, {"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3", "/dev/hidraw4"}},
             {"path", {"/dev/hidraw1"}, {}, {"/dev/hidraw1"}},
             {"serial", {}, {"1002"}, {"/dev/hidraw2"}},
             {"path or serial", {"/dev/hidraw1", "/dev/hidraw9"}, {"1003", "999"}, {"/dev/hidraw1", "/dev/hidraw3"}},
             {"serial of one, path of another", {"/dev/hidraw4"}, {"1004"}, {"/dev/hidraw4"}},
             {"nothing matches", {"/dev/hidraw9"}, {"999"}, {}},
         }) {
        SCOPED_TRACE(row.name);
        std::mutex m;
        std::set<std::string> seen;
        Event release;
        // Made after the mutex, the set and the event, which the callback holds by reference, so
        // that it is destroyed before them.
        auto l = listener();
        for (const auto& p : row.paths) l->AddPathToFilter(p);
        for (const auto& s : row.serials) l->AddSerialToFilter(s);
        l->Start([&](std::shared_ptr<OrvabusUsb> link) {
            {
                std::lock_guard lk(m);
                seen.insert(link->DeviceInfo()->Path);
            }
            release.wait();
            link->Close();
        });
        // Only a lower bound, true at once for the row that expects nothing; the exact comparison
        // comes after two more passes, when a sensor too many would have shown up.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(m);
            return seen.size() >= row.opened.size();
        }));
        twoMorePasses();
        {
            std::lock_guard lk(m);
            EXPECT_EQ(seen, row.opened);
        }
        // Has to come before Wait(), which would otherwise wait for callbacks that are themselves
        // waiting for this event.
        release.fire();
        l->Wait();
    }
}

TEST_F(ListenerTest, PredicateAndFilterRemovalApply) {
    add("/dev/hidraw1", 1001);
    add("/dev/hidraw2", 1002);
    auto l = listener();
    l->AddSerialToFilter("1001");
    l->AddSerialToFilter("1002");
    l->RemoveSerialFromFilter("1001");
    l->AddPathToFilter("/dev/hidraw1");
    l->RemovePathFromFilter("/dev/hidraw1");
    // Serial 1002 is all that is left in the filters here, and the predicate applies on top of
    // them: hidraw2 has to pass both.
    l->SetFilterFunc([](const DeviceInfo& d) { return d.Release != 0xffff; });
    Event release;
    l->Start(holding(release));
    ASSERT_TRUE(eventually([&] { return calls_.started("/dev/hidraw2") == 1; }));
    twoMorePasses();
    EXPECT_EQ(calls_.total(), 1);
    release.fire();
    l->Wait();

    // The counter goes on from the first listener, so the second is measured against this value.
    // That needs the first one's polling to have ended with Wait(), although the object still
    // exists.
    const int opens = api_.opens.load();
    auto none = listener();
    none->SetFilterFunc([](const DeviceInfo&) { return false; });
    none->Start(holding(release));
    twoMorePasses();
    EXPECT_EQ(api_.opens.load(), opens);
}

TEST_F(ListenerTest, SensorPluggedDuringTheRunIsOpenedOnce) {
    add("/dev/hidraw5", 1005, false);
    auto l = listener();
    Event release;
    l->Start(holding(release));
    twoMorePasses();
    EXPECT_EQ(calls_.total(), 0);
    ASSERT_FALSE(vbus_.plug("/dev/hidraw5"));
    ASSERT_TRUE(eventually([&] { return calls_.started("/dev/hidraw5") == 1; }));
    EXPECT_EQ(l->OpenPaths(), std::vector<std::string>{"/dev/hidraw5"});
    // The callback holds its link through these four passes: a path that is already open must be
    // skipped, and the count of opens below shows that it was not even tried.
    twoMorePasses();
    twoMorePasses();
    EXPECT_EQ(calls_.started("/dev/hidraw5"), 1);
    EXPECT_EQ(api_.opens.load(), 1);
    release.fire();
}

TEST_F(ListenerTest, ReturnedCallbackIsFollowedByANewOneWhileAttached) {
    add("/dev/hidraw1", 1001);
    auto l = listener();
    std::mutex m;
    std::vector<std::string> removed;
    // Called once for each link that leaves the listener, with the link still there. The mutex is
    // needed because this does not run on the test's thread.
    l->SetOnRemove([&](const std::shared_ptr<OrvabusUsb>& link, const std::string& path) {
        EXPECT_TRUE(link);
        std::lock_guard lk(m);
        removed.push_back(path);
    });
    std::atomic<int> n{0};
    l->Start([&](std::shared_ptr<OrvabusUsb> link) {
        ++n;
        // Closing frees the device while it stays attached, so a later pass opens it again and n
        // keeps growing until Stop().
        link->Close();
    });
    ASSERT_TRUE(eventually([&] { return n.load() >= 3; }));
    l->Stop();
    l->Wait();
    std::lock_guard lk(m);
    // Compared only after Wait(): n may have passed 3 before Stop() took effect, and the last
    // removal belongs to the last callback.
    EXPECT_EQ(removed.size(), static_cast<size_t>(n.load()));
    for (const auto& p : removed) EXPECT_EQ(p, "/dev/hidraw1");
    EXPECT_TRUE(l->OpenPaths().empty());
}

TEST_F(ListenerTest, UnpluggedSensorIsServedAnewWhenItComesBack) {
    add("/dev/hidraw1", 1001);
    auto l = listener();
    // Not fired at all, so losing the device is the one thing that ends these callbacks.
    Event never;
    l->Start(holding(never));
    ASSERT_TRUE(eventually([&] { return calls_.running() == 1; }));
    ASSERT_FALSE(vbus_.unplug("/dev/hidraw1"));
    // The link notices the loss, the callback returns and the device leaves the map.
    ASSERT_TRUE(eventually([&] { return calls_.running() == 0 && l->OpenPaths().empty(); }));
    twoMorePasses();
    EXPECT_EQ(calls_.started("/dev/hidraw1"), 1);
    ASSERT_FALSE(vbus_.plug("/dev/hidraw1"));
    ASSERT_TRUE(eventually([&] { return calls_.started("/dev/hidraw1") == 2 && calls_.running() == 1; }));
    // Without this the listener's destructor would wait forever for the second callback.
    ASSERT_FALSE(vbus_.unplug("/dev/hidraw1"));  // lets the callback end
}

TEST_F(ListenerTest, OpenFailureIsRetriedOnTheNextPass) {
    add("/dev/hidraw1", 1001);
    api_.failOpens = 2;
    auto l = listener();
    Event release;
    l->Start(holding(release));
    ASSERT_TRUE(eventually([&] { return calls_.started("/dev/hidraw1") == 1; }));
    // Two refused opens and the one that succeeded.
    EXPECT_EQ(api_.opens.load(), 3);
    release.fire();
}

// A failure that lasts is told once; one that the next pass mends (a node
// udev has not given its group yet) is not told at all.
TEST_F(ListenerTest, LastingOpenFailureIsToldOnce) {
    // One failure is mended by the second pass and stays untold; four in a row are told once, not
    // four times. The number also makes the path and the serial, hidraw1 with 1001 and hidraw4
    // with 1004.
    for (const auto& [failures, told] : std::vector<std::pair<int, size_t>>{{1, 0}, {4, 1}}) {
        const std::string path = "/dev/hidraw" + std::to_string(failures);
        add(path, static_cast<uint32_t>(1000 + failures));
        api_.failOpens = failures;
        std::mutex m;
        std::vector<std::string> tellings;
        auto l = listener();
        l->SetOnOpenError([&](const std::string& p, const Error& e) {
            std::lock_guard lk(m);
            tellings.push_back(p + ": " + e.message());
        });
        Event release;
        l->Start(holding(release));
        ASSERT_TRUE(eventually([&] { return calls_.started(path) == 1; })) << failures;
        {
            std::lock_guard lk(m);
            EXPECT_EQ(tellings.size(), told) << failures;
            for (const auto& t : tellings) EXPECT_EQ(t, path + ": hidapi: device busy");
        }
        release.fire();
        l.reset();
        // Otherwise the next row's listener would find this sensor as well, and its opens would
        // use up failures meant for the new one.
        ASSERT_FALSE(vbus_.unplug(path));
    }
}

// A link whose I/O watch cannot be started (the machine at its limit on
// threads) is given up as a failed open is, and tried again on the next pass.
TEST_F(ListenerTest, LinkWhoseWorkerCannotStartIsRetriedOnTheNextPass) {
    add("/dev/hidraw1", 1001);
    api_.refuseWorkers = 2;
    // The simulator's count is not reset between tests, so only the difference is compared.
    const auto refused = sim::refusedThreadStarts();
    auto l = listener();
    Event release;
    // Start() gets its own thread: the first refusal is armed later, when the listener opens the
    // sensor.
    ASSERT_FALSE(l->Start(holding(release)));
    ASSERT_TRUE(eventually([&] { return calls_.started("/dev/hidraw1") == 1; }));
    EXPECT_EQ(api_.opens.load(), 3);
    EXPECT_EQ(sim::refusedThreadStarts() - refused, 2u);
    release.fire();
}

TEST_F(ListenerTest, ListenerWhoseTaskCannotStartSaysSoAndOpensNothing) {
    add("/dev/hidraw1", 1001);
    auto l = listener();
    Event release;
    // Armed right before Start(), so the refused thread is the listener's own and not that of a
    // link.
    sim::refuseNextThreadStarts(1);
    Error e = l->Start(holding(release));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "cannot start the device listener: Resource temporarily unavailable");
    std::this_thread::sleep_for(kPeriod * 3);
    EXPECT_EQ(api_.passes.load(), 0);
    // Both have to return on a listener whose task never ran.
    l->Stop();
    l->Wait();
    EXPECT_EQ(calls_.total(), 0);
}

TEST_F(ListenerTest, NothingIsOpenedAfterStopReturned) {
    add("/dev/hidraw1", 1001);
    add("/dev/hidraw2", 1002, false);
    auto l = listener();
    Event release;
    l->Start(holding(release));
    ASSERT_TRUE(eventually([&] { return calls_.running() == 1; }));
    l->Stop();
    // Read after Stop() has returned; a single pass more in the next five periods (100 ms) would
    // show that the task still runs.
    const int passes = api_.passes.load();
    ASSERT_FALSE(vbus_.plug("/dev/hidraw2"));
    std::this_thread::sleep_for(kPeriod * 5);
    EXPECT_EQ(api_.passes.load(), passes);  // the polling task has ended
    EXPECT_EQ(calls_.started("/dev/hidraw2"), 0);
    // Stopping leaves running callbacks alone; a second Stop does nothing.
    EXPECT_EQ(calls_.running(), 1);
    l->Stop();
    release.fire();
    l->Wait();
    EXPECT_EQ(calls_.running(), 0);
}

TEST_F(ListenerTest, StopReturnsWithoutWaitingForThePause) {
    // With the real half-second pause Stop still returns at once: the pause
    // ends on the stop request.
    auto l = std::make_unique<Listener>(api_, kOrvaVendorId, kOrvaProductId, std::chrono::milliseconds(60'000));
    l->Start([](std::shared_ptr<OrvabusUsb>) {});
    // The first pass comes without a pause before it; the next would be a minute away, so Stop()
    // meets the listener in its pause or just before it.
    ASSERT_TRUE(eventually([&] { return api_.passes.load() == 1; }));
    auto t0 = Clock::now();
    l->Stop();
    EXPECT_LT(Clock::now() - t0, 30s);  // far below the minute of the pause
}

TEST_F(ListenerTest, TwoSensorsRunSideBySide) {
    add("/dev/hidraw1", 1001);
    add("/dev/hidraw2", 1002);
    auto l = listener();
    // Each callback waits until both have started: with one thread for both
    // neither would ever see the other.
    std::atomic<int> entered{0};
    std::atomic<int> sawBoth{0};
    l->Start([&](std::shared_ptr<OrvabusUsb> link) {
        ++entered;
        // The wait is bounded, so a callback left alone gives up and the test fails instead of
        // hanging.
        if (eventually([&] { return entered.load() >= 2; })) ++sawBoth;
        link->Close();
    });
    ASSERT_TRUE(eventually([&] { return sawBoth.load() >= 2; }));
    l->Stop();
}

TEST_F(ListenerTest, DestructionJoinsCallbacksStillRunningAfterStop) {
    add("/dev/hidraw1", 1001);
    add("/dev/hidraw2", 1002);
    Event release;
    std::atomic<int> ended{0};
    {
        auto l = listener();
        l->Start([&](std::shared_ptr<OrvabusUsb> link) {
            release.wait();
            link->Close();
            ++ended;
        });
        ASSERT_TRUE(eventually([&] { return l->OpenPaths().size() == 2; }));
        l->Stop();
        // Fires from another thread because reset() blocks this one; the delay lets reset() begin
        // while both callbacks still wait.
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            release.fire();
        });
        l.reset();  // returns only when both callbacks have
        // Exactly 2: both sensors are attached and free again after Close(), but since Stop() no
        // new callback may follow.
        EXPECT_EQ(ended.load(), 2);
        releaser.join();
    }
}

TEST(DeviceInfoText, FieldsInOrder) {
    DeviceInfo d{"/dev/hidraw3", 0x0483, 0xa364, 0x0100, "100234", "Tarnik", "Qz7", 0xff00, 1, 0, 1};
    // Numbers come out in decimal: 0x0483 is 1155, 0xa364 is 41828, 0x0100 is 256 and 0xff00 is
    // 65280. The order is that of the struct's fields, which the initializer above relies on too.
    EXPECT_EQ(deviceInfoText(d), "{/dev/hidraw3 1155 41828 256 100234 Tarnik Qz7 65280 1 0 1}");
}

}  // namespace
}  // namespace orva::link
