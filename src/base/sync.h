// Waiting primitives: one-shot events, bounded closable queues, a scoped watch
// over several of them and a wait for the first of several events with a
// deadline. Every wait is bounded or abortable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orva {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// `t` + `d`, held at the clock's first or last moment instead of wrapping round:
// a duration too long for the clock makes a wait that does not end by time.
// Every deadline made from a duration a user gives goes through here.
Clock::time_point addSaturated(Clock::time_point t, Duration d);
// The moment `d` from now.
inline Clock::time_point deadlineAfter(Duration d) { return addSaturated(Clock::now(), d); }

// Something a thread sleeps on until one of the sources it watches changes;
// one thread at a time.
class Waiter {
public:
    void poke();
    // Sleeps until poked (returns true) or until the deadline (returns false).
    bool waitUntil(std::optional<Clock::time_point> deadline);

private:
#ifdef __linux__
    // A futex word: no lock to take again after a wake-up. A condition
    // variable's lock comes back from a wait marked as contended, so each
    // wait would cost one more system call to release it; timed sleeps are
    // the most frequent wait of a sensor's loop.
    enum : int { kIdle = 0, kPoked = 1, kSleeping = 2 };
    std::atomic<int> state_{kIdle};
#else
    std::mutex m_;
    std::condition_variable cv_;
    bool poked_ = false;
#endif
};

// The part of a waitable source that wakes the waiters watching it.
class Signal {
public:
    void subscribe(const std::shared_ptr<Waiter>& w);
    void unsubscribe(const std::shared_ptr<Waiter>& w);
    void notify();
    // How many waiters watch this signal now.
    size_t watchers() const;

private:
    mutable std::mutex m_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A waiter that watches a set of signals for as long as it lives: subscribed to
// every one when made, unsubscribed from every one when it goes, whichever way
// the scope is left. Made before the state it waits for is looked at, it misses
// no change: a notification between the look and the wait ends the next wait.
class WaitSet {
public:
    explicit WaitSet(std::initializer_list<Signal*> signals) : WaitSet(std::vector<Signal*>(signals)) {}
    explicit WaitSet(std::vector<Signal*> signals);
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Sleeps until one of the signals notifies (returns true) or until the
    // deadline (returns false).
    bool waitUntil(std::optional<Clock::time_point> deadline) { return waiter_->waitUntil(deadline); }

private:
    std::shared_ptr<Waiter> waiter_;
    std::vector<Signal*> signals_;
};

// A one-shot event: fired once (later fires do nothing), waited on by many.
// Shared by handle; copies refer to the same event.
class Event {
public:
    Event();

    // Fires the event; returns true for the call that fired it.
    bool fire() const;
    bool fired() const;
    // Waits until fired; with a timeout returns whether it fired in time.
    void wait() const;
    bool waitFor(Duration d) const;

    // Runs `fn` once when the event fires (at once when it has fired already).
    void onFire(std::function<void()> fn) const;

    Signal& signal() const { return st_->signal; }

private:
    struct State {
        std::mutex m;
        bool fired = false;
        std::vector<std::function<void()>> callbacks;
        Signal signal;
    };
    std::shared_ptr<State> st_;
};

// Watches a set of events for as long as it lives, for loops that wait on the
// same events again and again: subscribing once saves every wait the
// subscription to signals that many threads share (a context's).
class EventWatch {
public:
    explicit EventWatch(std::vector<const Event*> events);
    // Waits for the first of the events to fire; returns its index, or -1 when
    // the deadline (if any) passes first. With several fired, the lowest index wins.
    int waitUntil(std::optional<Clock::time_point> deadline);

private:
    static std::vector<Signal*> signalsOf(const std::vector<const Event*>& events);
    std::vector<const Event*> events_;
    WaitSet set_;
};

// Waits for the first of `events` to fire; returns its index, or -1 when the
// deadline (if any) passes first. With several fired, the lowest index wins.
int waitAny(std::initializer_list<const Event*> events, std::optional<Clock::time_point> deadline = std::nullopt);
int waitAny(const std::vector<const Event*>& events, std::optional<Clock::time_point> deadline = std::nullopt);

// Outcome of a queue operation that may be interrupted.
enum class QueueStatus { Ok, Closed, Aborted, Timeout };

// A bounded closable FIFO queue. Capacity 0 is a rendezvous: a push returns only
// when a consumer has taken the value. Pushing to a closed queue fails; popping
// from a closed queue drains what is left, then reports Closed.
template <typename T>
class Queue {
public:
    explicit Queue(size_t capacity) : cap_(capacity) {}

