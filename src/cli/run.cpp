// Start-up and end of orva-cmd: colour decision, logger, version, the command
// line, the interrupt watch, running the command and turning its outcome into
// the last message and the exit status.
#ifdef _WIN32
#include <windows.h>
// shellapi.h needs what windows.h declares first.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/thread.h"
#include "cli/app.h"
#include "cli/command.h"
#include "cli/jsonfmt.h"
#include "cli/platform.h"
#include "cli/version.h"
#include "cli/record_downloads.h"
#include "link/recorder.h"

namespace orva::cli {

namespace {

#ifdef _WIN32

// Cancels the root context on the first Ctrl-C (or Ctrl-Break) at the console.
// Windows calls the handler on a thread of its own; after the first, the
// handler lets the interrupt have its default effect, so a second Ctrl-C ends
// a program that does not stop by itself.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> cancel) {
        std::lock_guard lk(mu());
        cancel_ = std::move(cancel);
        current() = this;
        installed_ = ::SetConsoleCtrlHandler(onInterrupt, TRUE) != 0;
        if (!installed_) current() = nullptr;
    }

    ~InterruptWatch() {
        if (!installed_) return;
        ::SetConsoleCtrlHandler(onInterrupt, FALSE);
        // A handler already running finishes before the watch goes.
        std::lock_guard lk(mu());
        current() = nullptr;
    }

    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static InterruptWatch*& current() {
        static InterruptWatch* w = nullptr;
        return w;
    }

    static BOOL WINAPI onInterrupt(DWORD type) {
        if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
        std::lock_guard lk(mu());
        InterruptWatch* w = current();
        if (!w || w->fired_) return FALSE;
        w->fired_ = true;
        w->cancel_();
        return TRUE;
    }

    std::function<void()> cancel_;
    bool installed_ = false;
    bool fired_ = false;
};

// The command line as the user typed it, in UTF-8 (the narrow argv of a
// Windows program is in the system's code page).
std::vector<std::string> processArgumentsOf(int argc, char** argv) {
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) {
        const std::wstring_view w(wide[i]);
        args.push_back(text::fromUtf16(std::u16string(w.begin(), w.end())));
    }
    ::LocalFree(wide);
    return args;
}

#else

std::vector<std::string> processArgumentsOf(int argc, char** argv) { return {argv, argv + argc}; }

// The write end of the interrupt pipe; the signal handler only writes a byte.
std::atomic<int> interruptFd{-1};

extern "C" void onInterrupt(int) {
    int fd = interruptFd.load();
    if (fd >= 0) {
        const char c = 'i';
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    }
}

// Cancels the root context on the first interrupt (Ctrl-C). After that the
// interrupt has its default effect again, so a second Ctrl-C ends a program
// that does not stop by itself.
class InterruptWatch {
public:
    explicit InterruptWatch(std::function<void()> cancel) {
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;  // no watch: Ctrl-C keeps its default effect
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        interruptFd.store(fds_[1]);
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        installed_ = ::sigaction(SIGINT, &sa, &old_) == 0;
        auto th = startThread("the interrupt watch", [this, cancel = std::move(cancel)] {
            for (;;) {
                char c = 0;
                ssize_t n = ::read(fds_[0], &c, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || c == 'q') return;
                cancel();
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                sigemptyset(&dfl.sa_mask);
                ::sigaction(SIGINT, &dfl, nullptr);
                return;
            }
        });
        if (th) {
            th_ = std::move(*th);
            return;
        }
        // No watch: Ctrl-C keeps its default effect.
        log::logger().Warnf("{}; an interrupt ends the program at once", th.error());
        if (installed_) ::sigaction(SIGINT, &old_, nullptr);
        installed_ = false;
        interruptFd.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
        fds_[0] = fds_[1] = -1;
    }

    ~InterruptWatch() {
        if (fds_[0] < 0) return;
        if (installed_) ::sigaction(SIGINT, &old_, nullptr);
        interruptFd.store(-1);
        const char q = 'q';
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &q, 1);
        if (th_.joinable()) th_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    int fds_[2] = {-1, -1};
    bool installed_ = false;
    struct sigaction old_ {};
    std::thread th_;
};

#endif

