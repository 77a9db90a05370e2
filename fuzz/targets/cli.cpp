// The whole command line, run in-process through the program's frame against
// simulated sensors: argument vectors made of the command tree's own words,
// odd values, files and raw bytes. Every run ends within a bound with an exit
// status, a failure says so on standard error, and nothing of the run stays
// behind (threads, open files, a sensor left streaming).
//
// Input: a header byte, then words until the input ends (at most kMaxWords).
//   header  bits 0-1  standard input: /dev/null, an empty file, a user or a
//                     calibration configuration document
//           bit 2     NO_COLOR set
//           bits 3-4  standard output: taken by the platform, /dev/null, a pipe
//                     nobody reads any more, /dev/full
//           bit 5     the long deadline, when the command is of the firmware or
//                     config group
//           bit 6     the full deadline; without it the short one
//   word    0x00-0xDF  the vocabulary's word of that number (modulo its size)
//           0xE0-0xEF  a file of the run's sandbox (files(), modulo its size)
//           0xF0       the vocabulary's word 224 + the next byte
//           0xF1-0xF3  2, 3 or 4 such words (or raw ones) joined into one
//           0xF4-0xFF  raw: a length byte and that many bytes, up to a NUL
//                      (an argument cannot hold one); '/' reads as '\'
// The vocabulary comes from the command tree (command names and aliases, option
// names with one and two dashes, defaults, the values usage texts quote), the
// frame's own words, the sensors' serial numbers and paths, the configuration
// documents the program itself reads out of the sensors, and a list of odd values.
//
// Commands may write files: every path an input can name lies in the sandbox
// (a directory of this process, laid out anew before each run), so no input can
// write elsewhere, also when run as root: no vocabulary word starts with '/' or
// holds "..", raw words hold no '/', and the absolute paths are the sandbox's
// files (a ".." joined to one of them stays inside the sandbox).
//
// ORVA_FUZZ_CLI_SHOW=1 prints the vocabulary, and each run's arguments, status
// and standard error.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "build_settings.h"
#include "cli/platform.h"
#include "cli/tree.h"
#include "fuzz_support.h"
#include "link/hid.h"
#include "sim/firmware_package.h"
#include "sim/maker_server.h"
#include "sim/scenario.h"
#include "sim/sensor.h"
#include "sim/usb_tree.h"
#include "sim/virtual_bus.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ORVA_FUZZ_LSAN 1
#endif
#endif
#include "topology/source.h"

using namespace orva;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A command runs this long, then it is cancelled as by Ctrl-C (streams and
// endless readings end only so); after that it has kGrace to end. The short
// deadline cuts an endless command early, for more runs per second; the full
// one lets a listener serve its sensors and a fast mode run a while. The long
// deadline lets the commands of the firmware and config groups finish (a
// firmware upgrade waits for the sensor to come back in its bootloader); an
// endless command would only spend it waiting.
constexpr auto kShortDeadline = 8ms;
constexpr auto kDeadline = 40ms;
constexpr auto kLongDeadline = 2s;
constexpr auto kGrace = 5s;
constexpr size_t kMaxWords = 24;
// Standard error kept per run, for the checks and a finding's report.
constexpr size_t kKeptText = 4096;

// ---- The simulated sensors

// orva-sim's built-in set (a climate sensor on a maker's hub, a fast vibration
// sensor on a root port), made quick: answers without latency, short conversions,
// stores and restarts, small firmware images. Paths in hidapi's port form, which the
// program reads for the hub chain: a path in /dev could be written by a command.
const sim::Scenario& scenario() {
    static const sim::Scenario sc = [] {
        sim::Scenario s = sim::defaultScenario();
        for (auto& sensor : s.sensors) {
            sensor.path = sensor.port + ":1.0";
            sensor.latency = Duration::zero();
            auto& c = sensor.config;
            c.leadTimeMs = 1;
            c.conversionTimeMs = std::min<uint16_t>(c.conversionTimeMs, 2);
            c.pauseTimeMs = 0;
            c.warmup = 1ms;
            c.configStoreTime = 2ms;
            c.bootloader.busy = 2ms;
            c.restartOff = 2ms;
            c.restartDown = 10ms;
        }
        s.maker.imageSize = 512;
        return s;
    }();
    return sc;
}

sim::MakerServer& maker() {
    static sim::MakerServer* m = new sim::MakerServer(settings::kCatalogueUrl, scenario().maker);
    return *m;
}

// The key the maker's packages verify with.
const std::string& makerKeyPem() {
    static const std::string pem = sim::MakerKey::process().publicPem();
    return pem;
}

// ---- The sandbox

// A directory of this process on a memory file system (commands sync what they
// write), emptied before each run: "run" is the working directory of the
// command and holds the files below. The sensors store nothing: what a run
// changes in them lives as long as the run.
struct Sandbox {
    std::string root;
    std::string run() const { return root + "/run"; }
};

const Sandbox& sandbox() {
    static const Sandbox* s = [] {
        std::string base = "/dev/shm";
        if (::access(base.c_str(), W_OK) != 0) {
            const char* t = std::getenv("TMPDIR");
            base = t && *t == '/' ? t : "/tmp";
        }
        std::string tmpl = base + "/orva-fuzz-cli-XXXXXX";
        FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
        auto* made = new Sandbox{tmpl};  // lives on for the exit handler below
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(sandbox().root, ec);
        });
        return made;
    }();
    return *s;
}

