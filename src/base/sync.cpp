// Waiters, signals, wait sets and one-shot events.
#include "base/sync.h"

#include <algorithm>
#include <climits>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace orva {

// Lets a thread sleep until one of several one-shot events fires or a deadline passes. Firing sets
// the event's flag under its lock, then notifies its signal, which pokes the subscribed waiters;
// the woken thread scans the flags again, since a poke does not tell which event fired. A poke is
// kept until a wait consumes it, so the order is subscribe, test the flags, sleep: an event fired
// between test and sleep still ends the sleep. On Linux a waiter is one futex word, elsewhere a
// mutex and condition variable.
Clock::time_point addSaturated(Clock::time_point t, Duration d) {
    using Rep = Clock::duration::rep;
    const Rep since = t.time_since_epoch().count();
    const Rep add = std::chrono::duration_cast<Clock::duration>(d).count();
    Rep sum;
    // The sign of the addend tells which end was passed: 10 ticks added to a time 5 below the
    // maximum gives the maximum.
    if (__builtin_add_overflow(since, add, &sum)) return add > 0 ? Clock::time_point::max() : Clock::time_point::min();
    return Clock::time_point(Clock::duration(sum));
}

#ifdef __linux__

namespace {

// Sleeps while `*word` holds `value`, at most until `deadline` (steady_clock
// is the monotonic clock); returns on a wake-up, the deadline, a signal or a
// changed value alike.
void futexWait(std::atomic<int>* word, int value, std::optional<Clock::time_point> deadline) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    timespec at{};
    if (deadline) {
        // FUTEX_WAIT_BITSET takes an absolute time, so repeated waits do not stretch the deadline;
        // 2500000000 ns becomes 2 s and 500000000 ns.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        at.tv_sec = static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    (void)::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, value,
                    deadline ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::atomic<int>* word) {
    (void)::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
                    nullptr, 0);
}

}  // namespace

void Waiter::poke() {
    // The system call is made only when the old state was kSleeping; otherwise the stored kPoked
    // is enough for the next wait.
    if (state_.exchange(kPoked, std::memory_order_acq_rel) == kSleeping) futexWakeAll(&state_);
}

bool Waiter::waitUntil(std::optional<Clock::time_point> deadline) {
    for (;;) {
        int seen = kPoked;
        if (state_.compare_exchange_strong(seen, kIdle, std::memory_order_acq_rel)) return true;
        // Tested after the poke, so a pending poke wins even over a deadline already past.
        if (deadline && Clock::now() >= *deadline) return false;
        // Asleep from here: a poke now changes the word and ends the sleep.
        seen = kIdle;
        if (!state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel) && seen == kPoked) continue;
        futexWait(&state_, kSleeping, deadline);
        seen = kSleeping;
        // Withdraws the sleeping mark after a timeout or stray wake-up. If a poke came, the
        // exchange fails and leaves kPoked for the next pass to consume.
        state_.compare_exchange_strong(seen, kIdle, std::memory_order_acq_rel);
    }
}

#else

void Waiter::poke() {
    {
        // Setting the flag under the mutex keeps a poke from slipping between the waiter's test
        // and its sleep.
        std::lock_guard lk(m_);
        poked_ = true;
    }
    cv_.notify_all();
}

bool Waiter::waitUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(m_);
    if (deadline) {
        if (!cv_.wait_until(lk, *deadline, [&] { return poked_; })) return false;
    } else {
        cv_.wait(lk, [&] { return poked_; });
    }
    poked_ = false;
    return true;
}

#endif

void Signal::subscribe(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(m_);
    waiters_.push_back(w);
}

void Signal::unsubscribe(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(m_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    // Removes one entry only, so a waiter subscribed twice needs two calls.
    if (it != waiters_.end()) waiters_.erase(it);
}

void Signal::notify() {
    std::vector<std::shared_ptr<Waiter>> ws;
    {
        std::lock_guard lk(m_);
        ws = waiters_;
    }
    // Poked outside the lock from a copy, whose shared pointers keep each waiter alive even if it
    // unsubscribes meanwhile.
    for (auto& w : ws) w->poke();
}

size_t Signal::watchers() const {
    std::lock_guard lk(m_);
    return waiters_.size();
}

WaitSet::WaitSet(std::vector<Signal*> signals)
    : waiter_(std::make_shared<Waiter>()), signals_(std::move(signals)) {
    for (auto* s : signals_) s->subscribe(waiter_);
}

// Uses the raw signal pointers again, so the signals must outlive the set.
WaitSet::~WaitSet() {
    for (auto* s : signals_) s->unsubscribe(waiter_);
}

Event::Event() : st_(std::make_shared<State>()) {}

// Only the first call returns true. Callbacks run on the firing thread without the lock, so they
// may use this event themselves.
bool Event::fire() const {
    std::vector<std::function<void()>> cbs;
    {
        std::lock_guard lk(st_->m);
        if (st_->fired) return false;
        st_->fired = true;
        cbs.swap(st_->callbacks);
    }
    st_->signal.notify();
    for (auto& cb : cbs) cb();
    return true;
}

bool Event::fired() const {
    std::lock_guard lk(st_->m);
    return st_->fired;
}

void Event::wait() const { waitAny({this}); }

bool Event::waitFor(Duration d) const { return waitAny({this}, deadlineAfter(d)) == 0; }

// Flag and list share one lock, so a callback is either queued before the firing or run here at
// once on the caller's thread, never both.
void Event::onFire(std::function<void()> fn) const {
    {
        std::lock_guard lk(st_->m);
        if (!st_->fired) {
            st_->callbacks.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

std::vector<Signal*> EventWatch::signalsOf(const std::vector<const Event*>& events) {
    std::vector<Signal*> signals;
    signals.reserve(events.size());
    for (auto* e : events) signals.push_back(&e->signal());
    return signals;
}

// Reads the member, as the parameter is already moved from; events_ must therefore be declared
// before set_.
EventWatch::EventWatch(std::vector<const Event*> events) : events_(std::move(events)), set_(signalsOf(events_)) {}

// Returns the lowest index among fired events, or -1 once the deadline passes. With an empty list
// and no deadline it never returns.
int EventWatch::waitUntil(std::optional<Clock::time_point> deadline) {
    for (;;) {
        for (size_t i = 0; i < events_.size(); ++i)
            if (events_[i]->fired()) return static_cast<int>(i);
        if (!set_.waitUntil(deadline) && deadline && Clock::now() >= *deadline) return -1;
    }
}

int waitAny(const std::vector<const Event*>& events, std::optional<Clock::time_point> deadline) {
    return EventWatch(events).waitUntil(deadline);
}

int waitAny(std::initializer_list<const Event*> events, std::optional<Clock::time_point> deadline) {
    return waitAny(std::vector<const Event*>(events), deadline);
}

}  // namespace orva