// A recording of the run (--record): the file and the recording layers put
// around the platform's HID access and USB tree while the command runs.
struct Recorder {
    std::vector<std::string> args;
    std::unique_ptr<link::Recording> file;
    std::unique_ptr<link::RecordingHidApi> hid;
    std::unique_ptr<link::RecordingUsbSource> usb;
    std::unique_ptr<RecordingHttpClient> http;
    std::function<void()> wroteWas;
    link::HidApi* hidWas = nullptr;
    topology::UsbSource* usbWas = nullptr;
    catalogue::HttpClient* httpWas = nullptr;
};

struct RunState {
    CommandLine& cl;
    Platform& platform;
    log::Logger& logger;
    std::function<std::string()> version;
    Context root;
    std::function<void()> cancel;
    std::unique_ptr<AfterFunc> exitTimer;
    Recorder& recorder;
};

// Starts the recording into `file`: from here on the command reaches the
// sensors and the USB tree through the recording layers.
Error startRecording(RunState& st, const std::string& file) {
    Recorder& r = st.recorder;
    auto rec = link::Recording::create(file, st.platform.program, st.version(), link::withoutPasswords(r.args),
                                       {st.platform.catalogueUrl, st.platform.firmwareKeyPem});
    if (!rec) return exitError(rec.error().message(), 1);
    r.file = std::move(*rec);
    r.hidWas = st.platform.hid;
    r.usbWas = st.platform.usb;
    r.httpWas = st.platform.http;
    r.wroteWas = st.platform.wrote;
    st.platform.wrote = [rec = r.file.get(), was = r.wroteWas] {
        rec->wrote();
        if (was) was();
    };
    if (st.platform.http) {
        r.http = std::make_unique<RecordingHttpClient>(*st.platform.http, *r.file);
        st.platform.http = r.http.get();
    }
    if (st.platform.usb) {
        r.usb = std::make_unique<link::RecordingUsbSource>(*st.platform.usb, *r.file);
        st.platform.usb = r.usb.get();
    }
    if (st.platform.hid) {
        r.hid = std::make_unique<link::RecordingHidApi>(*st.platform.hid, r.usbWas, *r.file);
        st.platform.hid = r.hid.get();
    }
    return {};
}

// Runs the actions of the global options given on the command line; an error
// ends the run before any command.
Error optionActions(RunState& st) {
    for (const ParsedOption& o : st.cl.root().options) {
        if (o.given() == 0) continue;
        const std::string& name = o.def->name;
        if (name == "force-color") {
            if (o.flag) st.platform.colour = true;
        } else if (name == "exit-after") {
            Command c(st.cl.root(), st.root, st.platform);
            st.exitTimer = std::make_unique<AfterFunc>(c.Duration("exit-after"), st.cancel);
            if (const Error& e = st.exitTimer->err()) return exitErrorf(1, e, "exit-after: {}", e);
        } else if (name == "record") {
            Command c(st.cl.root(), st.root, st.platform);
            if (Error e = startRecording(st, c.String("record"))) return e;
        } else if (name.starts_with("ft4222")) {
            return ErrFT4222NotEnabled();
        }
    }
    return {};
}

Error execute(RunState& st, const std::vector<std::string>& args) {
    ParseOutcome p = st.cl.parse(args);
    if (p.kind == ParseOutcome::Kind::Error) return p.err;
    if (p.kind == ParseOutcome::Kind::Help) {
        writeOut(st.platform, st.cl.help(*p.level));
        return {};
    }
    if (st.cl.versionRequested()) {
        writeOut(st.platform, fmt::format("{} version {}\n", st.platform.program, st.version()));
        return {};
    }

    // Before the command: the verbosity decides the log level, and from here on
    // the libraries log through the program's logger.
    const ParsedOption* verbose = st.cl.root().option("verbose");
    const int level = verbose ? countOf(*verbose) : 0;
    st.logger.SetLogLevel(level);
    log::setLogger(&st.logger);
    if (level >= log::kInfo) log::logger().Infof("{} {}, log level {}", st.platform.program, st.version(), level);

    if (Error e = optionActions(st)) return e;

    const ParsedLevel& l = *p.level;
    if (!l.def->commands.empty()) {  // the application or a group without a command: show what there is
        writeOut(st.platform, st.cl.help(l));
        return {};
    }
    const Handler* h = handlers().find(l.path);
    if (!h) return exitError(fmt::format("command \"{}\" is not available in this build", l.path), 1);
    // The watch (and its thread) starts when the command first needs it; it
    // ends after the command.
    std::optional<InterruptWatch> watch;
    auto interrupted = [&st] {
        // A recording notes the interrupt where it came, before the command ends on it.
        if (st.recorder.file) st.recorder.file->interrupt(st.cancel);
        else st.cancel();
    };
    Command c(l, st.root, st.platform, [&watch, interrupted] { watch.emplace(interrupted); });
    try {
        return (*h)(c);
    } catch (const std::exception& e) {
        // Handlers report with errors; this only keeps a slip from ending in an abort.
        return errorf("internal error: {}", e.what());
    }
}

