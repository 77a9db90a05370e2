// The queue of messages for the broker: order, the bound on readings and the
// count of those given up, and pushes from many sensor threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "mqtt/outbox.h"

namespace orva::mqtt {
namespace {

Message reading(int n) { return {.topic = "orva/1/reading", .payload = std::to_string(n), .retain = false, .reading = true}; }
Message status(const char* s) { return {.topic = "orva/1/status", .payload = s, .retain = true, .reading = false}; }

std::vector<std::string> drain(Outbox& o) {
    std::vector<std::string> out;
    while (auto m = o.pop()) out.push_back(m->payload);
    return out;
}

TEST(Outbox, KeepsOrderAndGivesUpTheOldestReadingsOnly) {
    Outbox o(3);
    o.push(status("online"));
    for (int i = 1; i <= 5; ++i) o.push(reading(i));
    o.push(status("offline"));
    EXPECT_EQ(o.dropped(), 2u);
    // The statuses stay, in their places; readings 1 and 2 went.
    EXPECT_EQ(drain(o), (std::vector<std::string>{"online", "3", "4", "5", "offline"}));
}

TEST(Outbox, AMessagePutBackIsTheNextOneOut) {
    int wakes = 0;
    Outbox o(10, [&] { ++wakes; });
    o.push(reading(1));
    o.push(reading(2));
    EXPECT_EQ(wakes, 2);
    auto m = o.pop();
    ASSERT_TRUE(m);
    o.unpop(std::move(*m));
    EXPECT_EQ(drain(o), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(o.empty());
}

TEST(Outbox, ManyThreadsPushWhileOneTakes) {
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> wakes{0};
    Outbox o(1000, [&] { wakes.fetch_add(1, std::memory_order_relaxed); });
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t)
        pushers.emplace_back([&o, t] {
            for (int i = 0; i < kEach; ++i)
                o.push({.topic = std::to_string(t), .payload = std::to_string(i), .retain = false, .reading = true});
        });
    std::map<std::string, int> last;  // per thread, what came out must rise
    size_t taken = 0;
    bool inOrder = true;
    auto take = [&] {
        while (auto m = o.pop()) {
            int n = std::stoi(m->payload);
            auto it = last.find(m->topic);
            if (it != last.end() && n <= it->second) inOrder = false;
            last[m->topic] = n;
            ++taken;
        }
    };
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done) take();
        take();
    });
    for (auto& p : pushers) p.join();
    done = true;
    taker.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(taken + o.dropped(), size_t{kThreads * kEach});
    EXPECT_EQ(wakes.load(), kThreads * kEach);
}

}  // namespace
}  // namespace orva::mqtt
