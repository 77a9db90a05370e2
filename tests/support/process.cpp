// Child processes for end-to-end tests: fork, exec, pipes, deadline, interrupt.
#include "support/process.h"
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Starts a program with its three standard streams redirected, then serves its pipes from one poll
// loop until both output pipes have ended or the deadline passes. Each round of the loop first
// decides on the interrupt and the deadline from the ProcessResult gathered so far, then moves
// data and hands the result to the callback. After the loop wait4 reaps the child, which gives the
// exit status and the peak memory. Failures up to and including fork return a result whose started
// is still false.
extern char** environ;

namespace orva::test {

namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries that are about to change are left out first, so a changed name never stands
// twice. With A=1 and B=2 inherited, the changes {A: 3, B: nullopt} leave just A=3.
std::vector<std::string> buildEnv(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        std::string key = kv.substr(0, kv.find('='));
        if (changes.count(key)) continue;
        env.push_back(std::move(kv));
    }
    for (const auto& [k, v] : changes)
        if (v) env.push_back(k + "=" + *v);
    return env;
}

// The pointers lead into the strings of `strs`, which must stay alive and unchanged until execve.
// The closing nullptr marks the array's end.
std::vector<char*> pointers(std::vector<std::string>& strs) {
    std::vector<char*> p;
    for (auto& s : strs) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The -1 makes a second call harmless and tells the poll loop that this stream is done.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const ProcessOptions& opts) {
    ProcessResult res;
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed in the child.
    std::vector<std::string> argStrs{program};
    argStrs.insert(argStrs.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> envStrs = buildEnv(opts.env);
    std::vector<char*> argv = pointers(argStrs);
    std::vector<char*> envp = pointers(envStrs);

    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    // O_CLOEXEC drops the original pipe ends at exec, while the copies dup2 puts on 0, 1 and 2
    // stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return res;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return res;
    }
    if (opts.stdinData && ::pipe2(inPipe, O_CLOEXEC) != 0) inPipe[0] = inPipe[1] = -1;
    int devNull = opts.stdinData ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // A test process killed at a time-out takes its program along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal; the changed parent id
        // gives that case away.
        if (::getppid() != parent) ::_exit(126);
        ::dup2(opts.stdinData ? inPipe[0] : devNull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        if (!opts.workDir.empty() && ::chdir(opts.workDir.c_str()) != 0) ::_exit(126);
        // A test runner may ignore SIGINT; the child starts with the default.
        ::signal(SIGINT, SIG_DFL);
        // A blocked signal would stay blocked across exec, so the mask is emptied.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent gives up the child's pipe ends: while it held a write end itself, its reads would
    // never see end of file.
    int inW = inPipe[1], outR = outPipe[0], errR = errPipe[0];
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (inPipe[0] >= 0) ::close(inPipe[0]);
    if (devNull >= 0) ::close(devNull);
    if (pid < 0) {
        closeFd(inW);
        closeFd(outR);
        closeFd(errR);
        return res;
    }
    // Set as soon as fork succeeds; a failed exec shows up as exit code 127.
    res.started = true;
    // A blocking write to a child that is itself stuck on a full output pipe would stop both
    // processes.
    if (inW >= 0) ::fcntl(inW, F_SETFL, O_NONBLOCK);

    const auto start = Clock::now();
    const auto deadline = start + opts.timeout;
    size_t inOff = 0;
    const std::string noInput;
    const std::string& input = opts.stdinData ? *opts.stdinData : noInput;
    if (inW >= 0 && input.empty()) closeFd(inW);

    while (outR >= 0 || errR >= 0) {
        auto now = Clock::now();
        if (!res.interrupted && interruptDue(opts, res, now - start)) {
            ::kill(pid, SIGINT);
            res.interrupted = true;
        }
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            res.timedOut = true;
            break;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (!res.interrupted && opts.interruptAfter) {
            auto toInt = std::chrono::duration_cast<std::chrono::milliseconds>(start + *opts.interruptAfter - now);
            // With the interrupt due at 200 ms and 50 ms gone, the wait shrinks to 150 ms.
            wait = std::min(wait, std::max(toInt, std::chrono::milliseconds(0)));
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (outR >= 0) fds[n++] = {outR, POLLIN, 0};
        if (errR >= 0) fds[n++] = {errR, POLLIN, 0};
        if (inW >= 0) fds[n++] = {inW, POLLOUT, 0};
        // The cast to milliseconds rounds down, so one is added: with 0.4 ms left, poll sleeps 1
        // ms instead of spinning on 0.
        int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(wait.count() + 1, 1000)));
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inW) {
                ssize_t w = ::write(inW, input.data() + inOff, input.size() - inOff);
                if (w > 0) inOff += static_cast<size_t>(w);
                // EAGAIN just means the pipe is full, and the rest goes out after a later poll.
                if ((w < 0 && errno != EAGAIN) || inOff >= input.size() || (fds[i].revents & (POLLERR | POLLHUP)))
                    closeFd(inW);
                continue;
            }
            char buf[4096];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == outR ? res.out : res.err).append(buf, static_cast<size_t>(r));
                if (opts.onOutput) opts.onOutput(res);
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == outR) closeFd(outR);
                else closeFd(errR);
            }
        }
    }
    closeFd(inW);
    closeFd(outR);
    closeFd(errR);

    int status = 0;
    struct rusage usage {};
    for (;;) {
        // A child already killed is waited for without WNOHANG; otherwise this looks every 5 ms so
        // that the deadline still counts.
        pid_t w = ::wait4(pid, &status, res.timedOut ? 0 : WNOHANG, &usage);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return res;
        if (w == 0) {
            // Output closed but the child still runs (it may have handed its
            // streams on): wait until the deadline, then kill it.
            if (Clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                res.timedOut = true;
            } else {
                ::usleep(5000);
            }
        }
    }
    res.ended = Clock::now();
    res.peakRssKb = usage.ru_maxrss;
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    return res;
}

}  // namespace orva::test

#endif  // _WIN32