    // Waits for room (or, with capacity 0, for a taker). Aborts when one of
    // `abort` fires first or when the queue is closed.
    QueueStatus push(T v, std::initializer_list<const Event*> abort = {}) {
        WaitSet w(watched(abort));
        std::unique_lock lk(m_);
        if (closed_) return QueueStatus::Closed;
        if (cap_ > 0) {
            while (items_.size() >= cap_) {
                if (closed_) return QueueStatus::Closed;
                if (anyFired(abort)) return QueueStatus::Aborted;
                lk.unlock();
                w.waitUntil(std::nullopt);
                lk.lock();
            }
            items_.push_back(std::move(v));
            lk.unlock();
            signal_.notify();
            return QueueStatus::Ok;
        }
        // Rendezvous: offer the value and wait until it is taken.
        while (offered_) {  // another producer is offering; wait our turn
            if (closed_) return QueueStatus::Closed;
            if (anyFired(abort)) return QueueStatus::Aborted;
            lk.unlock();
            w.waitUntil(std::nullopt);
            lk.lock();
        }
        items_.push_back(std::move(v));
        offered_ = true;
        uint64_t ticket = ++offerNo_;
        lk.unlock();
        signal_.notify();
        lk.lock();
        for (;;) {
            if (takenNo_ >= ticket) return QueueStatus::Ok;
            bool aborted = anyFired(abort);
            if (closed_ || aborted) {
                items_.clear();
                offered_ = false;
                lk.unlock();
                signal_.notify();
                return closed_ ? QueueStatus::Closed : QueueStatus::Aborted;
            }
            lk.unlock();
            w.waitUntil(std::nullopt);
            lk.lock();
        }
    }

    // Offers a value without waiting: true when the queue had room. A rendezvous
    // queue (capacity 0) never has room for a value nobody waits on.
    bool tryPush(T v) {
        std::unique_lock lk(m_);
        if (closed_ || cap_ == 0 || items_.size() >= cap_) return false;
        items_.push_back(std::move(v));
        lk.unlock();
        signal_.notify();
        return true;
    }

    // Takes a value without waiting.
    std::optional<T> tryPop() {
        std::unique_lock lk(m_);
        auto v = takeLocked();
        lk.unlock();
        if (v) signal_.notify();
        return v;
    }

    // Waits for a value until the deadline, an abort event or the closed and
    // drained queue. The status says which; the value is set only with Ok.
    QueueStatus pop(std::optional<T>& out, std::initializer_list<const Event*> abort = {},
                    std::optional<Clock::time_point> deadline = std::nullopt) {
        WaitSet w(watched(abort));
        std::unique_lock lk(m_);
        for (;;) {
            if (auto v = takeLocked()) {
                out = std::move(v);
                lk.unlock();
                signal_.notify();
                return QueueStatus::Ok;
            }
            if (closed_) return QueueStatus::Closed;
            if (anyFired(abort)) return QueueStatus::Aborted;
            lk.unlock();
            bool poked = w.waitUntil(deadline);
            lk.lock();
            if (!poked && deadline && Clock::now() >= *deadline) {
                if (auto v = takeLocked()) {
                    out = std::move(v);
                    lk.unlock();
                    signal_.notify();
                    return QueueStatus::Ok;
                }
                return QueueStatus::Timeout;
            }
        }
    }

    std::optional<T> pop() {
        std::optional<T> v;
        pop(v);
        return v;
    }

    void close() {
        {
            std::lock_guard lk(m_);
            closed_ = true;
        }
        signal_.notify();
    }
    bool closed() const {
        std::lock_guard lk(m_);
        return closed_;
    }
    size_t size() const {
        std::lock_guard lk(m_);
        return items_.size();
    }
    size_t capacity() const { return cap_; }
    Signal& signal() { return signal_; }

private:
    static bool anyFired(std::initializer_list<const Event*> evs) {
        for (auto* e : evs)
            if (e && e->fired()) return true;
        return false;
    }

    std::optional<T> takeLocked() {
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        if (cap_ == 0) {
            offered_ = false;
            takenNo_ = offerNo_;
        }
        return v;
    }

    // What a waiting push or pop watches: the queue and the abort events.
    std::vector<Signal*> watched(std::initializer_list<const Event*> abort) {
        std::vector<Signal*> signals{&signal_};
        for (auto* e : abort)
            if (e) signals.push_back(&e->signal());
        return signals;
    }

    const size_t cap_;
    mutable std::mutex m_;
    std::deque<T> items_;
    bool closed_ = false;
    bool offered_ = false;
    uint64_t offerNo_ = 0;
    uint64_t takenNo_ = 0;
    Signal signal_;
};

}  // namespace orva