// The exit status of a run's outcome, with its last message.
int outcome(Platform& platform, const Error& err, int outErr);

}  // namespace

ProcessArguments::ProcessArguments(int argc, char** argv) : args_(processArgumentsOf(argc, argv)) {
    for (auto& a : args_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

int run(int argc, char** argv, Platform& platform) {
    // A reader of our output that goes away (`| head`) shows as a failed write,
    // which ends the run by its normal way out, not as a signal that kills the
    // process before the sensor is told to stop and the link is closed.
#ifndef _WIN32
    ::signal(SIGPIPE, SIG_IGN);
#endif
    // 1. The colour decision of this run, before anything is printed.
    platform.colour = colourAllowed();
    // 2. The program's logger: silent until the verbosity is known.
    log::Logger logger(0, platform.err ? platform.err : log::stderrWriter());
    // 3. The version string, made when first shown (it reads the time zone).
    std::optional<std::string> versionText;
    auto version = [&versionText]() -> std::string {
        if (!versionText) versionText = versionString();
        return *versionText;
    };
    // 4. Internal entries are shown in help only when "--internal" is typed.
    bool hideInternal = true;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args)
        if (a == "--internal") hideInternal = false;
    // 5. The option and command tree.
    CommandLine cl(hideInternal, version, platform.program);

    // Shell completion: print the candidates for the words before the request.
    if (!args.empty() && args.back() == "--generate-bash-completion") {
        args.pop_back();
        writeOut(platform, cl.completion(args));
        return 0;
    }

    // 6. The root context, cancelled by an interrupt or by --exit-after (or
    //    with the context the platform gives).
    auto [root, cancel] = withCancel(platform.context);
    // A failed write of a result ends the run as an interrupt does.
    std::atomic<int> outError{0};
    platform.outFailed = [&outError, cancel = cancel](int e) {
        int none = 0;
        if (outError.compare_exchange_strong(none, e)) cancel();
    };
    platform.outLost = [&outError](int e) {
        int none = 0;
        outError.compare_exchange_strong(none, e);
    };
    Error err;
    Recorder recorder;
    recorder.args = args;
    {
        RunState st{cl, platform, logger, version, root, cancel, nullptr, recorder};
        // 7. Parse and run the command.
        err = execute(st, args);
        st.exitTimer.reset();
    }
    log::setLogger(nullptr);
    platform.outFailed = nullptr;
    platform.outLost = nullptr;
    if (recorder.file) {
        platform.hid = recorder.hidWas;
        platform.usb = recorder.usbWas;
        platform.http = recorder.httpWas;
        platform.wrote = recorder.wroteWas;
    }
    int status = outcome(platform, err, outError.load());
    if (recorder.file) {
        recorder.file->end(status);
        if (Error e = recorder.file->failure()) {
            writeErr(platform, fmt::format("{}\n", e));
            status = std::max(status, 1);
        }
    }
    return status;
}

namespace {

int outcome(Platform& platform, const Error& err, int outErr) {

    // 8. The outcome: an exit error carries its own status; a cancellation by
    //    interrupt only ends the line after the echoed ^C; anything else is a
    //    failure. A reader that went away ended the run as the user wanted it
    //    (status 0, as after an interrupt); any other failed write is a failure
    //    of its own.
    const bool ended = err.same(ErrCanceled());
    if (outErr == EPIPE && (!err || ended)) return 0;
    const bool outFailed = outErr != 0 && outErr != EPIPE;
    if (outFailed) writeErr(platform, fmt::format("error writing to standard output: {}\n", std::strerror(outErr)));
    const int status = outFailed ? 1 : 0;
    if (!err) return status;
    if (auto code = exitCode(err)) {
        if (!err.message().empty()) writeErr(platform, err.message() + "\n");
        return std::max(*code, status);
    }
    if (ended) {
        if (outErr == 0) writeErr(platform, "\n");  // ends the line after the echoed ^C
        return status;
    }
    writeErr(platform, fmt::format("{}\n", err));
    return 1;
}

}  // namespace

}  // namespace orva::cli
