// The virtual USB bus: ports, hot-plug, the host's open devices, latency and faults.
#include "sim/virtual_bus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include <time.h>

#include <fmt/format.h>

namespace orva::sim {

using namespace std::chrono_literals;

// Simulates USB ports whose devices answer reports either on the writing thread or, with jitter,
// on a timer thread. A write goes through deliver to the device, and the answer is queued with a
// due time in the inbox of each open handle, where read waits for it. Plugging and unplugging
// change a port's generation, which makes older handles and scheduled restarts void. Locks are
// taken in the order bus, port, watcher, and a device handles a report with the port unlocked. The
// thread clock read here feeds the processor time totals.
Duration threadCpu() {
#if defined(CLOCK_THREAD_CPUTIME_ID) && !defined(_WIN32)
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) return std::chrono::seconds(ts.tv_sec) + Duration(ts.tv_nsec);
#endif
    // Without a usable thread clock, the time counted is zero.
    return Duration::zero();
}

namespace {

// Runs functions at given moments on one thread of its own.
class TaskTimer {
public:
    TaskTimer() { th_ = std::thread([this] { loop(); }); }
    ~TaskTimer() { stop(); }

    void at(Clock::time_point t, std::function<void()> fn) {
        {
            std::lock_guard lk(m_);
            if (stop_) return;
            // Tasks due at the same moment run in the order they were added, as a multimap puts
            // equal keys last.
            tasks_.emplace(t, std::move(fn));
        }
        // The new task may be due before the one the thread is waiting for.
        cv_.notify_all();
    }

    // Processor time the thread has taken, as of its last task.
    Duration cpu() const { return Duration(cpuNs_.load(std::memory_order_relaxed)); }

    // Ends the thread; tasks not yet run are dropped.
    void stop() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
            tasks_.clear();
        }
        cv_.notify_all();
        // A thread cannot join itself, so a call from a task only marks the end. A second call
        // finds nothing to join.
        if (th_.joinable() && th_.get_id() != std::this_thread::get_id()) th_.join();
    }

private:
    void loop() {
        std::unique_lock lk(m_);
        while (!stop_) {
            if (tasks_.empty()) {
                cv_.wait(lk);
                continue;
            }
            // The map is sorted by time, so the first task is the next one due.
            auto it = tasks_.begin();
            if (it->first > Clock::now()) {
                // A copy: the task (and its key) may be gone when the wait returns.
                const Clock::time_point due = it->first;
                cv_.wait_until(lk, due);
                // Looks again from the start: an earlier task or a stop may have come during the
                // wait.
                continue;
            }
            auto fn = std::move(it->second);
            tasks_.erase(it);
            // Tasks add further tasks through at(), which takes this lock; a restart, for
            // instance, schedules the return to the bus.
            lk.unlock();
            fn();
            fn = nullptr;  // captured state goes away outside the lock
            // The thread's clock is a running total, so it replaces the old value instead of
            // adding to it.
            cpuNs_.store(threadCpu().count(), std::memory_order_relaxed);
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stop_ = false;
    std::atomic<Duration::rep> cpuNs_{0};
    std::thread th_;
};

// An input report on its way to the host.
struct Pending {
    Clock::time_point readyAt;
    std::vector<uint8_t> bytes;
};

// The input reports waiting for one open device (each open gets every report, as with hidraw).
struct Inbox {
    // In order of due time, guarded by the lock of the port.
    std::deque<Pending> q;
};

}  // namespace

// One HID path of the bus with the device last plugged there.
struct Port {
    std::mutex m;
    std::condition_variable cv;  // input reports arrived, or the device left
    // Set before the port joins the bus's list and not changed after, so find can read it with the
    // bus's lock alone.
    std::string path;
    std::string port;
    std::shared_ptr<UsbFunction> dev;
    bool plugged = false;
    // An open handle remembers the value it was opened with and counts as lost once the two
    // differ.
    uint64_t generation = 0;  // changes with every plug and unplug
    Duration latency = 1ms;
    Duration jitter{};                  // up to this much later, each way
    std::minstd_rand jitterRng{4711};   // the same draws in every run
    // Due time of the latest request put off by jitter; a later delayed one is not due before it.
    Clock::time_point nextDelivery{};   // requests reach the device in order
    // Added to the next answer's delay, then cleared.
    Duration lateOnce{};
    // Byte index and XOR mask for the next answer, then cleared.
    std::optional<std::pair<size_t, uint8_t>> corrupt;
    int drops = 0;
    Clock::time_point lastReady{};
    // Weak, as the handle owns its inbox: closing the handle lets it expire, and the next answer
    // delivered sweeps it out.
    std::vector<std::weak_ptr<Inbox>> inboxes;
    std::deque<std::vector<uint8_t>> written;
    std::optional<link::NodeAccess> access;  // the node's owner, group and mode
    bool denied = false;                     // opening fails with "Permission denied"
    std::vector<link::NodeHolder> holders;   // other programs with the node open

