// Replay of a recorded run: reads the JSON lines of a recording and plays the
// recorded sensors back, one report at a time, to the program that runs now.
#include "sim/replay.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/thread.h"
#include "base/json.h"
#include "sim/wire.h"

namespace orva::sim {

namespace {

using Clock = std::chrono::steady_clock;
using json::Json;

constexpr const char* kFormat = "orva-recording";
// What stands for one hidden byte (a password hash) in a recorded report.
constexpr std::string_view kAnyByte = "??";

// One recorded event of a link.
struct Event {
    std::string type;  // "write", "read", "unplug", "timeouts", "close"
    int line = 0;
    int64_t tUs = 0;
    Json j;
};

// One recorded opening of a device and what went over it.
struct LinkRecord {
    std::string path;
    int line = 0;
    int64_t tUs = 0;
    std::string error;  // the open failed
    link::DeviceInfo info;
    std::vector<Event> events;
};

struct Enumeration {
    int line = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::vector<link::DeviceInfo> devices;
};

// A report's bytes as lower-case hex, trailing zero bytes left out.
std::string hexOf(std::span<const uint8_t> bytes) {
    size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    std::string out;
    for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

// Whether the written hex is the recorded one; a hidden byte matches any byte.
bool sameReport(std::string want, std::string got) {
    const size_t n = std::max(want.size(), got.size());
    want.resize(n, '0');
    got.resize(n, '0');
    for (size_t i = 0; i + 1 < n; i += 2) {
        if (std::string_view(want).substr(i, 2) == kAnyByte) continue;
        if (want.compare(i, 2, got, i, 2) != 0) return false;
    }
    return true;
}

Result<std::vector<uint8_t>> bytesOf(const std::string& hex, size_t size) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > size) return Error::make("bad report data");
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < hex.size() / 2; ++i) {
        unsigned v = 0;
        for (char c : hex.substr(2 * i, 2)) {
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else
                return Error::make("bad report data");
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return out;
}

// How long after the recorded moment a command that has not written the
// recorded results is interrupted all the same.
constexpr auto kShortfallGrace = std::chrono::seconds(5);

// How many unmatched recorded writes a written report is looked for among:
// two requests of two threads may swap their turns, nothing more.
constexpr size_t kReorderWindow = 2;

// Where a request's checksum is in an output report (report number first):
// after address, command and, with the data flag, the length and the data.
size_t checksumAt(std::span<const uint8_t> report) {
    if (report.size() < 3) return report.size();
    return (report[2] & 0x20) && report.size() > 3 ? 4 + size_t{report[3]} : 3;
}

// Whether a written request's checksum is right.
bool intact(std::span<const uint8_t> report) {
    const size_t at = checksumAt(report);
    return at < report.size() && at > 1 && wire::crc8(report.subspan(1, at - 1)) == report[at];
}

// A request without its sequence number and checksum: the same request under
// any number.
std::vector<uint8_t> requestKey(std::span<const uint8_t> report) {
    const size_t at = std::min(checksumAt(report), report.size());
    std::vector<uint8_t> key(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(at));
    if (key.size() > 2) key[2] &= 0x3F;
    return key;
}

// Makes a recorded answer echo `seq`: its sequence bits and its checksum
// (a checksum that was wrong stays wrong by as much).
void echo(std::vector<uint8_t>& answer, uint8_t seq) {
    if (answer.size() < 3 || (answer[1] >> 6) == seq) return;
    const size_t at = 3 + size_t{answer[2]};
    if (at >= answer.size()) return;
    const std::span<const uint8_t> head(answer.data(), at);
    const uint8_t off = static_cast<uint8_t>(answer[at] ^ wire::crc8(head));
    answer[1] = static_cast<uint8_t>((answer[1] & 0x3F) | (seq << 6));
    answer[at] = static_cast<uint8_t>(wire::crc8(head) ^ off);
}

link::DeviceInfo deviceOf(const Json& j) {
    link::DeviceInfo d;
    d.Path = j.value("path", "");
    d.VendorID = j.value<uint16_t>("vendor_id", 0);
    d.ProductID = j.value<uint16_t>("product_id", 0);
    d.Release = j.value<uint16_t>("release", 0);
    d.Serial = j.value("serial", "");
    d.Manufacturer = j.value("manufacturer", "");
    d.Product = j.value("product", "");
    d.UsagePage = j.value<uint16_t>("usage_page", 0);
    d.Usage = j.value<uint16_t>("usage", 0);
    d.Interface = j.value("interface", 0);
    d.BusType = j.value("bus_type", 0);
    return d;
}

std::string treeKey(const std::string& op, const std::string& of, std::optional<uint32_t> port) {
    return op + "\n" + of + "\n" + (port ? std::to_string(*port) : "");
}

}  // namespace

// ---- The recording and the state of its replay, shared by the devices.

class ReplayCore {
public:
    std::string file;
    std::vector<LinkRecord> links;
    std::vector<Enumeration> enumerations;
    std::map<std::string, Json> tree;
    std::map<std::string, std::deque<Json>> downloads;  // by address, in order
    std::optional<int> endStatus;  // none: the recording was cut short
    std::optional<std::string> firmwareKey;
    std::optional<std::string> catalogueUrl;
    int recordedReports = 0;
    // The console interrupt that ended the recorded command: its line, its
    // time, and how many results and messages the command had written by then.
    struct Interrupt {
        int line = 0;
        int64_t tUs = 0;
        uint64_t writesOut = 0;
    };
    std::optional<Interrupt> interrupt;
    // The machine's recorded answers about the user, and about each node.
    std::optional<Json> user;
    std::map<std::string, Json> nodes;
    std::map<std::string, Json> holders;

