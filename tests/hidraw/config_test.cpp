// config read-user and write-user on hidapi's hidraw back-end: a user record
// locked with a password goes out to a file and back into the sensor whole,
// through the 64-byte reports of the real HID side.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "hidraw/testbed.h"

namespace orva::test {
namespace {

using nlohmann::ordered_json;

TEST(HidrawConfig, UserRecordRoundTripWithItsLockPassword) {
    HidrawTestbed tb(R"({"sensors": [{"preset": "climate", "serial": 4501, "path": "/dev/hidraw0", "port": "1-2",
                                      "user_lock_password": "secret", "config_store_ms": 50}]})");
    const std::string file = (tb.root() / "user.json").string();
    auto read = tb.run({"config", "read-user", "--output", file});
    ASSERT_TRUE(read.exited(0)) << read.err;
    EXPECT_EQ(read.out + read.err, "");
    auto doc = ordered_json::parse(slurp(file), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << slurp(file);
    EXPECT_EQ(doc["sensor"]["serial_number"], 4501);

    doc["config"]["user"] = "ann";
    std::ofstream(file) << doc.dump();
    // Locked: refused without the password, written with it (and locked again).
    auto refused = tb.run({"config", "write-user", "-i", file});
    EXPECT_TRUE(refused.exited(2)) << refused.err;
    EXPECT_EQ(refused.err, "error writing user config: wrong password\n");
    auto write = tb.run({"config", "write-user", "--password", "secret", "-i", file});
    ASSERT_TRUE(write.exited(0)) << write.err;
    EXPECT_EQ(write.out + write.err, "");

    auto back = tb.run({"config", "read-user", "--pw", "secret"});
    ASSERT_TRUE(back.exited(0)) << back.err;
    EXPECT_EQ(ordered_json::parse(back.out)["config"], doc["config"]) << back.out;
    EXPECT_TRUE(tb.run({"config", "write-user", "-i", file}).exited(2)) << "still locked";
}

}  // namespace
}  // namespace orva::test