    // Draws evenly from zero up to and including the limit. Without jitter nothing is drawn, so
    // the sequence does not move on. Needs the port's lock, as the generator changes.
    Duration jitterLocked() {
        if (jitter <= Duration::zero()) return Duration::zero();
        return Duration(std::uniform_int_distribution<Duration::rep>(0, jitter.count())(jitterRng));
    }

    // The path on the bus replaces whatever path the device reports. Needs a device, which place
    // sets before a port is listed.
    link::DeviceInfo infoLocked() const {
        auto info = dev->identity();
        info.Path = path;
        return info;
    }
};

// The bus's shared state. Handles and timer tasks refer to it weakly, so they neither keep the bus
// alive nor, from its own timer, form a cycle with it.
class BusCore {
public:
    mutable std::mutex m;  // guards the port and hub lists; taken before a port's lock
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<HubInfo> hubs;
    std::vector<std::pair<std::string, uint32_t>> failed;  // guarded by m
    std::optional<link::UserAccess> user;                  // guarded by m
    std::atomic<size_t> writtenKept{kWrittenKept};
    std::atomic<bool> countCpu{false};
    std::atomic<Duration::rep> deviceCpuNs{0};  // the devices' handling of reports on the host's threads
    TaskTimer timer;
    std::mutex watchM;  // guards watch; taken after a port's lock
    VirtualBus::Watcher watch;

    // Ports are not taken off the list, and the shared pointer stays usable after the bus's lock
    // is released.
    std::shared_ptr<Port> find(const std::string& path) const {
        std::lock_guard lk(m);
        for (auto& p : ports)
            if (p->path == path) return p;
        return nullptr;
    }

    // Tells the watcher, with the port's lock held, so that it learns the
    // changes of one port in the order they happened.
    void tell(const Port& p) {
        std::lock_guard lk(watchM);
        // The watcher runs under the port's lock and watchM, so it must not call back into this
        // port or replace itself: neither lock can be taken twice.
        if (watch) watch(p.path, p.plugged);
    }

    Error plugPort(Port& p) {
        std::lock_guard lk(p.m);
        if (p.plugged) return {};
        // A device that fails to power up leaves the port unplugged and its generation unchanged.
        if (auto err = p.dev->powerUp()) return wrapf(err, "plug {}: {}", p.path, err.message());
        p.plugged = true;
        ++p.generation;
        // Due times from before the plug must not hold up the first answers now.
        p.lastReady = {};
        tell(p);
        return {};
    }

    void unplugLocked(Port& p) {
        p.plugged = false;
        // Handles opened before stay lost even when the same device is plugged in again.
        ++p.generation;
        p.inboxes.clear();
        p.dev->powerDown();
        // Wakes reads waiting for a report so that they see the loss. A read already sleeping
        // until a report is due notices it on waking.
        p.cv.notify_all();
        tell(p);
    }

    void unplugPort(Port& p) {
        std::lock_guard lk(p.m);
        if (p.plugged) unplugLocked(p);
        else ++p.generation;  // pulled while restarting: it does not come back
    }