    // ---- Replay state, under m.
    struct Scheduled {
        Clock::time_point due;
        const Event* ev;
        uint8_t seq = 0;  // the sequence number the answer echoes
    };
    struct LinkState {
        bool opened = false;
        std::vector<size_t> writes;  // indices of the recorded writes in events
        std::vector<bool> used;      // per write: matched by a written report
        size_t first = 0;            // the first write not matched yet
        std::optional<size_t> last;  // the event of the last matched write
        std::deque<Scheduled> pending;
        std::thread::id writer;      // the thread that wrote on it last
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<LinkState> state;
    int written = 0;
    std::string failure;
    Clock::time_point started = Clock::now();
    // The last recorded event before the interrupt that the replay has come
    // to (its line, its recorded time, and when the replay came to it): the
    // interrupt follows it at the recorded distance.
    int anchorLine = 0;
    int64_t anchorUs = 0;
    std::optional<Clock::time_point> anchorAt;
    bool interruptDelivered = false;
    bool stopping = false;
    uint64_t output = 0;  // results and messages the command has written
    std::function<void()> deliver;

    void fail(std::string msg) {
        if (failure.empty()) failure = std::move(msg);
        cv.notify_all();
    }

    // Whether the recorded interrupt is still to come.
    bool interruptAhead() const { return interrupt && !interruptDelivered; }

    // Notes that the replay came to the recorded event at `line`.
    void reached(int line, int64_t tUs) {
        if (!interrupt || line > interrupt->line || line < anchorLine) return;
        anchorLine = line;
        anchorUs = tUs;
        anchorAt = Clock::now();
    }

    // When the interrupt is due: once everything recorded before it has
    // happened and the command has written as much as then. A command
    // that falls short (it differs from the recorded one) is
    // interrupted a while after the recorded moment, so that the replay ends.
    std::optional<Clock::time_point> interruptDue() const {
        if (!interruptAhead() || linkFrontier() < interrupt->line) return std::nullopt;
        if (output >= interrupt->writesOut) return Clock::time_point::min();
        return lateInterrupt();
    }

    // The recorded moment of the interrupt, from the last event before it the
    // replay came to, and a grace beyond.
    Clock::time_point lateInterrupt() const {
        const auto from = anchorAt.value_or(started);
        return from + std::chrono::microseconds(std::max<int64_t>(0, interrupt->tUs - (anchorAt ? anchorUs : 0))) +
               kShortfallGrace;
    }

    // Whether something recorded before the interrupt waits for the calling
    // thread: a write on a link it writes on, or an opening.
    bool awaitsCaller() const {
        const auto me = std::this_thread::get_id();
        for (size_t i = 0; i < links.size(); ++i) {
            const LinkState& s = state[i];
            if (!s.opened) {
                if (links[i].line < interrupt->line) return true;
                continue;
            }
            if (s.first < s.writes.size() && links[i].events[s.writes[s.first]].line < interrupt->line &&
                s.writer == me)
                return true;
        }
        return false;
    }

    // Interrupts the command now; with m held, so that no thread of the
    // command takes a step past the interrupt before it has come.
    void interruptNow() {
        interruptDelivered = true;
        if (deliver) deliver();
        cv.notify_all();
    }

