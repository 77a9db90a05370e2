// Progress bars on a terminal, redrawn from a thread of their own, with log lines above them.
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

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

}  // namespace

ProgressBars::ProgressBars(const Context& ctx, log::Writer out, int width, std::vector<Bar> bars)
    : out_(std::move(out)), width_(width), bars_(std::move(bars)), values_(bars_.size(), 0),
      touched_(bars_.size(), false), ctx_(ctx) {
    for (const auto& b : bars_) nameWidth_ = std::max({nameWidth_, b.name.size(), b.doneName.size()});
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

    const int barWidth = std::max(10, width_ - static_cast<int>(nameWidth_) - 2 - 5);
    int64_t filled = total > 0 ? std::clamp<int64_t>(value * barWidth / total, 0, barWidth) : barWidth;
    std::string line = fmt::format("{:<{}} ", name, nameWidth_);
    if (filled == barWidth) {
        for (int i = 0; i < barWidth; ++i) line += kFill;
    } else {
        for (int64_t i = 0; i + 1 < filled; ++i) line += kFill;
        if (filled > 0) line += kTip;
        for (int64_t i = filled; i < barWidth; ++i) line += kEmpty;
    }
    line += fmt::format(" {:>3} %", pct);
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
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return fallback;
}

}  // namespace orva::cli
