// Start-up cost of short commands, side by side with a reference program.
//
//   bench_startup [--runs N] [--markdown] LABEL=COMMAND... 
//   bench_startup --runs 30 'jq=jq --version' 'version=build/orva-cmd --version'
//
// The label names the command in the output (with --markdown, a table for
// bench/RESULTS.md; otherwise one line per command with the command itself).
//
// Runs every command N times, interleaved round by round so that the load of a
// shared machine falls on all of them alike, each with standard input, output
// and error on /dev/null. Per command: the median and the 90th percentile of the
// wall time from fork to the end of wait4, the median CPU time (user + system,
// from wait4) and the largest peak resident set size. The first round is a
// warm-up and not counted. Words of a command are split at blanks.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Command {
    std::string label;
    std::vector<std::string> argv;
    std::vector<double> wallMs, cpuMs;
    long maxRssKb = 0;
    int lastStatus = 0;
};

double ms(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }

bool runOnce(Command& c, bool count) {
    std::vector<char*> argv;
    for (auto& a : c.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    c.lastStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (c.lastStatus == 127) return false;
    if (!count) return true;
    c.wallMs.push_back(wall);
    c.cpuMs.push_back(ms(ru.ru_utime) + ms(ru.ru_stime));
    c.maxRssKb = std::max(c.maxRssKb, ru.ru_maxrss);
    return true;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 30;
    bool markdown = false;
    std::vector<Command> cmds;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--markdown") {
            markdown = true;
        } else if (auto eq = a.find('='); eq != std::string::npos && eq > 0) {
            Command c;
            c.label = a.substr(0, eq);
            std::istringstream words(a.substr(eq + 1));
            for (std::string w; words >> w;) c.argv.push_back(w);
            if (c.argv.empty()) {
                std::fprintf(stderr, "bench_startup: %s: no command\n", argv[i]);
                return 2;
            }
            cmds.push_back(std::move(c));
        } else {
            std::fprintf(stderr, "usage: bench_startup [--runs N] [--markdown] LABEL=COMMAND...\n");
            return 2;
        }
    }
    if (cmds.empty()) {
        std::fprintf(stderr, "usage: bench_startup [--runs N] [--markdown] LABEL=COMMAND...\n");
        return 2;
    }
    for (int r = 0; r <= runs; ++r)
        for (auto& c : cmds)
            if (!runOnce(c, r > 0)) {
                std::fprintf(stderr, "bench_startup: %s could not be run\n", c.argv[0].c_str());
                return 1;
            }

    const double ref = quantile(cmds.front().wallMs, 0.5);
    if (markdown) {
        std::printf("| command | wall ms median | wall ms p90 | CPU ms median | peak RSS MB | median / %s | exit status |\n",
                    cmds.front().label.c_str());
        std::printf("|---|---|---|---|---|---|---|\n");
    }
    for (const auto& c : cmds) {
        std::string line;
        for (const auto& w : c.argv) line += (line.empty() ? "" : " ") + w;
        double med = quantile(c.wallMs, 0.5);
        if (markdown)
            std::printf("| `%s` | %.2f | %.2f | %.2f | %.1f | %.2f | %d |\n", c.label.c_str(), med, quantile(c.wallMs, 0.9),
                        quantile(c.cpuMs, 0.5), static_cast<double>(c.maxRssKb) / 1024.0, med / ref, c.lastStatus);
        else
            std::printf("%-10s wall %6.2f ms (p90 %6.2f)  cpu %6.2f ms  peak rss %5.1f MB  x%.2f  [%s]\n",
                        c.label.c_str(), med, quantile(c.wallMs, 0.9), quantile(c.cpuMs, 0.5),
                        static_cast<double>(c.maxRssKb) / 1024.0, med / ref, line.c_str());
    }
    return 0;
}
