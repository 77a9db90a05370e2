// Fast mode: streams a sensor's autonomous-mode samples with host time stamps
// through a bounded queue, polling at a period that adapts to the sample flow.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "device/sample_clock.h"
#include "protocol/measurement.h"

namespace orva::device {

class OrvaDevice;

// The adaptive poll period: longer after polls that needed few reads, shorter
// after polls that needed many; 20 ms steps between 20 ms and 500 ms.
std::chrono::milliseconds nextPollPeriod(std::chrono::milliseconds p, int reads);


class FastMode {
public:
    using SampleQueue = Queue<std::shared_ptr<const FastModeValue>>;
    using ErrorQueue = Queue<Error>;
    static constexpr size_t kSampleQueueSize = 10;

    explicit FastMode(OrvaDevice* dev) : dev_(dev) {}
    ~FastMode();
    FastMode(const FastMode&) = delete;
    FastMode& operator=(const FastMode&) = delete;

    // Starts the worker unless one runs. When the worker cannot be started the
    // error comes back, the new queues are closed at once (as a worker leaves
    // them) and a later Start tries again.
    Error Start();
    // Returns when no worker runs any more; the queues are then closed.
    void Stop();
    OrvaDevice* Device() const { return dev_; }

    // The queues of the current (or last) run; null before the first Start.
    std::shared_ptr<SampleQueue> Ch() const;
    std::shared_ptr<ErrorQueue> Err() const;

private:
    void worker(Event stop, std::shared_ptr<SampleQueue> ch, std::shared_ptr<ErrorQueue> err);

    OrvaDevice* dev_;
    std::binary_semaphore running_{1};  // held while a worker exists; released by the worker
    mutable std::mutex m_;              // guards the fields below
    std::shared_ptr<SampleQueue> ch_;
    std::shared_ptr<ErrorQueue> err_;
    std::optional<Event> stop_;
    std::thread thread_;
};

}  // namespace orva::device