    // Interrupts the command when that is due, before the thread that came
    // to the point goes on: the command sees the interrupt where it did when
    // recorded, not a result or an answer later. With m held.
    void interruptIfDue() {
        if (!deliver || stopping || !failure.empty()) return;
        const auto due = interruptDue();
        if (due && Clock::now() >= *due) interruptNow();
    }

    // The command is about to write a result or a message: the interrupt that
    // came after exactly so many comes before the next. Should the recorded run
    // have come to the interrupt by way of other threads' traffic after that
    // many, the writing thread waits for it here, unless that traffic is its own.
    void wrote() {
        std::unique_lock lock(m);
        ++output;
        cv.notify_all();
        if (!interruptAhead() || output != interrupt->writesOut) return interruptIfDue();
        while (deliver && interruptAhead() && !stopping && failure.empty()) {
            const auto due = interruptDue();
            if (due && Clock::now() >= *due) return interruptNow();
            const auto late = lateInterrupt();
            cv.wait_until(lock, late);
        }
    }

    void start() {
        state.resize(links.size());
        for (size_t li = 0; li < links.size(); ++li) {
            for (size_t i = 0; i < links[li].events.size(); ++i)
                if (links[li].events[i].type == "write") state[li].writes.push_back(i);
            state[li].used.assign(state[li].writes.size(), false);
        }
    }

    // The events after a write (or the open) up to the next write, due at
    // their recorded distance from it; answers echo `seq`.
    void schedule(size_t li, size_t from, int64_t t0, std::optional<uint8_t> seq) {
        const auto now = Clock::now();
        LinkRecord& l = links[li];
        LinkState& s = state[li];
        for (size_t i = from; i < l.events.size() && l.events[i].type != "write"; ++i) {
            const Event& ev = l.events[i];
            if (ev.type != "read" && ev.type != "unplug") continue;
            const auto due = now + std::chrono::microseconds(std::max<int64_t>(0, ev.tUs - t0));
            s.pending.push_back({due, &ev, seq.value_or(0xFF)});
        }
        cv.notify_all();
    }

    // The file line of the next thing the replay waits for: enumerations
    // recorded before it are the ones the program can see now.
    int frontier() const {
        const int f = linkFrontier();
        return interruptAhead() ? std::min(f, interrupt->line) : f;
    }

    // The same among the links alone.
    int linkFrontier() const {
        int f = INT_MAX;
        for (size_t i = 0; i < links.size(); ++i) {
            const LinkState& s = state[i];
            if (!s.opened)
                f = std::min(f, links[i].line);
            else if (!s.pending.empty())
                f = std::min(f, s.pending.front().ev->line);
            else if (s.first < s.writes.size())
                f = std::min(f, links[i].events[s.writes[s.first]].line);
        }
        return f;
    }

    // Whether a written report is the recorded request `want` (the same bytes,
    // or the same request under another sequence number).
    static bool matches(const Event& want, std::span<const uint8_t> report) {
        const std::string wantHex = want.j.value("data", "");
        if (want.j.value<size_t>("size", 0) != report.size()) return false;
        if (sameReport(wantHex, hexOf(report))) return true;
        if (wantHex.find('?') != std::string::npos) return false;
        auto bytes = bytesOf(wantHex, report.size());
        return bytes && intact(report) && requestKey(*bytes) == requestKey(report);
    }

    // Whether an output report is the fast-mode worker's poll for new samples:
    // the worker is the one thread that writes on a link beside the command.
    static bool isPoll(std::span<const uint8_t> report) {
        return report.size() > 1 && wire::decodeRequest(report.subspan(1)).req.cmd == wire::kCmdReadNewData;
    }
    static bool isPoll(const Event& write) {
        auto bytes = bytesOf(write.j.value("data", ""), write.j.value<size_t>("size", 0));
        return bytes && isPoll(*bytes);
    }

    // The recorded write a written report is taken for. The fast-mode worker
    // and the command take their turns on a link in another order than when
    // recorded, and the worker polls as often as its timing lets it:
    // - the command's own requests keep their order; the worker's polls
    //   recorded before the next of them (more than the worker makes now) are
    //   passed over;
    // - a poll is the next unmatched write, or the one after it (the command's
    //   request came first when recorded).
    std::optional<size_t> find(const LinkRecord& l, const LinkState& s, std::span<const uint8_t> report) const {
        if (!isPoll(report)) {
            auto k = expected(l, s, report);
            if (k && matches(l.events[s.writes[*k]], report)) return k;
            return std::nullopt;
        }
        size_t seen = 0;
        for (size_t k = s.first; k < s.writes.size() && seen < kReorderWindow; ++k) {
            if (s.used[k]) continue;
            ++seen;
            if (matches(l.events[s.writes[k]], report)) return k;
        }
        return std::nullopt;
    }

