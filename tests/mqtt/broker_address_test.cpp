// The broker's address as users write it, and the ones refused with a reason.
#include <gtest/gtest.h>

#include "mqtt/broker_address.h"

namespace orva::mqtt {
namespace {

struct Good {
    const char* url;
    bool tls;
    const char* user;
    const char* host;
    uint16_t port;
    const char* prefix;
};

TEST(BrokerAddress, ReadsEveryPart) {
    const Good cases[] = {
        {"mqtt://broker", false, "", "broker", 1883, "orva"},
        {"mqtts://broker", true, "", "broker", 8883, "orva"},
        {"mqtt://plant@10.0.0.5:1884/hall2/rack7", false, "plant", "10.0.0.5", 1884, "hall2/rack7"},
        {"mqtts://ops@broker.example:9883", true, "ops", "broker.example", 9883, "orva"},
        {"mqtt://[::1]:1999/x", false, "", "::1", 1999, "x"},
        {"mqtt://[fe80::1]", false, "", "fe80::1", 1883, "orva"},
    };
    for (const auto& c : cases) {
        auto a = parseBrokerAddress(c.url);
        ASSERT_TRUE(a) << c.url << ": " << a.error().message();
        EXPECT_EQ(a->tls, c.tls) << c.url;
        EXPECT_EQ(a->user, c.user) << c.url;
        EXPECT_EQ(a->host, c.host) << c.url;
        EXPECT_EQ(a->port, c.port) << c.url;
        EXPECT_EQ(a->prefix, c.prefix) << c.url;
    }
}

TEST(BrokerAddress, RefusesWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://broker", "it must start with mqtt:// or mqtts://"},
        {"broker:1883", "it must start with mqtt:// or mqtts://"},
        {"mqtt://user:secret@broker", "a password does not belong in the address"},
        {"mqtt://@broker", "the user name before @ is empty"},
        {"mqtt://", "the host is missing"},
        {"mqtt://:1883", "the host is missing"},
        {"mqtt://broker:0", "the port must be a number from 1 to 65535"},
        {"mqtt://broker:65536", "the port must be a number from 1 to 65535"},
        {"mqtt://broker:x", "the port must be a number from 1 to 65535"},
        {"mqtt://broker/", "the topic prefix is empty"},
        {"mqtt://broker/a/+/b", "holds a wildcard"},
        {"mqtt://broker/#", "holds a wildcard"},
        {"mqtt://broker/$SYS", "starts with $"},
        {"mqtt://broker/a//b", "has an empty level"},
        {"mqtt://broker/a/", "has an empty level"},
        {"mqtt://[::1", "lacks its closing ]"},
    };
    for (const auto& [url, why] : cases) {
        auto a = parseBrokerAddress(url);
        ASSERT_FALSE(a) << url;
        EXPECT_NE(a.error().message().find(why), std::string::npos) << url << ": " << a.error().message();
    }
    // The refusal never repeats a password given in the address.
    auto a = parseBrokerAddress("mqtt://user:s3cr3t@broker");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message().find("s3cr3t"), std::string::npos) << a.error().message();
}

}  // namespace
}  // namespace orva::mqtt
