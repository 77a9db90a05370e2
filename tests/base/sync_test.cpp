// Events, queues, wait sets, contexts and the one-shot timer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "support/eventually.h"

using namespace orva;
using namespace std::chrono_literals;

// Each of the four threads may reach wait before or after fire, and must return in both cases.
// fire tells its caller whether it was the first: true once, then false.
TEST(Event, FiresOnceAndWakesAllWaiters) {
    Event ev;
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ev.wait(); ++woke; });
    EXPECT_TRUE(ev.fire());
    EXPECT_FALSE(ev.fire());
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke, 4);
    EXPECT_TRUE(ev.waitFor(0ms));
}

// The result is the place in the list of the event that fired, or -1 when the deadline passes
// first; with b second in the list it is 1.
TEST(Event, WaitAnyTakesTheFiredOneOrTimesOut) {
    Event a, b;
    EXPECT_EQ(waitAny({&a, &b}, Clock::now() + 20ms), -1);
    std::thread t([&] { std::this_thread::sleep_for(10ms); b.fire(); });
    EXPECT_EQ(waitAny({&a, &b}), 1);
    t.join();
}

TEST(Queue, BoundedQueueBlocksWhenFullUntilAbort) {
    Queue<int> q(2);
    EXPECT_EQ(q.push(1), QueueStatus::Ok);
    EXPECT_EQ(q.push(2), QueueStatus::Ok);
    Event stop;
    std::thread t([&] { std::this_thread::sleep_for(10ms); stop.fire(); });
    // The queue holds two values, so this push waits until stop fires. An aborted push leaves
    // nothing behind: the next pops give 1 and 2, and then the timed pop finds the queue empty.
    EXPECT_EQ(q.push(3, {&stop}), QueueStatus::Aborted);
    t.join();
    EXPECT_EQ(q.pop(), 1);
    EXPECT_EQ(q.pop(), 2);
    std::optional<int> v;
    EXPECT_EQ(q.pop(v, {}, Clock::now() + 5ms), QueueStatus::Timeout);
    q.close();
    EXPECT_EQ(q.pop(v), QueueStatus::Closed);
    EXPECT_EQ(q.push(4), QueueStatus::Closed);
}

// Closing keeps the values already stored; pop gives nullopt after the last one is taken.
TEST(Queue, ClosedQueueDrainsFirst) {
    Queue<int> q(3);
    q.push(7);
    q.close();
    EXPECT_EQ(q.pop(), 7);
    EXPECT_EQ(q.pop(), std::nullopt);
}

// With capacity zero a push hands its value straight to a pop and returns once it is taken. The
// pause gives the producer time to block, so pushed must still be false after it.
TEST(Queue, RendezvousPushReturnsWhenTaken) {
    Queue<int> q(0);
    std::atomic<bool> pushed{false};
    std::thread prod([&] { EXPECT_EQ(q.push(5), QueueStatus::Ok); pushed = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pushed);
    EXPECT_EQ(q.pop(), 5);
    prod.join();
    EXPECT_TRUE(pushed);
    // An offer that nobody takes is withdrawn on close.
    std::thread prod2([&] { EXPECT_EQ(q.push(6), QueueStatus::Closed); });
    std::this_thread::sleep_for(10ms);
    q.close();
    prod2.join();
}

TEST(Queue, RendezvousManyProducersLoseNothing) {
    Queue<int> q(0);
    std::vector<std::thread> ps;
    for (int p = 0; p < 3; ++p)
        ps.emplace_back([&, p] { for (int i = 0; i < 200; ++i) q.push(p * 1000 + i); });
    long sum = 0;
    for (int i = 0; i < 600; ++i) sum += *q.pop();
    for (auto& t : ps) t.join();
    // The values are p * 1000 + i, so the sum is 3 * 19900 + 200 * 3000 = 659700. A value taken
    // twice in place of another would change it.
    EXPECT_EQ(sum, 3 * (199 * 200 / 2) + 200 * (0 + 1000 + 2000));
}

TEST(WaitSet, WakesOnAnyOfItsSignalsAndKeepsAWakeUpThatCameBeforeTheWait) {
    Event ev;
    Queue<int> q(1);
    WaitSet w({&ev.signal(), &q.signal()});
    EXPECT_FALSE(w.waitUntil(Clock::now() + 10ms));
    // A change between looking at the state and waiting is not lost.
    q.tryPush(1);
    // The deadline has already come, so the result true can come from the earlier tryPush alone.
    EXPECT_TRUE(w.waitUntil(Clock::now()));
    std::thread t([&] { std::this_thread::sleep_for(10ms); ev.fire(); });
    EXPECT_TRUE(w.waitUntil(std::nullopt));
    t.join();
}

TEST(WaitSet, LeavesEverySignalItWatchedWhenItGoes) {
    Event a, b;
    Queue<int> q(1);
    {
        WaitSet w({&a.signal(), &b.signal(), &q.signal()});
        // Each set registers for itself, so a has two watchers while both sets live.
        WaitSet again({&a.signal()});
        EXPECT_EQ(a.signal().watchers(), 2u);
        EXPECT_EQ(b.signal().watchers(), 1u);
        EXPECT_EQ(q.signal().watchers(), 1u);
    }
    EXPECT_EQ(a.signal().watchers(), 0u);
    EXPECT_EQ(b.signal().watchers(), 0u);
    EXPECT_EQ(q.signal().watchers(), 0u);
    // Waits that end by an event, by an abort or by time leave nothing behind.
    EXPECT_EQ(waitAny({&a, &b}, Clock::now() + 1ms), -1);
    std::optional<int> v;
    EXPECT_EQ(q.pop(v, {&a}, Clock::now() + 1ms), QueueStatus::Timeout);
    a.fire();
    EXPECT_EQ(waitAny({&b, &a}), 1);
    EXPECT_EQ(q.pop(v, {&a}), QueueStatus::Aborted);
    EXPECT_EQ(a.signal().watchers(), 0u);
    EXPECT_EQ(b.signal().watchers(), 0u);
    EXPECT_EQ(q.signal().watchers(), 0u);
}

TEST(WaitSet, ThreadsComingAndGoingWhileTheSignalsNotify) {
    Event stop;
    Queue<int> q(4);
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (;;) {
                // The set has to be made before the queue and stop are looked at. A push between
                // the look and the wait then still ends waitUntil; made afterwards, the set could
                // miss it and sleep on.
                WaitSet w({&stop.signal(), &q.signal()});
                if (q.tryPop()) ++taken;
                if (stop.fired()) return;
                w.waitUntil(std::nullopt);
            }
        });
    for (int i = 0; i < 200; ++i) EXPECT_EQ(q.push(i), QueueStatus::Ok);
    // stop has to wait until the 200 values are taken, as a thread leaves on stop without emptying
    // the queue.
    EXPECT_TRUE(test::eventually([&] { return taken == 200; }));
    stop.fire();
    for (auto& t : ts) t.join();
    EXPECT_EQ(stop.signal().watchers(), 0u);
    EXPECT_EQ(q.signal().watchers(), 0u);
}