    // The recorded write next in line for a written report: the first
    // unmatched one, past the polls for a request of the command's own.
    std::optional<size_t> expected(const LinkRecord& l, const LinkState& s, std::span<const uint8_t> report) const {
        const bool poll = isPoll(report);
        std::optional<size_t> first;
        for (size_t k = s.first; k < s.writes.size(); ++k) {
            if (s.used[k]) continue;
            if (!first) first = k;
            if (poll || !isPoll(l.events[s.writes[k]])) return k;
        }
        return first;
    }

    Error write(size_t li, std::span<const uint8_t> report) {
        std::unique_lock lock(m);
        if (!failure.empty()) return Error::make("replay: stopped");
        const int n = ++written;
        const std::string got = hexOf(report);
        LinkRecord& l = links[li];
        LinkState& s = state[li];
        auto k = find(l, s, report);
        if (!k) {
            if (s.first >= s.writes.size()) {
                if (!endStatus && !l.events.empty() && l.events.back().type != "close" &&
                    l.events.back().type != "unplug")
                    fail(fmt::format(
                        "end of the recording: the program wrote report {} after the recording's last line: {}", n,
                        got));
                else
                    fail(fmt::format("report {} is not in the recording (its link to {} ends before it): written {}",
                                     n, l.path, got));
                return Error::make("replay: not in the recording");
            }
            // A poll asked once more than when recorded (the command's end
            // came a poll later): it goes unanswered, as by a sensor that is
            // busy, and the command's end decides.
            if (s.last && matches(l.events[*s.last], report)) return {};
            const Event& want = l.events[s.writes[expected(l, s, report).value_or(s.first)]];
            fail(fmt::format("report {} differs from the recording: expected {} ({} bytes), written {} ({} bytes)", n,
                             want.j.value("data", ""), want.j.value<size_t>("size", 0), got, report.size()));
            return Error::make("replay: the written report differs from the recording");
        }
        s.used[*k] = true;
        s.writer = std::this_thread::get_id();
        while (s.first < s.writes.size() && s.used[s.first]) ++s.first;
        const size_t at = s.writes[*k];
        s.last = at;
        const Event& want = l.events[at];
        reached(want.line, want.tUs);
        schedule(li, at + 1, want.tUs, report.size() > 2 ? std::optional<uint8_t>(report[2] >> 6) : std::nullopt);
        interruptIfDue();
        if (want.j.contains("error")) return Error::make(want.j.value("error", ""));
        return {};
    }

    // Recorded writes the program did not make, other than polls it made
    // fewer times than recorded.
    size_t unmatched() const {
        size_t n = 0;
        for (size_t li = 0; li < links.size(); ++li) {
            const LinkState& s = state[li];
            for (size_t k = 0; k < s.writes.size(); ++k) {
                if (s.used[k]) continue;
                const Event& ev = links[li].events[s.writes[k]];
                auto mine = bytesOf(ev.j.value("data", ""), ev.j.value<size_t>("size", 0));
                bool repeat = false;
                for (size_t u = 0; u < s.writes.size() && mine && !repeat; ++u) {
                    if (!s.used[u]) continue;
                    const Event& done = links[li].events[s.writes[u]];
                    auto other = bytesOf(done.j.value("data", ""), done.j.value<size_t>("size", 0));
                    repeat = other && requestKey(*other) == requestKey(*mine);
                }
                if (!repeat) ++n;
            }
        }
        return n;
    }

    // Delivers the recorded interrupt when it is due, unless the replay
    // failed or ended first.
    void interruptWhenDue() {
        std::unique_lock lock(m);
        for (;;) {
            if (stopping || !failure.empty() || !interruptAhead()) return;
            const auto due = interruptDue();
            if (due && Clock::now() >= *due) {
                interruptNow();
                return;
            }
            if (due)
                cv.wait_until(lock, *due);
            else
                cv.wait(lock);
        }
    }

