// The device listener: notices sensors being plugged in, opens each one that
// passes its filters, makes its link and hands it to a callback on a thread of
// its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "link/hid.h"
#include "link/orvabus_usb.h"

namespace orva::link {

// Pause between two looks at the HID device list.
inline constexpr std::chrono::milliseconds kListenerPollPeriod{500};

// Called with a link and its device path after the link's callback has returned.
using OnRemoveFunc = std::function<void(const std::shared_ptr<OrvabusUsb>&, const std::string&)>;
// Receives the link of a newly opened sensor and owns it from then on (it makes
// its session on it and closes it). Runs on a thread of its own.
using DeviceFunc = std::function<void(std::shared_ptr<OrvabusUsb>)>;
// Extra acceptance test for a listed device.
using FilterFunc = std::function<bool(const DeviceInfo&)>;
// Told that a device the filters let in cannot be opened. Runs on the polling task.
using OpenErrorFunc = std::function<void(const std::string& path, const Error& err)>;

// The listener. Filters, the predicate and the removal callback are set before
// Start. Start is called once; Stop at most once (more calls do nothing).
//
// Threads: the polling task, and one thread per opened device running the
// callback. None is detached: the polling task joins the callback threads that
// have finished on each pass, Wait joins all of them, and the destructor stops
// the polling task and joins everything. Neither Wait nor the destructor may be
// called from a callback.
class Listener {
public:
    // A listener with the product set {"Qz7"}, empty filters, no predicate and
    // no removal callback, enumerating and opening through `api`.
    Listener(HidApi& api, uint16_t vid, uint16_t pid, std::chrono::milliseconds pollPeriod = kListenerPollPeriod);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void AddProduct(const std::string& product);
    void RemoveProduct(const std::string& product);
    void AddPathToFilter(const std::string& path);
    void RemovePathFromFilter(const std::string& path);
    void AddSerialToFilter(const std::string& serial);
    void RemoveSerialFromFilter(const std::string& serial);
    void SetFilterFunc(FilterFunc f);
    void SetOnRemove(OnRemoveFunc f);
    // Told once when a device fails to open on two passes in a row with the
    // same error: a node just made can be closed for the moment until udev has
    // given it its group. Told again when the error changes, or after the
    // device has opened or left the list.
    void SetOnOpenError(OpenErrorFunc f);

    // Starts the polling task and returns at once; the error when the task
    // cannot be started (then nothing is ever opened, and Stop does nothing).
    Error Start(DeviceFunc cb);
    // Ends the polling task: returns once it has acknowledged and ended. No
    // device is opened after Stop has returned; callbacks already running go on.
    void Stop();
    // Stops the polling task (if running) and waits until every callback has returned.
    void Wait();

    // Paths whose callback has not returned yet.
    std::vector<std::string> OpenPaths() const;

private:
    struct Task {
        std::thread th;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void poll();
    void pass();
    bool accepted(const DeviceInfo& d) const;
    void launch(const std::shared_ptr<OrvabusUsb>& l, const std::string& path);
    void remove(const std::shared_ptr<OrvabusUsb>& l, const std::string& path);
    // Joins the callback threads that have finished (all of them with `all`).
    void reap(bool all);

    HidApi& api_;
    const uint16_t vid_;
    const uint16_t pid_;
    const std::chrono::milliseconds period_;

    // Set before Start, only read afterwards.
    std::set<std::string> pMap_{"Qz7"};
    std::set<std::string> fpMap_;
    std::set<std::string> fsMap_;
    FilterFunc fFunc_;
    OnRemoveFunc onRm_;
    OpenErrorFunc onOpenErr_;
    DeviceFunc cb_;

    // Only the polling task: the last open failure of each path, and whether it was told.
    struct OpenFailure {
        std::string message;
        bool told = false;
    };
    std::map<std::string, OpenFailure> openFailures_;

    mutable std::mutex devMu_;  // guards devices_
    std::map<std::string, std::shared_ptr<OrvabusUsb>> devices_;

    std::mutex tasksMu_;  // guards tasks_
    std::vector<Task> tasks_;

    std::mutex runMu_;  // guards started_ and poller_ (Start, Stop)
    bool started_ = false;
    Event stopReq_;     // Stop asks the polling task to end
    Event stopAck_;     // the polling task has left its loop
    std::thread poller_;
};

// A listener for vendor id `vid` and product id `pid` on the given HID access.
std::unique_ptr<Listener> NewListener(HidApi& api, uint16_t vid, uint16_t pid);

// A device's information in its plain text form, the fields in order between braces.
std::string deviceInfoText(const DeviceInfo& d);

}  // namespace orva::link
