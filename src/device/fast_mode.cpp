// Fast mode worker: polls ReadNewData and queues time-stamped samples.
#include "device/fast_mode.h"

#include "base/thread.h"
#include "device/orva_device.h"
#include "device/sample_clock.h"

namespace orva::device {

using namespace std::chrono_literals;

// Streams samples from the bus into a bounded queue on a worker thread that polls at an adaptive
// period. Start gives each run its own stop event and queues; the worker closes those queues and
// then releases the semaphore that Stop waits on. No join or bus read happens under the mutex.
// Polls of 6 to 19 reads keep the period: 100 ms becomes 120 after 5 reads and 80 after 20.
std::chrono::milliseconds nextPollPeriod(std::chrono::milliseconds p, int reads) {
    if (reads <= 5 && p <= 480ms) return p + 20ms;
    if (reads >= 20 && p > 20ms) return p - 20ms;
    return p;
}

FastMode::~FastMode() { Stop(); }

std::shared_ptr<FastMode::SampleQueue> FastMode::Ch() const {
    std::lock_guard lk(m_);
    return ch_;
}

std::shared_ptr<FastMode::ErrorQueue> FastMode::Err() const {
    std::lock_guard lk(m_);
    return err_;
}

Error FastMode::Start() {
    if (!running_.try_acquire()) return {};
    Event stop;
    auto ch = std::make_shared<SampleQueue>(kSampleQueueSize);
    auto err = std::make_shared<ErrorQueue>(1);
    std::thread old;
    Error refused;
    {
        std::lock_guard lk(m_);
        ch_ = ch;
        err_ = err;
        stop_ = stop;
        // Assigning to a thread that is still joinable would terminate the process, so the old
        // handle is moved out here and joined once the lock is dropped.
        old = std::move(thread_);
        auto th = startThread("the fast-mode worker", [this, stop, ch, err] { worker(stop, ch, err); });
        if (th) {
            thread_ = std::move(*th);
        } else {
            refused = th.error();
            stop_.reset();
        }
    }
    // The previous worker released `running`, so it has ended or is ending.
    if (old.joinable()) old.join();
    if (refused) {
        err->close();
        ch->close();
        running_.release();
    }
    return refused;
}

void FastMode::Stop() {
    if (running_.try_acquire()) {
        running_.release();
        std::thread done;
        {
            std::lock_guard lk(m_);
            done = std::move(thread_);
        }
        if (done.joinable()) done.join();
        return;
    }
    std::shared_ptr<SampleQueue> ch;
    {
        std::lock_guard lk(m_);
        if (stop_) stop_->fire();
        stop_.reset();
        ch = ch_;
    }
    // Drain so that a worker waiting on the full queue reaches its stop test.
    if (ch)
        while (ch->pop()) {
        }
    // The worker's release, its last act, lets this through; giving the semaphore back at once
    // allows a later Start.
    running_.acquire();
    running_.release();
    std::thread done;
    {
        std::lock_guard lk(m_);
        done = std::move(thread_);
    }
    if (done.joinable()) done.join();
}

void FastMode::worker(Event stop, std::shared_ptr<SampleQueue> ch, std::shared_ptr<ErrorQueue> err) {
    auto bus = dev_->Bus();
    uint8_t nb = dev_->NbChannels;
    auto [rate, hasRate] = dev_->AutonomousModeSampleRate();
    // One mapping of the sensor's clock onto the host's for the whole run.
    SampleClock clock(hasRate ? samplePeriod(rate) : std::chrono::nanoseconds{});
    auto period = 20ms;
    bool first = true;
    for (;;) {
        if (first ? stop.fired() : stop.waitFor(period)) break;
        first = false;
        int reads = 0;
        for (;;) {
            const auto asked = Clock::now();
            auto r = bus->ReadNewData(nb);
            if (!r) {
                err->tryPush(r.error());  // a second error while one waits is dropped
                break;
            }
            auto& [rsp, more] = *r;
            // Taken before the pushes, so time spent waiting on a full queue does not count
            // towards the exchange.
            const auto roundTrip = Clock::now() - asked;
            bool stopped = false;
            for (auto& v : clock.take(std::move(rsp), roundTrip, more)) {
                if (ch->push(std::make_shared<const FastModeValue>(std::move(v)), {&stop}) != QueueStatus::Ok) {
                    stopped = true;
                    break;
                }
            }
            ++reads;
            if (stopped || !more || stop.fired()) break;
        }
        // A failed read is not counted, so a bus that fails at each first read stretches the
        // period from 20 to 500 ms in 24 polls.
        period = nextPollPeriod(period, reads);
    }
    // Both queues close before the release, because Stop may return right after it and promises
    // closed queues.
    err->close();
    ch->close();
    running_.release();
}

}  // namespace orva::device