    Result<size_t> read(size_t li, std::span<uint8_t> buf, int timeoutMs) {
        std::unique_lock lock(m);
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
        LinkState& s = state[li];
        for (;;) {
            if (!failure.empty()) return Error::make("replay: stopped");
            const auto now = Clock::now();
            // What the sensor sent after the interrupt comes after it.
            const bool held = !s.pending.empty() && interruptAhead() && s.pending.front().ev->line > interrupt->line;
            if (!s.pending.empty() && !held && s.pending.front().due <= now) {
                const Event& ev = *s.pending.front().ev;
                reached(ev.line, ev.tUs);
                cv.notify_all();
                if (ev.type == "unplug") {
                    s.pending.pop_front();
                    interruptIfDue();
                    return Error::make(ev.j.value("error", "device disconnected"));
                }
                const uint8_t seq = s.pending.front().seq;
                s.pending.pop_front();
                auto bytes = bytesOf(ev.j.value("data", ""), ev.j.value<size_t>("size", 0));
                if (!bytes) return bytes.error();
                if (seq <= 3) echo(*bytes, seq);
                const size_t k = std::min(bytes->size(), buf.size());
                std::copy_n(bytes->begin(), k, buf.begin());
                interruptIfDue();
                return k;
            }
            if (now >= deadline) return size_t{0};
            auto until = deadline;
            if (!s.pending.empty() && !held) until = std::min(until, s.pending.front().due);
            cv.wait_until(lock, until);
        }
    }
};

namespace {

class ReplayDevice final : public link::HidDevice {
public:
    ReplayDevice(std::shared_ptr<ReplayCore> core, size_t link, link::DeviceInfo info)
        : core_(std::move(core)), link_(link), info_(std::move(info)) {}
    Error write(std::span<const uint8_t> report) override { return core_->write(link_, report); }
    Result<size_t> read(std::span<uint8_t> buf, int timeoutMs) override { return core_->read(link_, buf, timeoutMs); }
    const link::DeviceInfo& info() const override { return info_; }

private:
    std::shared_ptr<ReplayCore> core_;
    size_t link_;
    link::DeviceInfo info_;
};

struct NamedNode final : topology::Node {
    explicit NamedNode(std::string n) : name(std::move(n)) {}
    std::string name;
};

Error notRecorded(const std::string& op, const std::string& of) {
    return errorf("replay: the recording has no answer to {} of {}", op, of);
}

class ReplayTree;

class ReplayedDevice final : public topology::Device {
public:
    ReplayedDevice(const ReplayTree& tree, std::string id) : tree_(tree), id_(std::move(id)) {}
    Result<std::unique_ptr<topology::Device>> Parent() override;
    Result<std::string> DriverKey() override;

private:
    const ReplayTree& tree_;
    std::string id_;
};

// The USB tree as the recording's walk saw it: each question gets the answer
// it got then.
class ReplayTree final : public topology::UsbSource {
public:
    explicit ReplayTree(const std::map<std::string, Json>& answers) : answers_(answers) {}

    // The recorded answer: its value, or its error.
    Result<Json> answer(const std::string& op, const std::string& of, std::optional<uint32_t> port = {}) const {
        auto it = answers_.find(treeKey(op, of, port));
        if (it == answers_.end()) return notRecorded(op, port ? fmt::format("{} port {}", of, *port) : of);
        if (it->second.contains("error")) return Error::make(it->second.value("error", ""));
        return it->second.value("value", Json());
    }
    template <typename T>
    Result<T> value(const std::string& op, topology::Node& n, std::optional<uint32_t> port = {}) const {
        auto a = answer(op, static_cast<NamedNode&>(n).name, port);
        if (!a) return a.error();
        try {
            return a->get<T>();
        } catch (const std::exception&) {
            return errorf("replay: bad answer to {} in the recording", op);
        }
    }

