// The configuration password hash: BLAKE2s bound to the sensor's serial number.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/password_hash.h"

namespace orva::device {
namespace {

std::string hex(const std::vector<uint8_t>& b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{:02x}", x);
    return s;
}

TEST(PasswordHash, KnownValuesAndSalting) {
    EXPECT_EQ(hex(CreatePasswordHash("", 123456789).value()), "011d7941eebf35d059c7");
    EXPECT_EQ(hex(CreatePasswordHash("secret", 123456789).value()), "7b8b46e3495cf5ca8cbb");
    // Another sensor, another hash for the same password.
    EXPECT_NE(CreatePasswordHash("secret", 123456790).value(), CreatePasswordHash("secret", 123456789).value());
    EXPECT_EQ(CreatePasswordHash("secret", 1).value().size(), 10u);
}

}  // namespace
}  // namespace orva::device