TEST(Context, CancelPropagatesToChildrenAndIsIdempotent) {
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withCancel(parent);
    EXPECT_FALSE(child.err());
    cancelParent();
    cancelParent();
    EXPECT_TRUE(child.cancelled());
    EXPECT_TRUE(is(child.err(), ErrCanceled()));
    // The ten-second sleep ends early with the error the child took over from its parent.
    EXPECT_TRUE(is(sleepCtx(child, 10s), ErrCanceled()));
    (void)cancelChild;
}

TEST(AfterFunc, RunsOnceOrNotAtAllWhenStopped) {
    std::atomic<int> n{0};
    {
        AfterFunc f(5ms, [&] { ++n; });
        EXPECT_TRUE(test::eventually([&] { return n > 0; }));
        std::this_thread::sleep_for(20ms);  // no second run
    }
    EXPECT_EQ(n, 1);
    {
        AfterFunc f(1s, [&] { ++n; });
        // stop returns true when the function has not run yet, and n then stays at 1.
        EXPECT_TRUE(f.stop());
    }
    EXPECT_EQ(n, 1);
}

TEST(Deadline, LongDurationsHoldAtTheClocksEnds) {
    const auto now = Clock::now();
    // A plain now + max would overflow the signed tick count and could land in the past;
    // addSaturated stops at the ends of the clock in both directions.
    EXPECT_EQ(addSaturated(now, Duration::max()), Clock::time_point::max());
    EXPECT_EQ(addSaturated(Clock::time_point(-5ns), Duration::min()), Clock::time_point::min());
    EXPECT_EQ(addSaturated(Clock::time_point::max(), 1ns), Clock::time_point::max());
    EXPECT_EQ(addSaturated(now, 5ms), now + 5ms);
    EXPECT_EQ(addSaturated(now, -5ms), now - 5ms);
    EXPECT_GE(deadlineAfter(Duration::max() - 1ns), now);
}

TEST(Deadline, WaitsForTheLongestDurationDoNotEndAtOnce) {
    Event ev;
    std::thread t([&] { std::this_thread::sleep_for(50ms); ev.fire(); });
    EXPECT_TRUE(ev.waitFor(Duration::max()));  // ends by the event, not by time
    t.join();

    Event fired;
    {
        // fired is declared outside the block because the callback refers to it, so it must
        // outlive the timer.
        AfterFunc timer(Duration::max(), [&] { fired.fire(); });
        EXPECT_FALSE(fired.waitFor(100ms));
    }
    EXPECT_FALSE(fired.fired());
}