    // A restart asked for by the device: off the bus now (unless the port changed
    // meanwhile), back after `downFor`.
    static void restart(const std::weak_ptr<BusCore>& wcore, const std::shared_ptr<Port>& port, uint64_t gen,
                        Duration downFor) {
        auto core = wcore.lock();
        if (!core) return;
        uint64_t off = 0;
        {
            std::lock_guard lk(port->m);
            // The request belongs to one stay on the bus. If the device was pulled or replugged
            // since, the restart is void.
            if (!port->plugged || port->generation != gen) return;
            core->unplugLocked(*port);
            // Marks this absence. If unplugging moved the generation from 5 to 6 and a user's
            // unplug makes it 7, the task below finds 7 instead of 6 and leaves the port alone.
            off = port->generation;
        }
        core->timer.at(Clock::now() + downFor, [wcore, port, off] {
            auto c = wcore.lock();
            if (!c) return;
            {
                std::lock_guard lk(port->m);
                if (port->plugged || port->generation != off) return;  // someone else took over the port
            }
            (void)c->plugPort(*port);
        });
    }
};

namespace {

Error unknownPath(const std::string& path) { return errorf("virtual bus: no device at {}", path); }

// The host's handle of one open device.
class SimHidDevice final : public link::HidDevice {
public:
    SimHidDevice(std::shared_ptr<Port> port, std::weak_ptr<BusCore> core, uint64_t gen, std::shared_ptr<Inbox> inbox,
                 link::DeviceInfo info)
        : port_(std::move(port)), core_(std::move(core)), gen_(gen), inbox_(std::move(inbox)), info_(std::move(info)) {}

    Error write(std::span<const uint8_t> report) override {
        if (report.empty()) return Error::make("hidapi: empty report");
        // The first byte is the report number, which must be 0 here; it is not passed to the
        // device.
        if (report[0] != 0) return Error::make("hidapi: the device has no numbered reports");
        if (report.size() - 1 > kReportSize) return Error::make("hidapi: report too long");
        std::vector<uint8_t> out(kReportSize, 0);
        std::copy(report.begin() + 1, report.end(), out.begin());
        const auto core = core_.lock();
        // With the bus gone nothing is kept, and the loop below empties the log.
        const size_t keep = core ? core->writtenKept.load(std::memory_order_relaxed) : 0;
        std::optional<Clock::time_point> reachesDevice;
        {
            std::lock_guard lk(port_->m);
            if (lostLocked()) return Error::make(kDisconnectedText);
            // The log has the bytes as the host gave them, without the report number or the zero
            // padding the device gets.
            if (keep > 0) port_->written.emplace_back(report.begin() + 1, report.end());
            while (port_->written.size() > keep) port_->written.pop_front();
            if (Duration d = port_->jitterLocked(); d > Duration::zero()) {
                // If one request is due at 3 ms and the next, written at 1 ms, draws 1 ms, its 2
                // ms is raised to 3 ms.
                reachesDevice = std::max(Clock::now() + d, port_->nextDelivery);
                port_->nextDelivery = *reachesDevice;
            }
        }
        if (!reachesDevice) {
            // Undelayed requests are handled on the caller's thread, so a loss during handling
            // comes back as this write's error.
            if (!core || !core->countCpu.load(std::memory_order_relaxed)) return deliver(port_, core_, gen_, std::move(out));
            // Only this direct path is measured here. Delayed requests run on the timer's thread,
            // whose time is counted there, so nothing counts twice.
            const Duration before = threadCpu();
            Error err = deliver(port_, core_, gen_, std::move(out));
            core->deviceCpuNs.fetch_add((threadCpu() - before).count(), std::memory_order_relaxed);
            return err;
        }
        // On a jittery link the request reaches the device a little later, as
        // at the next frame of a real bus; the host's write is done already.
        if (core)
            core->timer.at(*reachesDevice, [port = port_, w = core_, g = gen_, out = std::move(out)]() mutable {
                (void)deliver(port, w, g, std::move(out));
            });
        // Success means sent, not handled: if the device leaves before the request arrives, a
        // later call on the handle shows it.
        return {};
    }

