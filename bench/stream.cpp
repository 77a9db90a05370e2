// Fast-mode streaming of a simulated sensor into a pipe: samples delivered
// against samples taken, delay from sampling to arrival, the program's CPU
// share, and the highest sample rate streamed without loss.
//
//   bench_stream <orva-sim> [--seconds N] [--search-seconds N] [--rates r1,r2,...] [--no-search]
//
// Prints a Markdown summary on standard output.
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
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constexpr uint32_t kSerial = 100517;
constexpr const char* kDevPath = "/dev/hidraw4";
constexpr size_t kBufferSamples = 2048;  // the sensor's autonomous-mode buffer (the scenario default)

struct RunResult {
    double rate = 0;
    int seconds = 0;
    bool ok = false;  // the program ran and its report was read
    std::string problem;
    uint64_t delivered = 0;  // JSON lines on the pipe
    uint64_t unparsed = 0;   // lines without a readable "time"
    uint64_t produced = 0, lost = 0, buffered = 0;
    double maxGapMs = 0, p50GapMs = 0, p99GapMs = 0;
    double cpuSeconds = 0, wallSeconds = 0;
    int exitStatus = -1;

    // Read from the sensor but not printed: still in the program's queue when it stopped.
    int64_t inFlight() const {
        return static_cast<int64_t>(produced) - static_cast<int64_t>(lost + buffered + delivered);
    }
};

std::string scenarioText(double rate) {
    nlohmann::ordered_json s;
    s["preset"] = "vibration";
    s["serial"] = kSerial;
    s["path"] = kDevPath;
    s["port"] = "1-3";
    s["sample_rate"] = rate;
    s["buffer_samples"] = kBufferSamples;
    nlohmann::ordered_json doc;
    doc["sensors"] = nlohmann::ordered_json::array({s});
    return doc.dump();
}

// The text between "time":" and the next quote of one output line.
std::optional<orva::text::SysTime> lineTime(std::string_view line) {
    constexpr std::string_view key = "\"time\":\"";
    auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    line.remove_prefix(at + key.size());
    auto end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return orva::text::parseRfc3339(line.substr(0, end));
}

double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    auto k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}

RunResult runOnce(const std::string& sim, double rate, int seconds, const fs::path& dir) {
    RunResult r;
    r.rate = rate;
    r.seconds = seconds;
    fs::remove_all(dir);
    fs::create_directories(dir / "state");
    const fs::path scenario = dir / "scenario.json", reportFile = dir / "report.jsonl", errFile = dir / "stderr.txt";
    std::ofstream(scenario) << scenarioText(rate);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("ORVA_SIM_")) continue;
        env.emplace_back(v);
    }
    env.push_back("ORVA_SIM_SCENARIO=" + scenario.string());
    env.push_back("ORVA_SIM_STATE=" + (dir / "state").string());
    env.push_back("ORVA_SIM_REPORT=" + reportFile.string());
    std::vector<std::string> args = {sim, "--exit-after", fmt::format("{}s", seconds), "--serial",
                                     std::to_string(kSerial), "value", "--fast", "--count", "-1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        r.problem = fmt::format("pipe: {}", std::strerror(errno));
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, sim.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        r.problem = fmt::format("spawn {}: {}", sim, std::strerror(rc));
        return r;
    }

    // Every complete line is stamped with the moment the read that brought it returned.
    std::vector<double> gaps;
    gaps.reserve(static_cast<size_t>(rate * seconds) + 1024);
    std::string pending;
    std::vector<char> buf(1 << 16);
    // A program that does not end in time is killed rather than waited for.
    const auto deadline = start + std::chrono::seconds(seconds + 30);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fds[0], POLLIN, 0};
        int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            kill(pid, SIGKILL);
            r.problem = "did not end in time, killed";
            break;
        }
        ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto arrival = SysClock::now();
        pending.append(buf.data(), static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
            std::string_view line(pending.data() + from, nl - from);
            ++r.delivered;
            if (auto t = lineTime(line))
                gaps.push_back(std::chrono::duration<double, std::milli>(arrival - *t).count());
            else
                ++r.unparsed;
        }
        pending.erase(0, from);
    }
    close(fds[0]);

    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    r.cpuSeconds = secs(ru.ru_utime) + secs(ru.ru_stime);
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    if (!gaps.empty()) {
        r.maxGapMs = *std::max_element(gaps.begin(), gaps.end());
        r.p99GapMs = percentile(gaps, 0.99);
        r.p50GapMs = percentile(gaps, 0.50);
    }
    std::ifstream rep(reportFile);
    for (std::string line; std::getline(rep, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || j.value("serial", 0u) != kSerial) continue;
        r.produced = j.value("produced", uint64_t{0});
        r.lost = j.value("lost", uint64_t{0});
        r.buffered = j.value("buffered", uint64_t{0});
        r.ok = true;
    }
    if (r.exitStatus != 0 || !r.ok) {
        std::ifstream err(errFile);
        std::stringstream ss;
        ss << err.rdbuf();
        if (!r.problem.empty()) r.problem += ", ";
        r.problem += fmt::format("exit status {}, {}: {}", r.exitStatus, r.ok ? "report read" : "no report",
                                 ss.str().substr(0, 300));
        r.ok = false;
        std::replace_if(r.problem.begin(), r.problem.end(), [](char c) { return c == '\n' || c == '|'; }, ' ');
    }
    return r;
}