// What the sandbox holds besides the files the commands write; made once by
// the program itself (makeFixtures).
struct Fixtures {
    std::string userDoc, calibrationDoc;  // as config read-user / read-calibration print them
    std::string privateKey, publicKey;    // as signature create writes them
};

// Files an input can name (0xE0-0xEF), absolute or relative to the run's
// directory. Their order is part of the input form (seeds name them by number).
const std::vector<std::string>& files() {
    static const std::vector<std::string> f = [] {
        const std::string d = sandbox().run() + "/";
        return std::vector<std::string>{
            d + "user.json",         // 0  a user configuration document
            d + "calibration.json",  // 1  a calibration configuration document
            d + "key.pem",           // 2  an Ed25519 private key
            d + "key.pub.pem",       // 3  its public key
            d + "garbage",           // 4  neither JSON nor PEM
            d + "empty",             // 5  an empty file
            d + "dir",               // 6  a directory
            d + "missing",           // 7  nothing there
            d + "dir/new.json",      // 8  nothing there yet, in a directory that is
            d + "null",              // 9  a link to /dev/null
            d + "zero",              // 10 a link to /dev/zero: endless input
            d + "link.json",         // 11 a link to user.json
            "out.json",              // 12 relative, nothing there yet
            ".",                     // 13 the working directory
            "..",                    // 14 the sandbox itself
            "nodir/x.pem",           // 15 in a directory that is not there
        };
    }();
    return f;
}

// The run directory's own entries: files with their content, links with their
// target, and one empty directory.
struct Entry {
    std::string name;
    enum Kind { File, Link, Dir } kind;
    std::string content;  // of a file; the target of a link
};

std::vector<Entry> layout(const Fixtures& fx) {
    std::vector<Entry> l{
        {"calibration.json", Entry::File, fx.calibrationDoc},
        {"dir", Entry::Dir, {}},
        {"empty", Entry::File, {}},
        {"garbage", Entry::File, std::string("{\"id\": 1, \"config\": [\x00\xff\n-----BEGIN", 34)},
        {"key.pem", Entry::File, fx.privateKey},
        {"key.pub.pem", Entry::File, fx.publicKey},
        {"link.json", Entry::Link, "user.json"},
        {"null", Entry::Link, "/dev/null"},
        {"user.json", Entry::File, fx.userDoc},
        {"zero", Entry::Link, "/dev/zero"},
    };
    return l;  // in name order
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> n;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return n;
    alignas(8) char buf[4096];
    for (long got; (got = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long off = 0; off < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            if (std::string_view name = e->d_name; name != "." && name != "..") n.emplace_back(name);
            off += e->d_reclen;
        }
    }
    ::close(fd);
    std::sort(n.begin(), n.end());
    return n;
}

std::optional<std::string> readText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

