// The publisher against Debian's broker, read back by an independent
// subscriber: order, statuses, the queue while the broker is away, its bound,
// and the end when the broker refuses the credentials.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "mqtt/publisher.h"
#include "support/eventually.h"
#include "support/mqtt_broker.h"

namespace orva::mqtt {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::Subscriber;

class PublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::mosquittoProgram().empty()) GTEST_SKIP() << "mosquitto is not installed (scripts/install-deps.sh)";
    }

    PublisherOptions options(const Broker& b) {
        PublisherOptions o;
        o.broker.host = "127.0.0.1";
        o.broker.port = static_cast<uint16_t>(b.port());
        o.broker.prefix = "t";
        o.host = "h";
        o.retryFirst = 50ms;
        o.retryMost = 200ms;
        return o;
    }

    std::unique_ptr<Publisher> start(PublisherOptions o) {
        auto p = Publisher::start(std::move(o), [this](std::string l) {
            std::lock_guard lk(mu_);
            warnings_ += l;
        });
        EXPECT_TRUE(p) << (p ? "" : p.error().message());
        return p ? std::move(*p) : nullptr;
    }

    std::string warnings() {
        std::lock_guard lk(mu_);
        return warnings_;
    }

    static std::vector<std::string> numbers(int from, int to) {
        std::vector<std::string> v;
        for (int i = from; i < to; ++i) v.push_back(std::to_string(i));
        return v;
    }

    // A broker that keeps the subscriber's session while it is down.
    static void subscribeThenStop(Broker& b, Subscriber& s) {
        ASSERT_TRUE(test::eventually([&] { return s.subscribed(); }));
        ASSERT_TRUE(b.save());
        b.kill();
    }

    std::mutex mu_;
    std::string warnings_;
};

TEST_F(PublisherTest, SendsReadingsInOrderBetweenTheStatuses) {
    Broker b;
    ASSERT_TRUE(b.start()) << b.log();
    Subscriber s(b.port(), "t/#");
    ASSERT_TRUE(test::eventually([&] { return s.subscribed(); }));
    auto p = start(options(b));
    ASSERT_TRUE(p);
    p->sensorOnline({.serial = 7, .name = "Climate", .firmware = "1.2", .channels = {}});
    for (const auto& n : numbers(0, 300)) p->reading(7, n);
    p->sensorOffline(7);
    EXPECT_FALSE(p->close());
    ASSERT_TRUE(test::eventually([&] { return s.on("t/hosts/h/status").size() == 2; })) << b.log();
    EXPECT_EQ(s.on("t/7/reading"), numbers(0, 300));
    EXPECT_EQ(s.on("t/7/status"), (std::vector<std::string>{"online", "offline"}));
    EXPECT_EQ(s.on("t/hosts/h/status"), (std::vector<std::string>{"online", "offline"}));
}

TEST_F(PublisherTest, KeepsReadingsUntilTheBrokerComesAndSendsThemInOrder) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "t/#");
    subscribeThenStop(b, s);
    auto p = start(options(b));
    ASSERT_TRUE(p);
    for (const auto& n : numbers(0, 100)) p->reading(7, n);
    ASSERT_TRUE(test::eventually([&] { return warnings().find("cannot reach the broker") != std::string::npos; }));
    ASSERT_TRUE(b.start());
    for (const auto& n : numbers(100, 200)) p->reading(7, n);
    ASSERT_TRUE(test::eventually([&] { return s.on("t/7/reading").size() >= 200; })) << b.log();
    EXPECT_FALSE(p->close());
    EXPECT_EQ(s.on("t/7/reading"), numbers(0, 200));
}

TEST_F(PublisherTest, AFullQueueGivesUpTheOldestAndSaysHowMany) {
    Broker b;
    ASSERT_TRUE(b.start());
    Subscriber s(b.port(), "t/#");
    subscribeThenStop(b, s);
    auto o = options(b);
    o.queueBound = 10;
    auto p = start(o);
    ASSERT_TRUE(p);
    for (const auto& n : numbers(0, 50)) p->reading(7, n);
    EXPECT_EQ(p->dropped(), 40u);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(test::eventually([&] { return s.on("t/7/reading").size() >= 10 && !s.on("t/hosts/h/dropped").empty(); }))
        << b.log();
    EXPECT_FALSE(p->close());
    EXPECT_EQ(s.on("t/7/reading"), numbers(40, 50));
    EXPECT_EQ(s.on("t/hosts/h/dropped"), std::vector<std::string>{"40"});
    EXPECT_NE(warnings().find("40 of the oldest readings were given up"), std::string::npos) << warnings();
}

TEST_F(PublisherTest, RefusedCredentialsEndItWithTheBrokersReason) {
    Broker probe;  // only for its folder
    std::string pwFile = (probe.dir() / "passwords").string();
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + pwFile + " plant right >/dev/null 2>&1").c_str()), 0);
    Broker b("password_file " + pwFile);
    ASSERT_TRUE(b.start()) << b.log();
    auto o = options(b);
    o.broker.user = "plant";
    o.password = "wrong";
    auto p = start(o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->failed().waitFor(20s));
    Error e = p->close();
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("refused the connection"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("wrong"), std::string::npos) << "the password shows: " << e.message();
}

}  // namespace
}  // namespace orva::mqtt
