// Progress bars on a terminal, redrawn from a thread of their own, with log lines above them.
#include "cli/progress.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/console.h"
#include "base/thread.h"

namespace orva::cli {

namespace {

constexpr std::string_view kFill = "━";
constexpr std::string_view kTip = "╼";
constexpr std::string_view kEmpty = "┈";
// Redraws at most this often, however fast the values change.
constexpr std::chrono::milliseconds kRedrawPeriod{100};
// Start of the line, and the rest of the line cleared after the text.
constexpr std::string_view kLineStart = "\r";
constexpr std::string_view kClearToEnd = "\x1b[K";
// Columns of the percentage ("100 %"); the narrowest bar worth drawing; the
// fewest columns a shortened name keeps before the bar makes room instead.
constexpr int kPercentWidth = 5;
constexpr int kMinBarWidth = 10;
constexpr int kMinNameWidth = 6;
constexpr std::string_view kCut = "…";

// Columns a text takes on the terminal: one per character (the names are
// plain text without wide characters).
size_t columns(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
}

// `s` in exactly `cols` columns: padded with spaces, or cut with "…" at its end.
std::string fitColumns(std::string_view s, size_t cols) {
    size_t n = columns(s);
    if (n <= cols) return std::string(s) + std::string(cols - n, ' ');
    std::string out;
    size_t kept = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((s[i] & 0xC0) != 0x80 && ++kept > cols - 1) break;
        out += s[i];
    }
    return out += kCut;
}

}  // namespace

ProgressBars::ProgressBars(const Context& ctx, log::Writer out, int width, std::vector<Bar> bars)
    : out_(std::move(out)), width_(width), bars_(std::move(bars)), values_(bars_.size(), 0),
      touched_(bars_.size(), false), ctx_(ctx) {
    for (const auto& b : bars_) nameWidth_ = std::max({nameWidth_, columns(b.name), columns(b.doneName)});
    // Without a thread of its own the bar is drawn by set() instead.
    if (auto th = startThread("the progress display", [this] { loop(); })) {
        th_ = std::move(*th);
        redrawing_ = true;
    }
}

ProgressBars::~ProgressBars() { finish(); }

void ProgressBars::set(size_t bar, int64_t value) {
    {
        std::lock_guard lk(m_);
        if (bar >= bars_.size()) return;
        values_[bar] = value;
        touched_[bar] = true;
        dirty_ = true;
        if (!redrawing_ && !finished_ && Clock::now() >= nextDraw_) {
            drawLocked();
            nextDraw_ = Clock::now() + kRedrawPeriod;
        }
    }
    cv_.notify_one();
}

log::Writer ProgressBars::lineWriter() {
    return [this](std::string_view text) {
        std::lock_guard lk(m_);
        if (finished_) {
            out_(text);
            return;
        }
        std::string s;
        s.append(kLineStart).append(kClearToEnd).append(text);
        if (!text.empty() && text.back() != '\n') s.push_back('\n');
        out_(s);
        drawLocked();
    };
}

void ProgressBars::finish() {
    {
        std::lock_guard lk(m_);
        if (finished_) return;
        stop_ = true;
    }
    cv_.notify_one();
    if (redrawing_) th_.join();
    std::lock_guard lk(m_);
    drawLocked();
    out_("\n");
    finished_ = true;
}

size_t ProgressBars::shownLocked() const {
    size_t shown = 0;
    for (size_t i = 0; i < bars_.size(); ++i)
        if (touched_[i]) shown = i;
    // A complete bar makes way for the next one.
    while (shown + 1 < bars_.size() && values_[shown] >= bars_[shown].total) ++shown;
    return shown;
}

std::string ProgressBars::render(size_t index, int64_t value) const {
    const Bar& b = bars_.at(index);
    const int64_t total = b.total;
    const bool complete = value >= total;
    int64_t pct = total > 0 ? std::clamp<int64_t>(value * 100 / total, 0, 100) : 100;
    const std::string& name = complete && !b.doneName.empty() ? b.doneName : b.name;
    const std::string percent = fmt::format("{:>3} %", pct);

    // The last column stays free: a line that fills it wraps on many terminals,
    // and every redraw would then scroll. Narrow terminals lose the name's end
    // first, then the bar; the percentage stays as long as it fits.
    const int room = width_ - 1;
    int nameCols = static_cast<int>(nameWidth_);
    int barWidth = room - nameCols - 2 - kPercentWidth;
    if (barWidth < kMinBarWidth) {
        barWidth = kMinBarWidth;
        nameCols = room - 2 - kPercentWidth - kMinBarWidth;
        if (nameCols < kMinNameWidth) {
            barWidth = 0;
            nameCols = std::min(static_cast<int>(nameWidth_), room - 1 - kPercentWidth);
        }
    }
    if (nameCols <= 0) {
        if (room >= kPercentWidth) return percent;
        std::string compact = fmt::format("{}%", pct);
        return static_cast<int>(compact.size()) <= room ? compact : std::string();
    }
    std::string line = fitColumns(name, static_cast<size_t>(nameCols));
    line += ' ';
    if (barWidth > 0) {
        int64_t filled = total > 0 ? std::clamp<int64_t>(value * barWidth / total, 0, barWidth) : barWidth;
        if (filled == barWidth) {
            for (int i = 0; i < barWidth; ++i) line += kFill;
        } else {
            for (int64_t i = 0; i + 1 < filled; ++i) line += kFill;
            if (filled > 0) line += kTip;
            for (int64_t i = filled; i < barWidth; ++i) line += kEmpty;
        }
        line += ' ';
    }
    line += percent;
    return line;
}

void ProgressBars::drawLocked() {
    size_t i = shownLocked();
    std::string s;
    s.append(kLineStart).append(render(i, values_[i])).append(kClearToEnd);
    out_(s);
    dirty_ = false;
}

void ProgressBars::loop() {
    std::unique_lock lk(m_);
    while (!stop_) {
        if (ctx_.cancelled()) return;
        if (dirty_) drawLocked();
        // Wake for a change, for the end, or now and then to notice a cancellation.
        cv_.wait_for(lk, kRedrawPeriod * 5, [this] { return dirty_ || stop_; });
        if (stop_) return;
        lk.unlock();
        std::this_thread::sleep_for(kRedrawPeriod);
        lk.lock();
    }
}

int terminalWidth(int fallback) {
    return console::width(1, fallback);
}

}  // namespace orva::cli