void writeText(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Whether the sandbox holds the run directory as laid out and nothing else.
bool intact(const std::vector<Entry>& want) {
    const Sandbox& s = sandbox();
    if (names(s.root) != std::vector<std::string>{"run"}) return false;
    const std::vector<std::string> have = names(s.run());
    if (have.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
        const Entry& e = want[i];
        const std::string path = s.run() + "/" + e.name;
        struct stat st {};
        if (have[i] != e.name || ::lstat(path.c_str(), &st) != 0) return false;
        switch (e.kind) {
            case Entry::File:
                if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || readText(path) != e.content) return false;
                break;
            case Entry::Link: {
                char target[256];
                const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
                if (!S_ISLNK(st.st_mode) || n < 0 || std::string_view(target, static_cast<size_t>(n)) != e.content)
                    return false;
                break;
            }
            case Entry::Dir:
                if (!S_ISDIR(st.st_mode) || !names(path).empty()) return false;
                break;
        }
    }
    return true;
}

// Lays out the run's files in an empty sandbox, unless the last run left them
// as they were (most runs write nothing).
void resetSandbox(const Fixtures& fx) {
    static const Fixtures* laidOut = nullptr;
    const std::vector<Entry> want = layout(fx);
    if (laidOut == &fx && intact(want)) return;
    const Sandbox& s = sandbox();
    std::error_code ec;
    for (const auto& name : names(s.root)) fs::remove_all(s.root + "/" + name, ec);
    FUZZ_CHECK(::mkdir(s.run().c_str(), 0755) == 0);
    for (const Entry& e : want) {
        const std::string path = s.run() + "/" + e.name;
        switch (e.kind) {
            case Entry::File: writeText(path, e.content); break;
            case Entry::Link: FUZZ_CHECK(::symlink(e.content.c_str(), path.c_str()) == 0); break;
            case Entry::Dir: FUZZ_CHECK(::mkdir(path.c_str(), 0755) == 0); break;
        }
    }
    laidOut = &fx;
}

// ---- One run

// The simulated sensors of one run and the hub tree they hang in, plugged in
// when the program first looks for a sensor: most command lines never get
// that far, and a bus costs a thread.
class Sensors final : public link::HidApi, public topology::UsbSource {
public:
    std::vector<link::DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        return bus().enumerate(vendorId, productId);
    }
    Result<std::unique_ptr<link::HidDevice>> openPath(const std::string& path) override {
        return bus().openPath(path);
    }
    Result<std::unique_ptr<topology::Node>> Open(const std::string& name) override { return tree().Open(name); }
    Result<std::string> RootHubName(topology::Node& hc) override { return tree().RootHubName(hc); }
    Result<uint8_t> PortCount(topology::Node& hub) override { return tree().PortCount(hub); }
    Result<topology::ConnectionInfo> Connection(topology::Node& hub, uint32_t port) override {
        return tree().Connection(hub, port);
    }
    Result<std::string> HubName(topology::Node& hub, uint32_t port) override { return tree().HubName(hub, port); }
    Result<std::string> DriverKeyName(topology::Node& hub, uint32_t port) override {
        return tree().DriverKeyName(hub, port);
    }
    Result<std::unique_ptr<topology::Device>> New(const std::string& instanceId) override {
        return tree().New(instanceId);
    }

    // Ends the simulation; returns the serial numbers of the sensors it left
    // in autonomous mode.
    std::vector<std::string> end() {
        std::vector<std::string> streaming;
        if (!bus_) return streaming;
        for (const auto& port : bus_->ports()) {
            auto s = std::dynamic_pointer_cast<sim::SimSensor>(bus_->device(port.path));
            if (s && port.plugged && s->mode() == sim::SensorMode::Autonomous) streaming.push_back(port.info.Serial);
        }
        sim::endScenario(*bus_);
        return streaming;
    }

private:
    sim::VirtualBus& bus() {
        std::call_once(started_, [this] {
            bus_ = std::make_unique<sim::VirtualBus>();
            bus_->keepWritten(0);
            if (Error e = sim::startScenario(*bus_, scenario(), "")) {
                std::fprintf(stderr, "fuzz_cli: the simulated sensors do not start: %s\n", e.message().c_str());
                std::abort();
            }
            tree_ = std::make_unique<sim::VirtualUsbTree>(*bus_);
        });
        return *bus_;
    }
    sim::VirtualUsbTree& tree() {
        bus();
        return *tree_;
    }

    std::once_flag started_;
    std::unique_ptr<sim::VirtualBus> bus_;
    std::unique_ptr<sim::VirtualUsbTree> tree_;
};


struct Outcome {
    int status = -1;
    std::string out, err;  // the first kKeptText bytes of each
    size_t outBytes = 0, errBytes = 0;
    std::vector<std::string> streaming;  // serials of the sensors left in autonomous mode
    bool cancelled = false;              // at the deadline
    std::chrono::steady_clock::duration took{};
};

