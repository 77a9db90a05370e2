// Runs a program as a child process for end-to-end tests: arguments, environment
// changes, standard input, a deadline and an optional interrupt; captures what
// it writes and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// At the start of a test that interrupts its program (Ctrl-C; on Windows a
// Ctrl-Break to the program's process group): under wine, whose consoles
// without a window pass no such event on, the test is skipped with the reason.
#ifdef _WIN32
#define ORVA_NEEDS_INTERRUPTS()                                                                              \
    do {                                                                                                     \
        if (orva::test::underWine())                                                                         \
            GTEST_SKIP() << "wine passes no Ctrl-Break to a program's process group in a console without a " \
                            "window: interrupts are checked on Linux";                                       \
    } while (false)
#else
#define ORVA_NEEDS_INTERRUPTS() static_cast<void>(0)
#endif

namespace orva::test {

struct ProcessResult;

struct ProcessOptions {
    std::vector<std::string> args;  // after the program name
    // Environment changes on top of this process's environment; nullopt removes
    // the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Written to the child's standard input through a pipe, which is then closed.
    // Without it the child reads from /dev/null.
    std::optional<std::string> stdinData;
    // The child is killed (SIGKILL) when it runs longer than this.
    std::chrono::milliseconds timeout{30000};
    // Sends SIGINT this long after the start...
    std::optional<std::chrono::milliseconds> interruptAfter;
    // ...or as soon as standard output contains this text (whichever comes first)...
    std::optional<std::string> interruptOnOutput;
    // ...or standard error this one.
    std::optional<std::string> interruptOnError;
    // Working directory of the child; empty: this process's.
    std::string workDir;
    // Called on the calling thread with what the child wrote so far, each time
    // more of it came in (a test acts on the machine at a point of the output).
    std::function<void(const ProcessResult& sofar)> onOutput;
};

struct ProcessResult {
    std::string out;          // standard output
    std::string err;          // standard error
    int exitCode = -1;        // exit status when the child exited normally
    int signal = 0;           // the signal that ended it otherwise
    bool timedOut = false;    // killed at the deadline
    bool interrupted = false; // SIGINT was sent
    bool started = false;     // false when the program could not be run at all
    long peakRssKb = 0;       // the most memory it held at once (resident set, kB; counted from the
                              // fork, so this process's own resident set is its floor)
    std::chrono::steady_clock::time_point ended;  // when its end was seen

    bool exited(int code) const { return signal == 0 && !timedOut && exitCode == code; }
};

ProcessResult runProcess(const std::string& program, const ProcessOptions& opts);

// Whether the interrupt `opts` ask for is due, `elapsed` after the start with
// what the child wrote so far.
inline bool interruptDue(const ProcessOptions& opts, const ProcessResult& sofar,
                         std::chrono::steady_clock::duration elapsed) {
    return (opts.interruptAfter && elapsed >= *opts.interruptAfter) ||
           (opts.interruptOnOutput && sofar.out.find(*opts.interruptOnOutput) != std::string::npos) ||
           (opts.interruptOnError && sofar.err.find(*opts.interruptOnError) != std::string::npos);
}

// Shorthand for runProcess with arguments only.
inline ProcessResult runProcess(const std::string& program, std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    return runProcess(program, o);
}

#ifdef _WIN32
// Whether this Windows program runs under wine.
bool underWine();
#endif

}  // namespace orva::test
