// Progress on a terminal: bars drawn one at a time on the last line, with log lines printed above them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"

namespace orva::cli {

// A row of bars of which one is shown at a time: a bar takes the place of the
// one before once that is complete (or once it gets a value of its own). Each is
// drawn as its name, a space, the bar of "━" with a "╼" tip over "┈", a space and
// the whole percentage ("45 %"), in at most the width less one column: where
// that is too narrow the name is cut short, then the bar left out. A thread of
// its own redraws while values change; it stops when the context ends or at
// finish().
class ProgressBars {
public:
    struct Bar {
        std::string name;
        int64_t total = 0;
        std::string doneName;  // shown instead of the name once complete; empty: the name
    };

    // Draws on `out` (a terminal) of `width` columns.
    ProgressBars(const Context& ctx, log::Writer out, int width, std::vector<Bar> bars);
    ~ProgressBars();
    ProgressBars(const ProgressBars&) = delete;
    ProgressBars& operator=(const ProgressBars&) = delete;

    // Sets the current value of a bar; from any thread.
    void set(size_t bar, int64_t value);
    // A writer for whole lines that appear above the bar.
    log::Writer lineWriter();
    // The last drawing and the end of the line; the display then writes nothing more.
    void finish();

    // The text of bar `index` at `value`, at most `width` - 1 columns (no control codes).
    std::string render(size_t index, int64_t value) const;

private:
    size_t shownLocked() const;
    void drawLocked();
    void loop();

    log::Writer out_;
    int width_;
    std::vector<Bar> bars_;
    size_t nameWidth_ = 0;

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int64_t> values_;
    std::vector<bool> touched_;
    bool dirty_ = true;
    bool stop_ = false;
    bool finished_ = false;
    bool redrawing_ = false;        // a thread of its own redraws (set once, at the start)
    Clock::time_point nextDraw_{};  // drawing from set(), without one
    Context ctx_;
    std::thread th_;
};

// The columns of the terminal on standard output; `fallback` when it cannot tell.
int terminalWidth(int fallback);

}  // namespace orva::cli