// The standard streams and the working directory of this process, given back
// after each run.
struct Streams {
    int in = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    int out = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
    int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
};

const Streams& savedStreams() {
    static const Streams s;
    return s;
}

// A stream the run reads or writes: a file opened for it, or one end of a pipe.
int openStdin(int kind) {
    const std::string d = sandbox().run() + "/";
    switch (kind & 3) {
        case 0: return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        case 1: return ::open((d + "empty").c_str(), O_RDONLY | O_CLOEXEC);
        case 2: return ::open((d + "user.json").c_str(), O_RDONLY | O_CLOEXEC);
        default: return ::open((d + "calibration.json").c_str(), O_RDONLY | O_CLOEXEC);
    }
}

// -1: the platform takes standard output.
int openStdout(int kind) {
    switch (kind & 3) {
        case 0: return -1;
        case 1: return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        case 2: {  // the reader went away: every write fails with EPIPE
            int p[2];
            FUZZ_CHECK(::pipe2(p, O_CLOEXEC) == 0);
            ::close(p[0]);
            return p[1];
        }
        default: return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
}

// Entries of a directory of /proc, read without allocating (every run asks four times).
size_t countEntries(const char* dir) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    alignas(8) char buf[4096];
    size_t n = 0;
    for (long got; (got = ::syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long off = 0; off < got;) {
            ++n;
            off += reinterpret_cast<const struct dirent64*>(buf + off)->d_reclen;
        }
    }
    ::close(fd);
    return n;
}

// How long the threads of this process have waited, all told, for a processor
// while ready to run (the second field of each thread's schedstat), in
// nanoseconds: what a loaded machine takes from the process, as against the
// time it sleeps on its own.
uint64_t waitedForCpu() {
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    alignas(8) char buf[4096];
    uint64_t sum = 0;
    for (long got; (got = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
        for (long off = 0; off < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            off += e->d_reclen;
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char path[sizeof "/proc/self/task//schedstat" + sizeof e->d_name];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", e->d_name);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // a thread that just ended
            char text[96] = {};
            const ssize_t n = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            unsigned long long ran = 0, waited = 0;
            if (n > 0 && std::sscanf(text, "%llu %llu", &ran, &waited) == 2) sum += waited;
        }
    }
    ::close(dir);
    return sum;
}

std::string printable(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) {
        s += s.empty() ? "'" : " '";
        for (unsigned char c : w) {
            if (c == '\'') s += "'\\''";
            else if (c < 0x20 || c == 0x7F) s += fmt::format("\\x{:02x}", c);
            else s += static_cast<char>(c);
        }
        s += '\'';
    }
    return s;
}

// Text written by the run's threads, kept up to kKeptText bytes.
class Capture {
public:
    void add(std::string_view s) {
        std::lock_guard lk(m_);
        bytes_ += s.size();
        text_.append(s.substr(0, kKeptText - std::min(kKeptText, text_.size())));
    }
    std::string text() const {
        std::lock_guard lk(m_);
        return text_;
    }
    size_t bytes() const {
        std::lock_guard lk(m_);
        return bytes_;
    }

private:
    mutable std::mutex m_;
    std::string text_;
    size_t bytes_ = 0;
};

// Cancels a run at its deadline, and ends the process when the run has not
// ended kGrace later. One thread serves every run.
class Watchdog {
public:
    // A thread of the process's own, started with the watchdog as its argument:
    // nothing on the heap that only the thread refers to, which a leak check
    // would take for lost.
    Watchdog() {
        pthread_t th;
        auto run = [](void* self) -> void* {
            static_cast<Watchdog*>(self)->loop();
            return nullptr;
        };
        if (::pthread_create(&th, nullptr, run, this) != 0) {
            std::fprintf(stderr, "fuzz_cli: the watchdog's thread cannot be started\n");
            std::abort();
        }
        ::pthread_detach(th);
    }

