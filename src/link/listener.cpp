// The device listener: its polling task, the callback threads and their joining.
#include "link/listener.h"

#include <exception>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/thread.h"

namespace orva::link {

// Polls the HID device list on one task, opens what the filters let in and runs the user's
// callback for each link on its own thread. A path stays in devices_ from its opening until its
// callback has ended, which keeps later passes from opening it twice. Callback threads flag their
// end, and the polling task joins them on its next pass. Shutdown goes in order: the polling task
// ends first, then the remaining callback threads are joined.
std::string deviceInfoText(const DeviceInfo& d) {
    return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {}}}", d.Path, d.VendorID, d.ProductID, d.Release, d.Serial,
                       d.Manufacturer, d.Product, d.UsagePage, d.Usage, d.Interface, d.BusType);
}

Listener::Listener(HidApi& api, uint16_t vid, uint16_t pid, std::chrono::milliseconds pollPeriod)
    : api_(api), vid_(vid), pid_(pid), period_(pollPeriod) {}

std::unique_ptr<Listener> NewListener(HidApi& api, uint16_t vid, uint16_t pid) {
    return std::make_unique<Listener>(api, vid, pid);
}

Listener::~Listener() { Wait(); }

void Listener::AddProduct(const std::string& product) { pMap_.insert(product); }
void Listener::RemoveProduct(const std::string& product) { pMap_.erase(product); }
void Listener::AddPathToFilter(const std::string& path) { fpMap_.insert(path); }
void Listener::RemovePathFromFilter(const std::string& path) { fpMap_.erase(path); }
void Listener::AddSerialToFilter(const std::string& serial) { fsMap_.insert(serial); }
void Listener::RemoveSerialFromFilter(const std::string& serial) { fsMap_.erase(serial); }
void Listener::SetFilterFunc(FilterFunc f) { fFunc_ = std::move(f); }
void Listener::SetOnRemove(OnRemoveFunc f) { onRm_ = std::move(f); }
void Listener::SetOnOpenError(OpenErrorFunc f) { onOpenErr_ = std::move(f); }

Error Listener::Start(DeviceFunc cb) {
    std::lock_guard lk(runMu_);
    if (started_) return {};
    started_ = true;
    cb_ = std::move(cb);
    log::logger().Debugf("start listener");
    auto th = startThread("the device listener", [this] { poll(); });
    if (!th) return th.error();
    poller_ = std::move(*th);
    return {};
}

void Listener::Stop() {
    std::lock_guard lk(runMu_);
    if (!poller_.joinable()) return;  // never started, or stopped already
    log::logger().Debugf("stop listener");
    // The request also cuts short the pause between passes. runMu_ is held throughout, so a second
    // caller waits here and then finds the thread no longer joinable.
    stopReq_.fire();
    stopAck_.wait();
    poller_.join();
    log::logger().Debugf("listener stopped");
}

void Listener::Wait() {
    // The polling task must be gone before the final join, since it is what adds tasks; after Stop
    // the task list can no longer grow.
    Stop();
    reap(true);
}

std::vector<std::string> Listener::OpenPaths() const {
    std::lock_guard lk(devMu_);
    std::vector<std::string> out;
    for (const auto& [path, l] : devices_) out.push_back(path);
    return out;
}

void Listener::poll() {
    while (!stopReq_.fired()) {
        reap(false);
        pass();
        // Waits on the stop event rather than sleeping, so a stop need not sit out the whole
        // period.
        stopReq_.waitFor(period_);
    }
    stopAck_.fire();
}

bool Listener::accepted(const DeviceInfo& d) const {
    if (!pMap_.contains(d.Product)) return false;
    {
        // Callback threads erase from devices_, hence the lock. It is released before the
        // predicate runs, so the predicate may call OpenPaths without deadlock.
        std::lock_guard lk(devMu_);
        if (devices_.contains(d.Path)) return false;  // open already
    }
    // The path and serial filters form one list: with either filled, a match in one of them is
    // enough. With both empty, every path and serial passes.
    if ((!fpMap_.empty() || !fsMap_.empty()) && !fpMap_.contains(d.Path) && !fsMap_.contains(d.Serial)) return false;
    if (fFunc_ && !fFunc_(d)) return false;
    return true;
}

void Listener::pass() {
    auto& log = log::logger();
    std::map<std::string, OpenFailure> failures;
    for (const DeviceInfo& d : api_.enumerate(vid_, pid_)) {
        // A stop during a pass takes effect before the next device is opened.
        if (stopReq_.fired()) return;
        if (!accepted(d)) continue;
        // A link whose I/O watch cannot be started fails as an open does.
        auto l = openOrvabusUsb(api_, d.Path, {.readPollMs = kManyLinksReadPollMs});
        if (!l) {
            log.Debugf("error opening device: {}", l.error());
            OpenFailure f{l.error().message(), false};
            auto before = openFailures_.find(d.Path);
            if (before != openFailures_.end() && before->second.message == f.message) {
                // The first failure is only recorded. The second in a row with the same message is
                // reported, and told is carried on so that the third and later ones stay quiet. A
                // different message starts again with told false.
                f.told = true;
                if (!before->second.told && onOpenErr_) onOpenErr_(d.Path, l.error());
            }
            failures[d.Path] = std::move(f);
            continue;  // tried again on the next pass
        }
        {
            std::lock_guard lk(devMu_);
            // Entered before the thread starts, because a callback that returns at once removes
            // this entry; entered later, it would stay behind and block the path.
            devices_[d.Path] = *l;
        }
        log.Debugf("opened: {}", deviceInfoText(d));
        launch(*l, d.Path);
    }
    // Paths that opened or left the list start afresh.
    openFailures_ = std::move(failures);
}

void Listener::launch(const std::shared_ptr<OrvabusUsb>& l, const std::string& path) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto th = startThread("the sensor's thread", [this, link = l, path, done]() mutable {
        // An exception leaving a thread's function would end the process, so it is logged here and
        // the cleanup below still runs.
        try {
            cb_(link);
        } catch (const std::exception& e) {
            log::logger().Errorf("{}: {}", path, e.what());
        } catch (...) {
            log::logger().Errorf("{}: unknown failure", path);
        }
        remove(link, path);
        link.reset();  // the link closes here unless someone else still holds it
        // Set last, so a thread that reap sees as done has nothing left to run but its exit, and
        // joining it hardly holds up the polling task.
        done->store(true, std::memory_order_release);
    });
    if (!th) {
        // Given up for this pass, as a failed open is.
        log::logger().Errorf("{}: {}", path, th.error());
        // No callback has taken over the link here, so it is closed on the polling task, and the
        // removal callback runs there too.
        l->Close();
        remove(l, path);
        return;
    }
    std::lock_guard lk(tasksMu_);
    tasks_.push_back(Task{std::move(*th), std::move(done)});
}

void Listener::remove(const std::shared_ptr<OrvabusUsb>& l, const std::string& path) {
    // Runs without devMu_ and before the erase, so the removal callback may call OpenPaths and
    // still finds the path listed.
    if (onRm_) onRm_(l, path);
    std::lock_guard lk(devMu_);
    auto it = devices_.find(path);
    if (it != devices_.end() && it->second == l) devices_.erase(it);
}

void Listener::reap(bool all) {
    // Finished tasks are moved out under the lock and joined after it is released, so tasksMu_ is
    // never held while waiting for a thread.
    std::vector<Task> finished;
    {
        std::lock_guard lk(tasksMu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (all || it->done->load(std::memory_order_acquire)) {
                finished.push_back(std::move(*it));
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : finished)
        if (t.th.joinable()) t.th.join();
}

}  // namespace orva::link