    Result<size_t> read(std::span<uint8_t> buf, int timeoutMs) override {
        std::unique_lock lk(port_->m);
        std::optional<Clock::time_point> deadline;
        // A negative timeout waits without limit. Zero polls: the queue is looked at once before
        // the deadline check ends the read.
        if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Checked before the queue, so answers still waiting are not handed out after the
            // device has left.
            if (lostLocked()) return Error::make(kDisconnectedText);
            auto now = Clock::now();
            std::optional<Clock::time_point> wakeAt = deadline;
            bool reportDue = false;  // the wait ends when the next report is due
            if (!inbox_->q.empty()) {
                auto& head = inbox_->q.front();
                if (head.readyAt <= now) {
                    // A shorter buffer gets the start of the report; the rest is dropped with it.
                    size_t n = std::min(buf.size(), head.bytes.size());
                    std::copy_n(head.bytes.begin(), n, buf.begin());
                    inbox_->q.pop_front();
                    return n;
                }
                // With a report due in 3 ms and 1 ms of timeout left, the wait ends at the
                // deadline, the read returns 0, and the report stays for the next read.
                if (!wakeAt || head.readyAt < *wakeAt) {
                    wakeAt = head.readyAt;
                    reportDue = true;
                }
            }
            if (deadline && now >= *deadline) return size_t{0};
            if (reportDue) {
                // The next report is on its way: nothing comes before it (reports
                // keep their order), and a loss meanwhile shows when it is due.
                // A plain sleep, as a host's read waits on the device's node.
                lk.unlock();
                std::this_thread::sleep_until(*wakeAt);
                lk.lock();
            } else if (wakeAt) {
                // May wake early for a new report, a loss or no reason at all; the loop then
                // checks everything again.
                port_->cv.wait_until(lk, *wakeAt);
            } else {
                port_->cv.wait(lk);
            }
        }
    }

    const link::DeviceInfo& info() const override { return info_; }

private:
    bool lostLocked() const { return lost(*port_, gen_); }
    static bool lost(const Port& p, uint64_t gen) { return !p.plugged || p.generation != gen; }

    // The device handles one output report (zero padded); its answer is put on
    // the way to every open handle of the port. Called with the port unlocked.
    static Error deliver(const std::shared_ptr<Port>& port, const std::weak_ptr<BusCore>& wcore, uint64_t gen,
                         std::vector<uint8_t> out) {
        std::shared_ptr<UsbFunction> dev;
        {
            std::lock_guard lk(port->m);
            if (lost(*port, gen)) return Error::make(kDisconnectedText);
            // The own reference keeps the device alive while the port is unlocked.
            dev = port->dev;
        }
        DeviceReply reply = dev->handleReport(out);

        std::unique_lock lk(port->m);
        // The port may have changed while the device was working; its answer then reaches nobody,
        // and neither does a restart it asked for.
        if (lost(*port, gen)) return Error::make(kDisconnectedText);
        auto now = Clock::now();
        auto readyAt = now;
        if (reply.report) {
            auto bytes = std::move(*reply.report);
            bytes.resize(kReportSize, 0);
            // With 1 ms latency, a jitter draw of 0.5 ms and 20 ms extra once, the answer is due
            // after 21.5 ms.
            readyAt = now + port->latency + port->jitterLocked() + port->lateOnce;
            port->lateOnce = {};
            // Reports leave the device in order: never overtake an earlier one.
            readyAt = std::max(readyAt, port->lastReady);
            if (port->corrupt) {
                auto [idx, mask] = *port->corrupt;
                // Used up even when the index lies past the report's end and no byte changes. Mask
                // 0x01 turns 0x41 into 0x40.
                port->corrupt.reset();
                if (idx < bytes.size()) bytes[idx] ^= mask;
            }
            // A dropped answer has already used up the extra delay and the corruption. It leaves
            // lastReady alone, and a restart is then timed from now.
            if (port->drops > 0) {
                --port->drops;
                readyAt = now;
            } else {
                port->lastReady = readyAt;
                auto& boxes = port->inboxes;
                boxes.erase(std::remove_if(boxes.begin(), boxes.end(), [](auto& w) { return w.expired(); }), boxes.end());
                for (auto& w : boxes)
                    if (auto box = w.lock()) box->q.push_back(Pending{readyAt, bytes});
                // Reads waiting without a due report find this one queued and sleep until its
                // time.
                port->cv.notify_all();
            }
        }
        if (reply.restart) {
            if (auto core = wcore.lock()) {
                // Counted from when the answer can be read, so the host has offAfter to fetch it
                // before the device leaves.
                auto when = readyAt + reply.restart->offAfter;
                auto downFor = reply.restart->downFor;
                lk.unlock();
                core->timer.at(when, [wcore, port, gen, downFor] { BusCore::restart(wcore, port, gen, downFor); });
            }
        }
        return {};
    }