    void arm(Duration deadline, std::function<void()> cancel, std::function<void()> overdue) {
        {
            std::lock_guard lk(m_);
            cancel_ = std::move(cancel);
            overdue_ = std::move(overdue);
            deadline_ = std::chrono::steady_clock::now() + deadline;
            armed_ = true;
            ++run_;
        }
        cv_.notify_all();
    }
    // Returns whether the run was cancelled at its deadline.
    bool disarm() {
        bool cancelled;
        {
            std::lock_guard lk(m_);
            armed_ = false;
            cancel_ = nullptr;
            overdue_ = nullptr;
            cancelled = cancelledRun_ == run_;
        }
        cv_.notify_all();
        return cancelled;
    }

private:
    void loop() {
        std::unique_lock lk(m_);
        for (;;) {
            if (!armed_) {
                cv_.wait(lk);
                continue;
            }
            const uint64_t run = run_;
            auto over = [&] { return !armed_ || run_ != run; };
            if (cv_.wait_until(lk, deadline_, over)) continue;
            auto cancel = cancel_;  // a copy: the run may end meanwhile
            cancelledRun_ = run;
            lk.unlock();
            cancel();
            lk.lock();
            if (graceEnds(lk, over)) continue;
            overdue_();
        }
    }

    // Waits up to kGrace for the run to end; false when it did not. Only time
    // in which the process could run counts: a slice that took far longer than
    // asked (the process was stopped) counts as the slice's own length, and one
    // in which its threads waited for a processor longer than half the slice
    // (starved on a loaded machine) not at all, so that no pause passes for a
    // hang. A run that sleeps or waits on a lock for ever is not starved.
    template <typename Over>
    bool graceEnds(std::unique_lock<std::mutex>& lk, Over over) {
        constexpr auto kSlice = 100ms;
        std::chrono::steady_clock::duration ran{};
        while (ran < kGrace) {
            // A run that ended is counting its open files: nothing of the
            // watchdog's may be open then.
            if (over()) return true;
            const auto before = std::chrono::steady_clock::now();
            const uint64_t waitedBefore = waitedForCpu();
            if (cv_.wait_until(lk, before + kSlice, over)) return true;
            const auto took = std::chrono::steady_clock::now() - before;
            const uint64_t waited = waitedForCpu();
            const bool starved = waited > waitedBefore && std::chrono::nanoseconds(waited - waitedBefore) > kSlice / 2;
            if (!starved) ran += std::min<std::chrono::steady_clock::duration>(took, 2 * kSlice);
        }
        return false;
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false;
    uint64_t run_ = 0;
    uint64_t cancelledRun_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::function<void()> cancel_, overdue_;
};

Watchdog& watchdog() {
    static Watchdog* w = new Watchdog;  // runs for the whole process
    return *w;
}

// Whether the command a run names is one of the firmware or config group: the
// first word that names a command of the tree (or an alias of one) decides, as
// for the program, unless an option took it as its value. An endless command
// that merely carries such a word among its arguments is cut at the short or
// full deadline: waiting the long one out would only print readings.
bool inGroupThatTakesLong(const std::vector<std::string>& words) {
    for (const auto& w : words) {
        for (const auto& c : cli::commandTree().commands) {
            if (c.name != w && std::find(c.aliases.begin(), c.aliases.end(), w) == c.aliases.end()) continue;
            return c.name == "firmware" || c.name == "config";
        }
    }
    return false;
}

// Runs orva-cmd with `words` on fresh simulated sensors, bounded by a deadline.
// The sandbox must be laid out.
Outcome runOnce(const std::vector<std::string>& words, int header = 0) {
    const Sandbox& sb = sandbox();
    Sensors sensors;
    Capture out, err;
    cli::Platform p;
    p.hid = &sensors;
    p.usb = &sensors;
    p.http = &maker();
    p.catalogueUrl = settings::kCatalogueUrl;
    p.firmwareKeyPem = makerKeyPem();
    p.err = [&err](std::string_view s) { err.add(s); };

    const int in = openStdin(header);
    const int outFd = openStdout(header >> 3);
    FUZZ_CHECK(in >= 0);
    FUZZ_CHECK(::dup2(in, 0) == 0);
    ::close(in);
    if (outFd < 0) {
        p.out = [&out](std::string_view s) { out.add(s); };
    } else {
        FUZZ_CHECK(::dup2(outFd, 1) == 1);
        ::close(outFd);
    }
    if (header & 4) ::setenv("NO_COLOR", "1", 1);
    else ::unsetenv("NO_COLOR");
    FUZZ_CHECK(::chdir(sb.run().c_str()) == 0);

    std::vector<std::string> all{"orva-cmd"};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto [bound, cancel] = withCancel(Context::background());
    p.context = bound;
    const bool takesLong = (header & 0x20) && inGroupThatTakesLong(words);
    const auto deadline = takesLong ? kLongDeadline : (header & 0x40) ? kDeadline : kShortDeadline;
    watchdog().arm(deadline, cancel, [&words, &err] {
        std::fprintf(stderr, "fuzz_cli: property broken: orva-cmd %s still runs %lld ms after it was cancelled\n",
                     printable(words).c_str(), static_cast<long long>(kGrace / 1ms));
        std::fprintf(stderr, "fuzz_cli: its standard error so far:\n%s\n", err.text().c_str());
        std::abort();
    });
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    o.status = cli::run(static_cast<int>(all.size()), argv.data(), p);
    o.took = std::chrono::steady_clock::now() - start;
    o.cancelled = watchdog().disarm();

    o.streaming = sensors.end();

    const Streams& saved = savedStreams();
    FUZZ_CHECK(::dup2(saved.in, 0) == 0);
    FUZZ_CHECK(::dup2(saved.out, 1) == 1);
    FUZZ_CHECK(::fchdir(saved.cwd) == 0);
    o.out = out.text();
    o.outBytes = out.bytes();
    o.err = err.text();
    o.errBytes = err.bytes();
    return o;
}

// ---- The fixtures, made by the program itself

Fixtures makeFixtures() {
    Fixtures fx;
    fx.userDoc = "{}";
    fx.calibrationDoc = "{}";
    resetSandbox(fx);
    const std::string serial = std::to_string(scenario().sensors.front().config.serial);
    auto readOut = [&](std::vector<std::string> words) {
        Outcome o = runOnce(words);
        if (o.status != 0 || o.out.empty() || o.outBytes > kKeptText) {
            std::fprintf(stderr, "fuzz_cli: orva-cmd %s: status %d\n%s\n", printable(words).c_str(), o.status,
                         o.err.c_str());
            std::abort();
        }
        while (!o.out.empty() && o.out.back() == '\n') o.out.pop_back();
        return o.out;
    };
    fx.userDoc = readOut({"--no-color", "-s", serial, "config", "read-user"});
    fx.calibrationDoc = readOut({"--no-color", "-s", serial, "config", "read-calibration"});
    const std::string key = sandbox().run() + "/made";
    Outcome o = runOnce({"signature", "create", key});
    auto slurp = [](const std::string& path) {
        auto text = readText(path);
        FUZZ_CHECK(text.has_value());
        return *text;
    };
    FUZZ_CHECK(o.status == 0);
    fx.privateKey = slurp(key + ".pem");
    fx.publicKey = slurp(key + ".pub.pem");
    return fx;
}

// ---- The vocabulary

class Words {
public:
    void add(const std::string& w) {
        // No way out of the sandbox: see the head of this file.
        FUZZ_CHECK(w.empty() || (w[0] != '/' && w.find("..") == std::string::npos));
        if (seen_.insert(w).second) list_.push_back(w);
    }
    const std::vector<std::string>& list() const { return list_; }

private:
    std::set<std::string> seen_;
    std::vector<std::string> list_;
};

// The values a usage text shows: what stands in single quotes ('-1', '+F'),
// and the choices of "human|json".
void addUsageValues(const std::string& usage, Words& w) {
    for (size_t a = usage.find('\''); a != std::string::npos; a = usage.find('\'', a + 1)) {
        size_t b = usage.find('\'', a + 1);
        if (b == std::string::npos) break;
        w.add(usage.substr(a + 1, b - a - 1));
        a = b;
    }
    size_t start = 0;
    while (start < usage.size()) {
        size_t end = usage.find(' ', start);
        if (end == std::string::npos) end = usage.size();
        std::string token = usage.substr(start, end - start);
        if (token.find('|') != std::string::npos) {
            w.add(token);
            size_t s = 0;
            for (size_t bar; (bar = token.find('|', s)) != std::string::npos; s = bar + 1) w.add(token.substr(s, bar - s));
            w.add(token.substr(s));
        }
        start = end + 1;
    }
}

void addTreeWords(const cli::CommandSpec& c, Words& w) {
    for (const auto& o : c.options) {
        std::vector<std::string> names{o.name};
        names.insert(names.end(), o.aliases.begin(), o.aliases.end());
        for (const auto& n : names) {
            w.add(cli::dashed(n));
            // The other number of dashes, and a letter alone to join into
            // combined short options ("-vvq").
            w.add((n.size() == 1 ? "--" : "-") + n);
            if (n.size() == 1) w.add(n);
        }
        if (!o.defaultValue.empty()) w.add(o.defaultValue);
        if (!o.defaultText.empty()) w.add(o.defaultText);
        addUsageValues(o.usage, w);
    }
    for (const auto& sub : c.commands) {
        w.add(sub.name);
        for (const auto& a : sub.aliases) w.add(a);
        addTreeWords(sub, w);
    }
}

std::vector<std::string> vocabulary(const Fixtures& fx) {
    Words w;
    addTreeWords(cli::commandTree(), w);
    // The frame's own words.
    for (const char* s : {"--help", "-h", "--version", "--internal", "--generate-bash-completion", "--", "-", "="})
        w.add(s);
    // The sensors, and ones that are not there.
    for (const auto& s : scenario().sensors) {
        const std::string serial = std::to_string(s.config.serial);
        w.add(serial);
        w.add(s.path);
        w.add(s.port);
        w.add(serial + "+F");
        w.add(serial + "+5ms");
        w.add(s.path + "+f");
    }
    for (const char* s : {"100000", "4294967295", "4294967296", "1-9:1.0", "hidraw3"}) w.add(s);
    // Odd values: numbers at their limits and in every base, durations, signs,
    // texts a parser might take for something else.
    for (const char* s :
         {"-1", "0", "1", "2", "3", "7", "10", "255", "256", "65535", "65536", "0x10", "0X1f", "0o17", "0b101", "010",
          "08", "-0", "+5", "1e3", "1.5", "2147483647", "2147483648", "-2147483649", "9223372036854775807",
          "9223372036854775808", "-9223372036854775808", "18446744073709551615", "18446744073709551616",
          "1ns", "1us", "1µs", "1ms", "5ms", "100ms", "1s", "1.5s", "-1s", "0s", "1m30s", "1h", "2562047h",
          "9223372037s", "+1ms", "+0", "+-1s", "+9223372037s", "+F", "+f", "++F", "s", "ms", "[1,2]", "[a,b]",
          "{}", "[]", "null", "true", "false", "yes", "off", "t", "--no-color=false", "--verbose=3", "-vvv", "-vv",
          "-v3", "-c-1", "-q=1", "\xc3\xa9", "\xff\xfe", "\x1b[2J", "%s%n%v{}", " ", "a b", "\\", "~", "*", "?",
          "{\"id\":1}", "{\"id\":2,\"config\":{}}", "{\"id\":1,\"config\":null,\"sensor\":[]}"})
        w.add(s);
    w.add(std::string(300, 'a'));
    // The documents the sensors' configuration reads back as: an argument of
    // config write-user / write-calibration is the document itself.
    w.add(fx.userDoc);
    w.add(fx.calibrationDoc);
    return w.list();
}

// ---- Decoding

struct Setup {
    Fixtures fixtures;
    std::vector<std::string> words;
    bool show = false;
};

const Setup& setup() {
    static const Setup* s = [] {
        savedStreams();
        watchdog();
        auto* st = new Setup;
        st->fixtures = makeFixtures();
        st->words = vocabulary(st->fixtures);
        const char* show = std::getenv("ORVA_FUZZ_CLI_SHOW");
        st->show = show && *show && *show != '0';
        if (st->show) {
            std::fprintf(stderr, "fuzz_cli: %zu words:\n", st->words.size());
            for (size_t i = 0; i < st->words.size(); ++i)
                std::fprintf(stderr, "  %3zu %s\n", i, printable({st->words[i].substr(0, 60)}).c_str());
        }
        return st;
    }();
    return *s;
}

class Decoder {
public:
    Decoder(fuzz::Input& in, const std::vector<std::string>& words) : in_(in), words_(words) {}