bool lossless(const RunResult& r) { return r.ok && r.lost == 0; }

std::string row(const RunResult& r) {
    if (!r.ok) return fmt::format("| {:.0f} | {} s | failed: {} ||||||||\n", r.rate, r.seconds, r.problem);
    return fmt::format("| {:.0f} | {} s | {} | {} | {:.0f} | {} | {} | {} | {:.1f} / {:.1f} / {:.1f} | {:.1f} % |\n",
                       r.rate, r.seconds, r.produced, r.delivered, static_cast<double>(r.delivered) / r.seconds, r.lost,
                       r.buffered, r.inFlight(), r.p50GapMs, r.p99GapMs, r.maxGapMs,
                       100.0 * r.cpuSeconds / r.wallSeconds);
}

constexpr const char* kHeader =
    "| samples/s | run | produced | delivered | delivered/s | lost | left in sensor | in program at stop "
    "| delay ms p50 / p99 / max | CPU / wall |\n|---|---|---|---|---|---|---|---|---|---|\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <orva-sim> [--seconds N] [--search-seconds N] [--rates r1,r2,...] [--no-search]\n",
                     argv[0]);
        return 2;
    }
    const std::string sim = argv[1];
    int seconds = 10, searchSeconds = 5;
    bool search = true;
    std::vector<double> rates = {1000, 2000, 4000, 8000, 16000, 32000};
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (a == "--seconds") seconds = std::stoi(next());
            else if (a == "--search-seconds") searchSeconds = std::stoi(next());
            else if (a == "--no-search") search = false;
            else if (a == "--rates") {
                rates.clear();
                std::stringstream ss(next());
                for (std::string t; std::getline(ss, t, ',');) rates.push_back(std::stod(t));
            } else {
                std::fprintf(stderr, "unknown argument %s\n", a.c_str());
                return 2;
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "bad value for %s\n", a.c_str());
            return 2;
        }
    }
    if (seconds < 1 || searchSeconds < 1 || rates.empty()) {
        std::fprintf(stderr, "durations must be at least 1 s and the rate list not empty\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("orva-bench-stream-{}", getpid());

    std::printf("### Fast stream, 4 channels at 1000 samples/s, %d s into a pipe\n\n%s", seconds, kHeader);
    std::fflush(stdout);
    RunResult first = runOnce(sim, 1000, seconds, dir);
    std::printf("%s\n", row(first).c_str());
    std::fflush(stdout);

    int status = first.ok ? 0 : 1;
    if (search) {
        std::printf("### Highest rate without loss (%d s runs)\n\n%s", searchSeconds, kHeader);
        std::fflush(stdout);
        std::optional<double> good, bad;
        double ceiling = 0;  // the highest delivered rate seen
        double keptUp = 0;   // the highest rate without loss and with a small backlog at the stop
        auto note = [&](const RunResult& r) {
            if (!r.ok) return;
            ceiling = std::max(ceiling, static_cast<double>(r.delivered) / r.seconds);
            if (r.lost == 0 && r.buffered * 10 < kBufferSamples) keptUp = std::max(keptUp, r.rate);
        };
        for (double rate : rates) {
            auto r = runOnce(sim, rate, searchSeconds, dir);
            note(r);
            std::printf("%s", row(r).c_str());
            std::fflush(stdout);
            if (!r.ok) status = 1;
            if (lossless(r)) {
                good = rate;
            } else {
                bad = rate;
                break;
            }
        }
        // Narrow the step between the last clean rate and the first lossy one.
        for (int k = 0; good && bad && k < 3 && *bad - *good > 200; ++k) {
            double mid = std::round((*good + *bad) / 2 / 100) * 100;
            auto r = runOnce(sim, mid, searchSeconds, dir);
            note(r);
            std::printf("%s", row(r).c_str());
            std::fflush(stdout);
            if (lossless(r)) good = mid;
            else bad = mid;
        }
        if (good)
            std::printf("\nHighest rate without loss: **%.0f samples/s**%s\n", *good,
                        bad ? fmt::format(" (losses at {:.0f})", *bad).c_str() : " (the highest tried)");
        else
            std::printf("\nHighest rate without loss: none of the rates tried\n");
        std::printf("\nHighest rate kept up with (no loss, under %zu samples left in the sensor at the stop): %.0f "
                    "samples/s\n\nHighest delivered rate seen: %.0f samples/s\n",
                    kBufferSamples / 10, keptUp, ceiling);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