    std::shared_ptr<Port> port_;
    std::weak_ptr<BusCore> core_;
    uint64_t gen_;
    std::shared_ptr<Inbox> inbox_;
    link::DeviceInfo info_;
};

}  // namespace

VirtualBus::VirtualBus() : core_(std::make_shared<BusCore>()) {}

VirtualBus::~VirtualBus() {
    // Stopped first, so that no pending restart plugs a port in again after the loop below has
    // unplugged it.
    core_->timer.stop();
    std::vector<std::shared_ptr<Port>> ports;
    {
        std::lock_guard lk(core_->m);
        // Copied so that the bus's lock is free while devices power down and the watcher is told.
        ports = core_->ports;
    }
    for (auto& p : ports) core_->unplugPort(*p);
}

// Registers without plugging. A path keeps its port entry, with its settings and log, when an
// unplugged device is replaced by another.
Error VirtualBus::place(std::shared_ptr<UsbFunction> dev, const std::string& path, const std::string& port) {
    if (!dev) return Error::make("virtual bus: no device given");
    if (path.empty()) return Error::make("virtual bus: empty device path");
    // Held from search to insertion, so two calls cannot both add the same path.
    std::lock_guard lk(core_->m);
    {
        std::shared_ptr<Port> p;
        for (auto& q : core_->ports)
            if (q->path == path) p = q;
        if (p) {
            std::lock_guard plk(p->m);
            if (p->dev != dev) {
                if (p->plugged) return errorf("virtual bus: {} holds another device", path);
                p->dev = dev;
            }
            // An empty port path leaves the known position as it is.
            if (!port.empty()) p->port = port;
        } else {
            p = std::make_shared<Port>();
            p->path = path;
            p->port = port;
            p->dev = std::move(dev);
            core_->ports.push_back(p);
        }
    }
    return {};
}

Error VirtualBus::plug(std::shared_ptr<UsbFunction> dev, const std::string& path, const std::string& port) {
    if (auto err = place(std::move(dev), path, port)) return err;
    return plug(path);
}

Error VirtualBus::plug(const std::string& path) {
    auto p = core_->find(path);
    if (!p) return unknownPath(path);
    return core_->plugPort(*p);
}

Error VirtualBus::unplug(const std::string& path) {
    auto p = core_->find(path);
    if (!p) return unknownPath(path);
    // Also succeeds on an unplugged port, where it cancels a restart's return.
    core_->unplugPort(*p);
    return {};
}

bool VirtualBus::plugged(const std::string& path) const {
    auto p = core_->find(path);
    if (!p) return false;
    std::lock_guard lk(p->m);
    return p->plugged;
}

std::vector<PortInfo> VirtualBus::ports() const {
    std::vector<PortInfo> out;
    std::lock_guard lk(core_->m);
    for (auto& p : core_->ports) {
        std::lock_guard plk(p->m);
        // Unplugged ports are listed too, with the identity of the device last placed there.
        out.push_back(PortInfo{p->path, p->port, p->plugged, p->infoLocked()});
    }
    return out;
}

std::shared_ptr<UsbFunction> VirtualBus::device(const std::string& path) const {
    auto p = core_->find(path);
    if (!p) return nullptr;
    std::lock_guard lk(p->m);
    return p->dev;
}

Error VirtualBus::setLatency(const std::string& path, Duration d) {
    auto p = core_->find(path);
    if (!p) return unknownPath(path);
    std::lock_guard lk(p->m);
    // Applies to later answers; those already queued keep their due time. Negative values become
    // zero.
    p->latency = std::max(d, Duration::zero());
    return {};
}

Error VirtualBus::setJitter(const std::string& path, Duration d) {
    auto p = core_->find(path);
    if (!p) return unknownPath(path);
    std::lock_guard lk(p->m);
    p->jitter = std::max(d, Duration::zero());
    return {};
}

Error VirtualBus::delayNextResponse(const std::string& path, Duration extra) {
    auto p = core_->find(path);
    if (!p) return unknownPath(path);
    std::lock_guard lk(p->m);
    // Replaces an extra delay not yet used instead of adding to it.
    p->lateOnce = std::max(extra, Duration::zero());
    return {};
}

