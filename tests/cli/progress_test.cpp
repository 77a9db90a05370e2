// Progress bars: the drawing of one bar, which bar is shown, and log lines above the bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "cli/progress.h"

namespace orva::cli {
namespace {

std::vector<ProgressBars::Bar> upgradeBars() {
    return {{"write description", 120, ""}, {"write image", 1000, ""}, {"apply update", 1, "update completed"}};
}

// Counts the characters of a drawn bar, by kind.
struct Drawn {
    int fill = 0, tip = 0, empty = 0;
};
Drawn count(const std::string& s) {
    Drawn d;
    for (size_t at = 0; (at = s.find("━", at)) != std::string::npos; at += 3) ++d.fill;
    for (size_t at = 0; (at = s.find("╼", at)) != std::string::npos; at += 3) ++d.tip;
    for (size_t at = 0; (at = s.find("┈", at)) != std::string::npos; at += 3) ++d.empty;
    return d;
}

TEST(ProgressBars, RenderOneBar) {
    std::string sink;
    ProgressBars bars(Context::background(), [&](std::string_view s) { sink += s; }, 48, upgradeBars());
    // 48 columns, the last left free: 17 for the name, two bounds, "100 %": a bar of 23.
    struct Row {
        size_t bar;
        int64_t value;
        std::string start, end;
        Drawn drawn;
    };
    const Row rows[] = {
        {0, 0, "write description ", "   0 %", {0, 0, 23}},
        {0, 60, "write description ", "  50 %", {10, 1, 12}},
        {0, 120, "write description ", " 100 %", {23, 0, 0}},
        {1, 1, "write image       ", "   0 %", {0, 0, 23}},
        {1, 999, "write image       ", "  99 %", {21, 1, 1}},
        {2, 0, "apply update      ", "   0 %", {0, 0, 23}},
        {2, 1, "update completed  ", " 100 %", {23, 0, 0}},
        {1, 5000, "write image       ", " 100 %", {23, 0, 0}},
    };
    for (const auto& r : rows) {
        std::string line = bars.render(r.bar, r.value);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind(r.start, 0), 0u);
        EXPECT_EQ(line.substr(line.size() - r.end.size()), r.end);
        Drawn d = count(line);
        EXPECT_EQ(d.fill, r.drawn.fill);
        EXPECT_EQ(d.tip, r.drawn.tip);
        EXPECT_EQ(d.empty, r.drawn.empty);
    }
    bars.finish();
}

// Columns a drawn line takes: one per character.
int columnsOf(const std::string& s) {
    return static_cast<int>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(ProgressBars, NarrowTerminalsCutTheNameThenDropTheBar) {
    struct Row {
        int width;
        size_t bar;
        int64_t value;
        std::string start, end;  // the whole line when there is no bar
        Drawn drawn;
    };
    const Row rows[] = {
        {80, 0, 60, "write description ", "┈  50 %", {26, 1, 28}},
        {80, 2, 1, "update completed  ", "━ 100 %", {55, 0, 0}},
        // 34 columns would take the whole name and the shortest bar: the name gives way.
        {34, 0, 60, "write descripti… ", "┈  50 %", {4, 1, 5}},
        {34, 2, 1, "update completed ", "━ 100 %", {10, 0, 0}},
        {33, 0, 60, "write descript… ", "┈  50 %", {4, 1, 5}},
        {33, 1, 1000, "write image     ", "━ 100 %", {10, 0, 0}},
        // Too narrow for a bar beside a readable name: name and percentage.
        {20, 0, 60, "write descri…  50 %", "", {}},
        {20, 1, 0, "write image     0 %", "", {}},
        {10, 0, 120, "wr… 100 %", "", {}},
        {6, 0, 60, " 50 %", "", {}},
        {5, 0, 60, "50%", "", {}},
        {2, 0, 60, "", "", {}},
    };
    for (const auto& r : rows) {
        ProgressBars bars(Context::background(), [](std::string_view) {}, r.width, upgradeBars());
        std::string line = bars.render(r.bar, r.value);
        SCOPED_TRACE(fmt::format("{} columns: \"{}\"", r.width, line));
        EXPECT_LE(columnsOf(line), std::max(0, r.width - 1));
        Drawn d = count(line);
        EXPECT_EQ(d.fill, r.drawn.fill);
        EXPECT_EQ(d.tip, r.drawn.tip);
        EXPECT_EQ(d.empty, r.drawn.empty);
        if (r.end.empty()) {
            EXPECT_EQ(line, r.start);
        } else {
            EXPECT_EQ(line.rfind(r.start, 0), 0u);
            EXPECT_EQ(line.substr(line.size() - r.end.size()), r.end);
            EXPECT_EQ(columnsOf(line), r.width - 1);
        }
        bars.finish();
    }
}

TEST(ProgressBars, OneBarAtATimeAndLogLinesAbove) {
    std::mutex m;
    std::string out;
    ProgressBars bars(Context::background(), [&](std::string_view s) {
        std::lock_guard lk(m);
        out += s;
    }, 60, upgradeBars());
    bars.set(0, 55);
    bars.set(0, 120);
    bars.lineWriter()("INFO: description written\n");
    bars.set(1, 1000);
    bars.set(2, 0);
    bars.set(2, 1);
    bars.finish();
    // Writing after the end goes straight through.
    bars.lineWriter()("INFO: after\n");
    std::lock_guard lk(m);
    // The log line clears the bar's line and is followed by a fresh bar.
    size_t log = out.find("\r\x1b[KINFO: description written\n");
    ASSERT_NE(log, std::string::npos) << out;
    // A complete description bar makes way for the image bar.
    EXPECT_NE(out.find("write image", log), std::string::npos) << out;
    // The last drawing says the update is complete and ends the line.
    size_t last = out.rfind('\r');
    std::string tail = out.substr(last);
    EXPECT_NE(tail.find("update completed"), std::string::npos) << tail;
    EXPECT_NE(tail.find("100 %\x1b[K\nINFO: after\n"), std::string::npos) << tail;
}

TEST(ProgressBars, LaterStepShownEvenWhenAnEarlierBarStoppedShort) {
    std::string out;
    ProgressBars bars(Context::background(), [&](std::string_view s) { out += s; }, 60, upgradeBars());
    bars.set(0, 120);
    bars.set(1, 550);  // the sensor had the whole image early
    bars.set(2, 0);
    bars.finish();
    std::string tail = out.substr(out.rfind('\r'));
    EXPECT_NE(tail.find("apply update"), std::string::npos) << tail;
}

TEST(ProgressBars, StopsRedrawingWhenTheContextEnds) {
    auto [ctx, cancel] = withCancel(Context::background());
    std::mutex m;
    std::string out;
    ProgressBars bars(ctx, [&](std::string_view s) {
        std::lock_guard lk(m);
        out += s;
    }, 60, upgradeBars());
    cancel();
    bars.set(0, 60);
    bars.finish();  // returns although the drawing thread has gone
    std::lock_guard lk(m);
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace orva::cli
