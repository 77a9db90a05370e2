// Runs orva-sim as a child process for the measurements: a state directory and
// scenario of its own, standard output through a pipe handed over line by line
// with the moment each line arrived, standard error into a file, a regular
// call while it runs (for sampling the child), and its CPU time and peak
// memory at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

struct ChildJob {
    std::vector<std::string> args;  // the program first
    fs::path dir;                   // made afresh: scenario.json, state/, stderr.txt
    std::string scenario;           // JSON text
    std::vector<std::string> env;   // NAME=value on top of this process's (without its ORVA_SIM_ ones)
    std::chrono::seconds limit{60};  // killed when it runs longer
    // Called with every complete line of standard output and the moment the read that brought it returned.
    std::function<void(std::string_view, SysClock::time_point)> onLine;
    // Called with the child's process id every `period` while it runs.
    std::function<void(pid_t)> every;
    std::chrono::milliseconds period{1000};
};

struct ChildEnd {
    bool started = false;
    bool killed = false;
    int exitStatus = -1;  // 128 + signal when a signal ended it
    double cpuSeconds = 0, wallSeconds = 0;
    long maxRssKb = 0;
    std::string problem;  // why it did not start, or why it was killed
    std::string err;      // its standard error
};

inline double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

inline ChildEnd runChild(const ChildJob& job) {
    ChildEnd end;
    fs::remove_all(job.dir);
    fs::create_directories(job.dir / "state");
    const fs::path scenario = job.dir / "scenario.json", errFile = job.dir / "stderr.txt";
    std::ofstream(scenario) << job.scenario;

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("ORVA_SIM_")) continue;
        env.emplace_back(v);
    }
    env.push_back("ORVA_SIM_SCENARIO=" + scenario.string());
    env.push_back("ORVA_SIM_STATE=" + (job.dir / "state").string());
    env.insert(env.end(), job.env.begin(), job.env.end());
    std::vector<std::string> args = job.args;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        end.problem = fmt::format("pipe: {}", std::strerror(errno));
        return end;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const auto start = SteadyClock::now();
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        end.problem = fmt::format("spawn {}: {}", args[0], std::strerror(rc));
        return end;
    }
    end.started = true;

    std::string pending;
    std::vector<char> buf(1 << 16);
    const auto deadline = start + job.limit;
    auto nextCall = start + job.period;
    for (;;) {
        const auto now = SteadyClock::now();
        if (job.every && now >= nextCall) {
            job.every(pid);
            nextCall += job.period;
            continue;
        }
        auto until = job.every ? std::min(deadline, nextCall) : deadline;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        pollfd pfd{fds[0], POLLIN, 0};
        int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (SteadyClock::now() < deadline) continue;  // time for the regular call
            kill(pid, SIGKILL);
            end.killed = true;
            end.problem = "did not end in time, killed";
            break;
        }
        ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto arrival = SysClock::now();
        pending.append(buf.data(), static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
            if (job.onLine) job.onLine(std::string_view(pending.data() + from, nl - from), arrival);
        pending.erase(0, from);
    }
    close(fds[0]);

    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    end.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    end.cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    end.maxRssKb = ru.ru_maxrss;
    end.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream err(errFile);
    std::stringstream ss;
    ss << err.rdbuf();
    end.err = ss.str();
    return end;
}

// Reads the options from argv[first] on: `fn(name, value)` handles one, with
// `value()` taking the word after it, and returns false for a name it does
// not know. Returns false after saying what was wrong (an unknown option, a
// missing or unreadable value).
inline bool readOptions(int argc, char** argv, int first,
                        const std::function<bool(const std::string&, const std::function<std::string()>&)>& fn) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        bool missing = false;
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                missing = true;
                return "0";
            }
            return argv[++i];
        };
        try {
            if (!fn(a, value)) {
                std::fprintf(stderr, "unknown argument %s\n", a.c_str());
                return false;
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "bad value for %s\n", a.c_str());
            return false;
        }
        if (missing) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return false;
        }
    }
    return true;
}

// The reading time of one JSON output line: the text between "time":" and the
// next quote.
inline std::optional<orva::text::SysTime> lineTime(std::string_view line) {
    constexpr std::string_view key = "\"time\":\"";
    auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    line.remove_prefix(at + key.size());
    auto end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return orva::text::parseRfc3339(line.substr(0, end));
}

// A problem text fit for one cell of a Markdown table.
inline std::string cell(std::string text, size_t max = 300) {
    text = text.substr(0, max);
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '|'; }, ' ');
    return text;
}

}  // namespace bench
