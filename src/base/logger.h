// The levelled logger and the shared logger reference that libraries log through.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orva::log {

// A destination of whole text chunks; one call is one write.
using Writer = std::function<void(std::string_view)>;

// Writes to standard error with one system call per chunk.
Writer stderrWriter();

// Thresholds: 1 for warnings and errors, 2 for information, 3 for debug.
enum Level : int { kError = 1, kWarn = 1, kInfo = 2, kDebug = 3 };

// The logging interface of the shared reference.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(int threshold) const = 0;
    // Writes prefix + text + "\n" as one line.
    virtual void line(std::string_view prefix, std::string_view text) = 0;

    template <typename... A>
    void Debugf(fmt::format_string<A...> f, A&&... a) { logf(kDebug, "DEBUG: ", f, std::forward<A>(a)...); }
    template <typename... A>
    void Infof(fmt::format_string<A...> f, A&&... a) { logf(kInfo, "INFO: ", f, std::forward<A>(a)...); }
    template <typename... A>
    void Warnf(fmt::format_string<A...> f, A&&... a) { logf(kWarn, "WARN: ", f, std::forward<A>(a)...); }
    template <typename... A>
    void Errorf(fmt::format_string<A...> f, A&&... a) { logf(kError, "ERROR: ", f, std::forward<A>(a)...); }

    // The arguments one after another, separated by single spaces.
    template <typename... A>
    void DebugLn(const A&... a) { logln(kDebug, "DEBUG: ", a...); }
    template <typename... A>
    void InfoLn(const A&... a) { logln(kInfo, "INFO: ", a...); }
    template <typename... A>
    void WarnLn(const A&... a) { logln(kWarn, "WARN: ", a...); }
    template <typename... A>
    void ErrorLn(const A&... a) { logln(kError, "ERROR: ", a...); }

private:
    template <typename... A>
    void logf(int threshold, std::string_view prefix, fmt::format_string<A...> f, A&&... a) {
        if (!enabled(threshold)) return;
        line(prefix, fmt::format(f, std::forward<A>(a)...));
    }
    template <typename... A>
    void logln(int threshold, std::string_view prefix, const A&... a) {
        if (!enabled(threshold)) return;
        std::string s;
        ((s += (s.empty() ? "" : " "), s += fmt::format("{}", a)), ...);
        line(prefix, s);
    }
};

// The program's logger: lines at or under its level go to its writer, each in a
// single write under the lock.
class Logger final : public Sink {
public:
    explicit Logger(int level = 0, Writer w = stderrWriter());
    void SetLogLevel(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    // Replaces the writer and returns the previous one.
    Writer SetWriter(Writer w);

    bool enabled(int threshold) const override { return level() >= threshold; }
    void line(std::string_view prefix, std::string_view text) override;

private:
    std::atomic<int> level_;
    Writer w_;
    std::mutex l_;
};

// The shared logger reference. It starts out pointing to a logger that discards
// everything; the front end points it at its own logger before other threads run.
Sink& logger();
void setLogger(Sink* s);

}  // namespace orva::log
