// The values command's sensor list entries: identifier kinds, settings and the skip messages.
#include <gtest/gtest.h>

#include "cli/values.h"

namespace orva::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(SensorEntry, IdentifiersAndSettings) {
    struct Row {
        std::string entry;
        std::string id;
        bool serial;
        nanoseconds every;
        bool fast;
    };
    for (const Row& r : std::vector<Row>{
             {"720052", "720052", true, 1s, false},
             {"720052+10s", "720052", true, 10s, false},
             {"720052+500ms", "720052", true, 500ms, false},
             {"720052+1m30s", "720052", true, 90s, false},
             {"720052+5", "720052", true, 5s, false},
             {"720052+0", "720052", true, 0s, false},
             {"720052+F", "720052", true, 1s, true},
             {"720052+f", "720052", true, 1s, true},
             {"720052+2s+whatever", "720052", true, 2s, false},
             {"720052+F+-1s", "720052", true, 1s, true},
             {"0", "0", true, 1s, false},
             {"4294967295", "4294967295", true, 1s, false},
             {"4294967296", "4294967296", false, 1s, false},  // beyond 32 bits: a path
             {"-5", "-5", false, 1s, false},
             {"0x10", "0x10", false, 1s, false},
             {"/dev/hidraw3+2", "/dev/hidraw3", false, 2s, false},
             {"1-2.4:1.0", "1-2.4:1.0", false, 1s, false},
         }) {
        SCOPED_TRACE(r.entry);
        SensorEntry e = parseSensorEntry(r.entry);
        EXPECT_EQ(e.id, r.id);
        EXPECT_EQ(e.isSerial, r.serial);
        ASSERT_TRUE(e.conf) << e.message;
        EXPECT_EQ(e.conf->Every, r.every);
        EXPECT_EQ(e.conf->Fast, r.fast);
        EXPECT_EQ(e.message, "");
    }
}

TEST(SensorEntry, RejectedSettingsSayWhy) {
    struct Row {
        std::string entry;
        std::string message;
    };
    for (const Row& r : std::vector<Row>{
             {"720052+x", "720052+x: parsing \"x\": invalid syntax, skipping sensor\n"},
             {"720052+", "720052+: parsing \"\": invalid syntax, skipping sensor\n"},
             {"720052+1.5", "720052+1.5: parsing \"1.5\": invalid syntax, skipping sensor\n"},
             {"720052+ff", "720052+ff: parsing \"ff\": invalid syntax, skipping sensor\n"},
             {"720052+3000000000", "720052+3000000000: parsing \"3000000000\": value out of range, skipping sensor\n"},
             // A duration too long to hold is no number either: its syntax is judged first.
             {"100234+9223372037s", "100234+9223372037s: parsing \"9223372037s\": invalid syntax, skipping sensor\n"},
             {"100234+30000000000x", "100234+30000000000x: parsing \"30000000000x\": invalid syntax, skipping sensor\n"},
             {"720052+-1s", "720052+-1s: negative value for 'interval', skipping sensor\n"},
             {"720052+-1", "720052+-1: negative value for 'interval', skipping sensor\n"},
             {"/dev/hidraw3+-2m+F", "/dev/hidraw3+-2m+F: negative value for 'interval', skipping sensor\n"},
         }) {
        SCOPED_TRACE(r.entry);
        SensorEntry e = parseSensorEntry(r.entry);
        EXPECT_FALSE(e.conf);
        EXPECT_EQ(e.message, r.message);
    }
}

}  // namespace
}  // namespace orva::cli