    std::vector<uint32_t> HostControllers() override {
        auto a = answer("host_controllers", "");
        if (!a || !a->is_array()) return {};
        std::vector<uint32_t> out;
        for (const Json& v : *a)
            if (v.is_number_unsigned()) out.push_back(v.get<uint32_t>());
        return out;
    }
    Result<std::unique_ptr<topology::Node>> Open(const std::string& name) override {
        auto a = answer("open", name);
        if (!a) return a.error();
        return std::unique_ptr<topology::Node>(std::make_unique<NamedNode>(name));
    }
    Result<std::string> RootHubName(topology::Node& hc) override { return value<std::string>("root_hub_name", hc); }
    Result<uint8_t> PortCount(topology::Node& hub) override { return value<uint8_t>("port_count", hub); }
    Result<topology::ConnectionInfo> Connection(topology::Node& hub, uint32_t port) override {
        auto a = value<Json>("connection", hub, port);
        if (!a) return a.error();
        topology::ConnectionInfo c;
        c.idVendor = a->value<uint16_t>("vendor_id", 0);
        c.idProduct = a->value<uint16_t>("product_id", 0);
        c.DeviceIsHub = a->value("hub", false);
        c.ConnectionStatus = a->value<uint32_t>("status", 0);
        return c;
    }
    Result<std::string> HubName(topology::Node& hub, uint32_t port) override {
        return value<std::string>("hub_name", hub, port);
    }
    Result<std::string> DriverKeyName(topology::Node& hub, uint32_t port) override {
        return value<std::string>("driver_key_name", hub, port);
    }
    Result<std::unique_ptr<topology::Device>> New(const std::string& instanceId) override {
        auto a = answer("device", instanceId);
        if (!a) return a.error();
        return std::unique_ptr<topology::Device>(std::make_unique<ReplayedDevice>(*this, instanceId));
    }

private:
    const std::map<std::string, Json>& answers_;
};

Result<std::unique_ptr<topology::Device>> ReplayedDevice::Parent() {
    auto a = tree_.answer("parent", id_);
    if (!a) return a.error();
    return std::unique_ptr<topology::Device>(std::make_unique<ReplayedDevice>(tree_, id_ + "/.."));
}

Result<std::string> ReplayedDevice::DriverKey() {
    auto a = tree_.answer("driver_key", id_);
    if (!a) return a.error();
    if (!a->is_string()) return Error::make("replay: bad answer to driver_key in the recording");
    return a->get<std::string>();
}

// The downloads as the recording got them: the answers to an address in
// their order, the last one again when asked more often.
class ReplayDownloads final : public catalogue::HttpClient {
public:
    explicit ReplayDownloads(std::shared_ptr<ReplayCore> core) : core_(std::move(core)) {}
    using HttpClient::Get;
    Result<catalogue::HttpResponse> Get(const Context&, const std::string& url, size_t maxBytes) override {
        std::lock_guard lock(core_->m);
        auto it = core_->downloads.find(url);
        if (it == core_->downloads.end() || it->second.empty())
            return errorf("replay: the recording has no download of {}", url);
        const Json j = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        if (j.contains("error")) return Error::make(j.value("error", ""));
        auto body = json::unbase64(j.value("body", ""));
        if (!body) return errorf("replay: download of {}: {}", url, body.error().message());
        if (body->size() > maxBytes) return errorf("replay: download of {} is larger than {} bytes", url, maxBytes);
        return catalogue::HttpResponse{j.value<long>("status", 0), std::move(*body)};
    }

private:
    std::shared_ptr<ReplayCore> core_;
};

// Reads the lines of a recording into `core`.
Error readRecording(std::istream& in, ReplayCore& core) {
    std::map<std::string, link::DeviceInfo> devices;  // as the file has them so far
    std::map<int, size_t> linkIndex;                   // recorded link number -> links
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        if (text.empty()) continue;
        auto j = json::parse(text);
        if (!j || !j->is_object()) return errorf("{}:{}: not a recording line", core.file, line);
        const std::string type = j->value("type", "");
        try {
            if (line == 1) {
                if (type != "header" || j->value("format", "") != kFormat)
                    return errorf("{}: not a recording of orva-cmd (its first line is no recording header)", core.file);
                const int version = j->value("version", 0);
                if (version > kReplayFormatVersion)
                    return errorf("{}: recording format version {} is newer than this replay reads ({}); replay it "
                                  "with a newer orva-sim",
                                  core.file, version, kReplayFormatVersion);
                if (version < 1) return errorf("{}: recording format version {} is not known", core.file, version);
                if (j->contains("firmware_key")) core.firmwareKey = j->value("firmware_key", "");
                if (j->contains("catalogue_url")) core.catalogueUrl = j->value("catalogue_url", "");
                continue;
            }
            const int64_t t = j->value<int64_t>("t_us", 0);
            if (type == "device") {
                devices[j->value("path", "")] = deviceOf(*j);
            } else if (type == "enumerate") {
                Enumeration e{line, j->value<uint16_t>("vendor_id", 0), j->value<uint16_t>("product_id", 0), {}};
                for (const Json& p : j->at("paths")) e.devices.push_back(devices[p.get<std::string>()]);
                core.enumerations.push_back(std::move(e));
            } else if (type == "open") {
                LinkRecord l;
                l.path = j->value("path", "");
                l.line = line;
                l.tUs = t;
                l.error = j->value("error", "");
                l.info = devices[l.path];
                l.info.Path = l.path;
                if (j->contains("link")) linkIndex[j->value("link", 0)] = core.links.size();
                core.links.push_back(std::move(l));
            } else if (type == "write" || type == "read" || type == "unplug" || type == "timeouts" || type == "close") {
                auto it = linkIndex.find(j->value("link", 0));
                if (it == linkIndex.end()) return errorf("{}:{}: {} of a link that was not opened", core.file, line, type);
                if (type == "write") ++core.recordedReports;
                core.links[it->second].events.push_back({type, line, t, std::move(*j)});
            } else if (type == "tree") {
                std::optional<uint32_t> port;
                if (j->contains("port")) port = j->value<uint32_t>("port", 0);
                const std::string key = treeKey(j->value("op", ""), j->value("of", ""), port);
                core.tree[key] = std::move(*j);
            } else if (type == "download") {
                const std::string url = j->value("url", "");
                core.downloads[url].push_back(std::move(*j));
            } else if (type == "end") {
                core.endStatus = j->value("status", 0);
            } else if (type == "interrupt") {
                if (!core.interrupt) core.interrupt = ReplayCore::Interrupt{line, t, j->value<uint64_t>("writes_out", 0)};
            } else if (type == "user") {
                if (!core.user) core.user = std::move(*j);
            } else if (type == "node" || type == "holders") {
                auto& answers = type == "node" ? core.nodes : core.holders;
                const std::string path = j->value("path", "");
                if (!answers.contains(path)) answers[path] = std::move(*j);
            }
            // Other lines are left for readers of newer minor additions.
        } catch (const std::exception& e) {
            return errorf("{}:{}: {}", core.file, line, json::readerText(e.what()));
        }
    }
    if (line == 0) return errorf("{}: empty, not a recording", core.file);
    return {};
}

}  // namespace

// ---- Replay

Result<std::unique_ptr<Replay>> Replay::load(const std::string& file) {
    // Bounded: a recording holds at most a firmware package of 64 MiB in Base64
    // besides its reports; a device or a pipe that never ends is refused.
    auto text = files::readFile(file, files::ReadLimit{size_t{128} << 20, "a recording"});
    if (!text) return errorf("{}: cannot be read: {}", file, text.error().message());
    std::istringstream in(std::move(*text));
    auto core = std::make_shared<ReplayCore>();
    core->file = file;
    if (Error e = readRecording(in, *core)) return e;
    core->start();
    return std::unique_ptr<Replay>(new Replay(std::move(core)));
}

Replay::Replay(std::shared_ptr<ReplayCore> core)
    : core_(std::move(core)), tree_(std::make_unique<ReplayTree>(core_->tree)) {
    if (!core_->downloads.empty()) downloads_ = std::make_unique<ReplayDownloads>(core_);
}

catalogue::HttpClient* Replay::downloads() { return downloads_.get(); }

std::optional<std::string> Replay::firmwareKey() const { return core_->firmwareKey; }

std::optional<std::string> Replay::catalogueUrl() const { return core_->catalogueUrl; }
Replay::~Replay() {
    {
        std::lock_guard lock(core_->m);
        core_->stopping = true;
        core_->cv.notify_all();
    }
    if (interrupter_.joinable()) interrupter_.join();
}

std::vector<link::DeviceInfo> Replay::enumerate(uint16_t vendorId, uint16_t productId) {
    std::lock_guard lock(core_->m);
    const int frontier = core_->frontier();
    const Enumeration* seen = nullptr;
    for (const Enumeration& e : core_->enumerations)
        if (e.line < frontier && (e.vendorId == vendorId || vendorId == 0) && (e.productId == productId || productId == 0))
            seen = &e;
    if (!seen) return {};
    return seen->devices;
}

Result<std::unique_ptr<link::HidDevice>> Replay::openPath(const std::string& path) {
    std::lock_guard lock(core_->m);
    for (size_t i = 0; i < core_->links.size(); ++i) {
        LinkRecord& l = core_->links[i];
        if (l.path != path || core_->state[i].opened) continue;
        core_->state[i].opened = true;
        core_->reached(l.line, l.tUs);
        core_->cv.notify_all();
        if (!l.error.empty()) return Error::make(l.error);
        core_->schedule(i, 0, l.tUs, std::nullopt);
        return std::unique_ptr<link::HidDevice>(std::make_unique<ReplayDevice>(core_, i, l.info));
    }
    core_->fail(fmt::format("the program opened {} after report {}, the recording does not open it there", path,
                            core_->written));
    return errorf("replay: {} is not opened in the recording", path);
}

topology::UsbSource& Replay::tree() { return *tree_; }

Error Replay::deliverInterruptTo(std::function<void()> interrupt) {
    if (!core_->interrupt) return {};
    {
        std::lock_guard lock(core_->m);
        core_->deliver = std::move(interrupt);
    }
    auto th = startThread("the replay's interrupt", [core = core_] { core->interruptWhenDue(); });
    if (!th) return th.error();
    interrupter_ = std::move(*th);
    return {};
}

void Replay::wrote() { core_->wrote(); }

namespace {

Error noAnswer(const std::string& what) { return errorf("replay: the recording has no answer about {}", what); }

template <typename T>
T field(const Json& j, const char* key) {
    return j.contains(key) ? j.at(key).get<T>() : T{};
}

}  // namespace

Result<link::NodeAccess> Replay::nodeAccess(const std::string& path) {
    auto it = core_->nodes.find(path);
    if (it == core_->nodes.end()) return noAnswer("the access to " + path);
    const Json& j = it->second;
    if (j.contains("error")) return Error::make(j.value("error", ""));
    try {
        const Json& v = j.at("value");
        link::NodeAccess a{field<uint32_t>(v, "mode"), field<uint32_t>(v, "uid"), field<uint32_t>(v, "gid"),
                           field<std::string>(v, "owner"), field<std::string>(v, "group"), {}};
        for (const Json& e : v.value("acl", Json::array())) {
            const std::string kind = e.value("kind", "");
            link::AclEntry entry{link::AclEntry::Kind::User, field<uint32_t>(e, "id"), field<std::string>(e, "name"),
                                 e.value("read", false), e.value("write", false)};
            if (kind == "group") entry.kind = link::AclEntry::Kind::Group;
            else if (kind == "mask") entry.kind = link::AclEntry::Kind::Mask;
            else if (kind != "user") return errorf("replay: unknown kind \"{}\" of an access entry of {}", kind, path);
            a.acl.push_back(std::move(entry));
        }
        return a;
    } catch (const std::exception& e) {
        return errorf("replay: the access to {} in the recording: {}", path, json::readerText(e.what()));
    }
}

Result<link::UserAccess> Replay::userAccess() {
    if (!core_->user) return noAnswer("the user");
    const Json& j = *core_->user;
    if (j.contains("error")) return Error::make(j.value("error", ""));
    try {
        const Json& v = j.at("value");
        return link::UserAccess{field<uint32_t>(v, "uid"), field<std::string>(v, "name"),
                                field<std::vector<uint32_t>>(v, "gids"), field<std::vector<std::string>>(v, "groups"),
                                field<std::vector<std::string>>(v, "account_groups")};
    } catch (const std::exception& e) {
        return errorf("replay: the user in the recording: {}", json::readerText(e.what()));
    }
}

Result<std::vector<link::NodeHolder>> Replay::nodeHolders(const std::string& path) {
    auto it = core_->holders.find(path);
    if (it == core_->holders.end()) return noAnswer("the holders of " + path);
    const Json& j = it->second;
    if (j.contains("error")) return Error::make(j.value("error", ""));
    try {
        std::vector<link::NodeHolder> out;
        for (const Json& h : j.at("value")) out.push_back({field<int>(h, "pid"), field<std::string>(h, "command")});
        return out;
    } catch (const std::exception& e) {
        return errorf("replay: the holders of {} in the recording: {}", path, json::readerText(e.what()));
    }
}

std::string Replay::verdict(int status) const {
    std::lock_guard lock(core_->m);
    core_->stopping = true;
    core_->cv.notify_all();
    if (!core_->failure.empty()) return core_->failure;
    if (!core_->endStatus)
        return fmt::format("end of the recording after report {}: it was cut short before the command ended",
                           core_->recordedReports);
    if (core_->interruptAhead())
        return fmt::format("the command ended before the interrupt recorded on line {}", core_->interrupt->line);
    if (size_t missing = core_->unmatched())
        return fmt::format("the program did not write {} of the recording's {} reports", missing,
                           core_->recordedReports);
    if (status != *core_->endStatus)
        return fmt::format("the command ended with status {}, the recorded one with status {}", status,
                           *core_->endStatus);
    return "";
}

}  // namespace orva::sim
