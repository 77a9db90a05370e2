// Error identity through wraps, and the levelled logger.
#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "base/logger.h"

using namespace orva;

TEST(Error, IdentitySurvivesAnyNumberOfWraps) {
    const Error target = Error::make("command error");
    // The text grows to the left: "rx: command error" first, then "discover: " before it. is()
    // finds the target under both layers, while == does not look beneath the outermost one.
    Error e = wrap(wrapf(target, "rx: {}", target.message()), "discover");
    EXPECT_EQ(e.message(), "discover: rx: command error");
    EXPECT_TRUE(is(e, target));
    EXPECT_FALSE(is(e, Error::make("command error")));  // same text, other identity
    EXPECT_FALSE(e == target);
    EXPECT_TRUE(is(Error{}, Error{}));
    EXPECT_FALSE(is(Error{}, target));
}

TEST(Error, JoinKeepsEveryCause) {
    Error a = Error::make("a"), b = Error::make("b");
    // The empty error between the two adds neither a line nor a cause; a single cause comes back
    // equal to itself, and no cause at all gives an empty error.
    Error j = join({a, {}, b});
    EXPECT_EQ(j.message(), "a\nb");
    EXPECT_TRUE(is(j, a));
    EXPECT_TRUE(is(j, b));
    EXPECT_TRUE(join({a}) == a);
    EXPECT_FALSE(join({}));
}

TEST(Result, HoldsValueOrError) {
    Result<int> r = 5;
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
    Result<int> f = Error::make("x");
    EXPECT_FALSE(f);
    EXPECT_EQ(f.error().message(), "x");
}

TEST(Logger, LevelsPrefixesAndOneWritePerLine) {
    struct Row {
        int level;
        std::string expect;
    };
    for (const Row& row : std::vector<Row>{
             {0, ""},
             {1, "WARN: w 1\nERROR: e\n"},
             {2, "INFO: i\nWARN: w 1\nERROR: e\n"},
             {3, "DEBUG: d\nINFO: i\nWARN: w 1\nERROR: e\nDEBUG: a 2 b\n"},
         }) {
        std::vector<std::string> writes;
        // Each call to the writer is kept as its own string, so a line sent in two pieces would
        // show up below as one without its newline.
        log::Logger lg(row.level, [&](std::string_view s) { writes.emplace_back(s); });
        lg.Debugf("d");
        lg.Infof("i");
        lg.Warnf("w {}", 1);
        lg.Errorf("e");
        lg.DebugLn("a", 2, "b");
        std::string all;
        for (auto& w : writes) {
            EXPECT_EQ(w.back(), '\n');
            EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1);
            all += w;
        }
        EXPECT_EQ(all, row.expect) << "level " << row.level;
    }
}

TEST(Logger, TextsOfSensorsReachTheWriterWithoutControlCharacters) {
    std::string all;
    log::Logger lg(3, [&](std::string_view s) { all += s; });
    lg.Infof("device {}: {}", "Qz7\x1b]0;title\x07", "two\nlines");
    // ESC and BEL arrive as the visible text \x1b and \x07, while the newline inside an argument
    // passes unchanged.
    EXPECT_EQ(all, "INFO: device Qz7\\x1b]0;title\\x07: two\nlines\n");
}

TEST(Logger, SetWriterSwitchesWholeLinesAcrossThreads) {
    std::string a, b;
    log::Logger lg(3, [&](std::string_view s) { a += s; });
    std::thread t([&] { for (int i = 0; i < 500; ++i) lg.Debugf("line {}", i); });
    // The thread may be anywhere in its 500 lines at this moment, so how they divide between the
    // two strings is open. The strings are read only after the join, when nobody appends to them.
    auto prev = lg.SetWriter([&](std::string_view s) { b += s; });
    t.join();
    EXPECT_TRUE(prev);
    for (auto* s : {&a, &b})
        EXPECT_TRUE(s->empty() || s->back() == '\n');
}

TEST(Logger, SharedReferenceStartsDiscarding) {
    EXPECT_FALSE(log::logger().enabled(log::kError));
    log::Logger lg(1, [](std::string_view) {});
    log::setLogger(&lg);
    EXPECT_TRUE(log::logger().enabled(log::kError));
    // The null pointer brings back the discarding state while lg still exists, so no pointer to a
    // dead local stays behind.
    log::setLogger(nullptr);
    EXPECT_FALSE(log::logger().enabled(log::kError));
}