Error VirtualBus::corruptNextResponse(const std::string& path, size_t index, uint8_t mask) {
    auto p = core_->find(path);
    if (!p) return unknownPath(path);
    std::lock_guard lk(p->m);
    p->corrupt = std::make_pair(index, mask);
    return {};
}

Error VirtualBus::dropNextResponses(const std::string& path, int count) {
    auto p = core_->find(path);
    if (!p) return unknownPath(path);
    std::lock_guard lk(p->m);
    // Sets the number still to drop, so 0 ends a running series.
    p->drops = std::max(count, 0);
    return {};
}

std::vector<std::vector<uint8_t>> VirtualBus::written(const std::string& path) const {
    auto p = core_->find(path);
    if (!p) return {};
    std::lock_guard lk(p->m);
    return {p->written.begin(), p->written.end()};
}

// The limit holds for each port separately. A lower one trims a port's log at its next write; 0
// keeps nothing.
void VirtualBus::keepWritten(size_t n) { core_->writtenKept.store(n, std::memory_order_relaxed); }

void VirtualBus::clearWritten(const std::string& path) {
    auto p = core_->find(path);
    if (!p) return;
    std::lock_guard lk(p->m);
    p->written.clear();
}

// Accepts a bus number, a dash and port numbers joined by dots, each from 1 to 255 without leading
// zeros. "1-2.2.4" passes; "1", "1-", "1-02", "1-256" and "1-2." do not.
bool validPortPath(const std::string& port) {
    size_t dash = port.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    auto number = [](std::string_view n) {
        // The limit of three digits also keeps stoi below in range.
        if (n.empty() || n.size() > 3 || n[0] == '0') return false;
        for (char c : n)
            if (c < '0' || c > '9') return false;
        return std::stoi(std::string(n)) <= 255;
    };
    if (!number(std::string_view(port).substr(0, dash))) return false;
    size_t start = dash + 1;
    for (;;) {
        size_t dot = port.find('.', start);
        if (!number(std::string_view(port).substr(start, dot == std::string::npos ? dot : dot - start))) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// "1-2.2.4" gives "1-2.2"; "1-2" gives an empty string, as it sits on the root hub.
std::string parentPort(const std::string& port) {
    size_t dot = port.rfind('.');
    return dot == std::string::npos ? std::string() : port.substr(0, dot);
}

// Needs a path that validPortPath accepts: stoi throws when there is no number.
int busOfPort(const std::string& port) { return std::stoi(port.substr(0, port.find('-'))); }

uint32_t portNumber(const std::string& port) {
    // Takes the number after the last separator: 14 for "1-2.14", 2 for "1-2".
    return static_cast<uint32_t>(std::stoul(port.substr(port.find_last_of("-.") + 1)));
}

Error VirtualBus::addHub(HubInfo hub) {
    if (!validPortPath(hub.port)) return errorf("virtual bus: {} is no USB port path", hub.port);
    if (hub.ports == 0) return errorf("virtual bus: the hub at {} has no ports", hub.port);
    std::lock_guard lk(core_->m);
    for (const auto& h : core_->hubs)
        if (h.port == hub.port) return errorf("virtual bus: a hub is already plugged at {}", hub.port);
    core_->hubs.push_back(std::move(hub));
    return {};
}

std::vector<HubInfo> VirtualBus::hubs() const {
    std::lock_guard lk(core_->m);
    return core_->hubs;
}

// Stays on once set; until then, writes skip the two clock readings.
void VirtualBus::countDeviceCpu() { core_->countCpu.store(true, std::memory_order_relaxed); }

Duration VirtualBus::simulationCpu() const {
    // Adds the handling done on the host's threads to the timer thread's total, which includes
    // delayed requests and is current as of its last task.
    return Duration(core_->deviceCpuNs.load(std::memory_order_relaxed)) + core_->timer.cpu();
}

// The function runs on the timer's thread, so a slow one holds up restarts and delayed requests.
// Once the bus is ending it is dropped.
void VirtualBus::after(Duration d, std::function<void()> fn) { core_->timer.at(Clock::now() + d, std::move(fn)); }

void VirtualBus::watch(Watcher fn) {
    // Waits for a call of the old watcher to finish, so it is no longer in use once this returns.
    std::lock_guard lk(core_->watchM);
    core_->watch = std::move(fn);
}

std::vector<link::DeviceInfo> VirtualBus::enumerate(uint16_t vendorId, uint16_t productId) {
    std::vector<link::DeviceInfo> out;
    std::lock_guard lk(core_->m);
    for (auto& p : core_->ports) {
        std::lock_guard plk(p->m);
        if (!p->plugged) continue;
        auto info = p->infoLocked();
        // An id of 0 matches any device.
        if (vendorId != 0 && info.VendorID != vendorId) continue;
        if (productId != 0 && info.ProductID != productId) continue;
        out.push_back(std::move(info));
    }
    return out;
}

Result<std::unique_ptr<link::HidDevice>> VirtualBus::openPath(const std::string& path) {
    auto p = core_->find(path);
    if (!p) return errorf("hidapi: failed to open device {}", path);
    std::lock_guard lk(p->m);
    if (!p->plugged) return errorf("hidapi: failed to open device {}", path);
    if (p->denied) return errorf("hidapi: failed to open device {}: Permission denied", path);
    auto inbox = std::make_shared<Inbox>();
    // Joined under the same lock that reads the generation, so the handle gets the answers
    // delivered from here on and none from before.
    p->inboxes.push_back(inbox);
    std::unique_ptr<link::HidDevice> dev =
        std::make_unique<SimHidDevice>(p, core_, p->generation, std::move(inbox), p->infoLocked());
    return dev;
}

Error VirtualBus::failPort(const std::string& port, uint32_t status) {
    if (!validPortPath(port)) return errorf("\"{}\" is not a USB port path", port);
    std::lock_guard lk(core_->m);
    for (auto& f : core_->failed)
        if (f.first == port) {
            // A port has one status; a new one replaces it.
            f.second = status;
            return {};
        }
    core_->failed.emplace_back(port, status);
    return {};
}

std::vector<std::pair<std::string, uint32_t>> VirtualBus::failedPorts() const {
    std::lock_guard lk(core_->m);
    return core_->failed;
}

Error VirtualBus::setNodeAccess(const std::string& path, link::NodeAccess access, bool denied) {
    auto p = core_->find(path);
    if (!p) return errorf("no device at {}", path);
    std::lock_guard lk(p->m);
    p->access = std::move(access);
    // Opening looks at this flag alone, not at the mode or owner given with it.
    p->denied = denied;
    return {};
}

Error VirtualBus::setNodeHolders(const std::string& path, std::vector<link::NodeHolder> holders) {
    auto p = core_->find(path);
    if (!p) return errorf("no device at {}", path);
    std::lock_guard lk(p->m);
    p->holders = std::move(holders);
    return {};
}

Result<std::vector<link::NodeHolder>> VirtualBus::nodeHolders(const std::string& path) {
    auto p = core_->find(path);
    if (!p) return errorf("{}: no such file or directory", path);
    std::lock_guard lk(p->m);
    // An unplugged device has no node, so it gives the same error as an unknown path.
    if (!p->plugged) return errorf("{}: no such file or directory", path);
    return p->holders;
}

void VirtualBus::setUser(link::UserAccess user) {
    std::lock_guard lk(core_->m);
    core_->user = std::move(user);
}

Result<link::NodeAccess> VirtualBus::nodeAccess(const std::string& path) {
    // Both of userAccess's ways out return a value, so u is used below without a check.
    auto u = userAccess();  // before the port's lock: the bus's lock comes first
    auto p = core_->find(path);
    if (!p) return errorf("{}: no such file or directory", path);
    std::lock_guard lk(p->m);
    if (!p->plugged) return errorf("{}: no such file or directory", path);
    // Access set for the node wins over the default made from the user, which lets the owner alone
    // read and write.
    if (p->access) return *p->access;
    // The user's own node.
    link::NodeAccess a{.mode = 0600, .uid = u->uid, .gid = u->gids.empty() ? 0 : u->gids.front(), .owner = u->name,
                       .group = u->groups.empty() ? "" : u->groups.front(), .acl = {}};
    return a;
}

Result<link::UserAccess> VirtualBus::userAccess() {
    std::lock_guard lk(core_->m);
    if (core_->user) return *core_->user;
    return link::UserAccess{.uid = 1000, .name = "technician", .gids = {1000}, .groups = {"technician"},
                            .accountGroups = {"technician"}};
}

}  // namespace orva::sim