    std::vector<std::string> argv() {
        std::vector<std::string> out;
        while (!in_.empty() && out.size() < kMaxWords) out.push_back(word(true));
        return out;
    }

private:
    std::string word(bool mayJoin) {
        const uint8_t k = in_.byte();
        if (k < 0xE0) return words_[k % words_.size()];
        if (k < 0xF0) return files()[(k - 0xE0) % files().size()];
        if (k == 0xF0) return words_[(224u + in_.byte()) % words_.size()];
        if (k < 0xF4) {
            if (!mayJoin) return words_[k % words_.size()];
            std::string s;
            for (int i = 0; i < 2 + (k - 0xF1); ++i) s += word(false);
            return s;
        }
        auto raw = in_.take(in_.byte());
        std::string s;
        for (uint8_t c : raw) {
            if (c == 0) break;
            s += c == '/' ? '\\' : static_cast<char>(c);
        }
        return s;
    }

    fuzz::Input& in_;
    const std::vector<std::string>& words_;
};

}  // namespace

// A finding is written while its command runs in the sandbox: where findings
// go is made absolute (by default the directory the fuzzer started in). The
// process-wide parts are set up here.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> args;
    const std::string cwd = fs::current_path().string() + "/";
    bool named = false;
    bool leaks = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (a.starts_with("-detect_leaks=")) leaks = true;
        for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            if (!a.starts_with(flag)) continue;
            named = true;
            if (a.size() > flag.size() && a[flag.size()] != '/') a.insert(flag.size(), cwd);
        }
        texts.push_back(std::move(a));
    }
    if (!named) texts.insert(texts.begin() + 1, "-artifact_prefix=" + cwd);
    // A run brings up what lives for the rest of the process (libraries opened
    // on first use, the command table) and leaves the fuzzer's own allocations
    // to the leak check, which then reports them against the input: no run can
    // be told to leak, and the check is off unless asked for.
    // The check at exit goes the same way: it would report what the fuzzer
    // itself allocates on this thread after this point.
    if (!leaks) {
        texts.insert(texts.begin() + 1, "-detect_leaks=0");
#ifdef ORVA_FUZZ_LSAN
        __lsan_disable();
#endif
    }
    for (auto& t : texts) args.push_back(t.data());
    args.push_back(nullptr);
    *argv = args.data();
    *argc = static_cast<int>(texts.size());
    // What lives for the whole process (the fixtures, the watchdog's thread) is
    // made before the first input, so that it never counts as that input's leak.
    (void)setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& st = setup();
    fuzz::Input in(data, size);
    const int header = in.byte();
    const std::vector<std::string> words = Decoder(in, st.words).argv();

    resetSandbox(st.fixtures);
    const size_t threads = countEntries("/proc/self/task");
    const size_t fds = countEntries("/proc/self/fd");
    Outcome o = runOnce(words, header);
    if (st.show)
        std::fprintf(stderr, "orva-cmd %s\n  status %d%s after %.1f ms, %zu bytes out, %zu bytes err:\n%s\n",
                     printable(words).c_str(), o.status, o.cancelled ? " (cancelled at the deadline)" : "",
                     std::chrono::duration<double, std::milli>(o.took).count(), o.outBytes, o.errBytes, o.err.c_str());

    auto broken = [&](const char* what) {
        std::fprintf(stderr, "fuzz_cli: property broken: %s\n  orva-cmd %s\n  status %d, standard error:\n%s\n", what,
                     printable(words).c_str(), o.status, o.err.c_str());
        std::abort();
    };
    // An exit status a shell reads as such (126 and above mean other things).
    if (o.status < 0 || o.status > 125) broken("exit status out of range");
    // A failure says why.
    if (o.status != 0 && o.err.find_first_not_of(" \t\r\n") == std::string::npos)
        broken("failure without a message");
    // A sensor in fast mode is told to stop on every way out; when that fails, the run says so.
    if (!o.streaming.empty() && o.err.find("stop") == std::string::npos)
        broken(fmt::format("sensor {} left in fast mode", o.streaming.front()).c_str());
    // Nothing of the run stays behind: its threads have ended (one that was
    // joined may take a moment to leave the list) and its files are closed.
    size_t threadsAfter = countEntries("/proc/self/task");
    for (int i = 0; i < 50 && threadsAfter > threads; ++i) {
        std::this_thread::sleep_for(2ms);
        threadsAfter = countEntries("/proc/self/task");
    }
    if (threadsAfter > threads) broken(fmt::format("{} threads left running", threadsAfter - threads).c_str());
    if (size_t after = countEntries("/proc/self/fd"); after > fds)
        broken(fmt::format("{} files left open", after - fds).c_str());
    return 0;
}
