// Cancellation contexts and a one-shot timer, for waits that a user can end.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/sync.h"

namespace orva {

// The error of a cancelled context ("context canceled"), a fixed value.
const Error& ErrCanceled();

// A cancellation context. Copies share the same state. A context made with
// withCancel is cancelled by its cancel function or when its parent is.
class Context {
public:
    // A context that is never cancelled.
    static Context background();

    // Fires when the context is cancelled.
    const Event& done() const { return st_->done; }
    bool cancelled() const { return st_->done.fired(); }
    // No error while running; ErrCanceled() once cancelled.
    Error err() const { return cancelled() ? ErrCanceled() : Error{}; }

private:
    friend std::pair<Context, std::function<void()>> withCancel(const Context& parent);
    struct State {
        Event done;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A child context and the function that cancels it. The function is safe to call
// from any thread and more than once.
std::pair<Context, std::function<void()>> withCancel(const Context& parent);

// Waits for `d` unless the context is cancelled first; returns the context's error
// then, otherwise no error.
Error sleepCtx(const Context& ctx, Duration d);

// Calls a function once after a delay on a thread of its own, unless stopped
// first. The destructor stops and joins.
class AfterFunc {
public:
    AfterFunc(Duration d, std::function<void()> fn);
    ~AfterFunc();
    AfterFunc(const AfterFunc&) = delete;
    AfterFunc& operator=(const AfterFunc&) = delete;
    // Prevents the call if it has not happened; returns true when it prevented it.
    bool stop();
    // Why the thread could not be started (the call then never happens); no error when it runs.
    const Error& err() const { return err_; }

private:
    Event stop_;
    Event ran_;
    Error err_;
    std::thread th_;
};

}  // namespace orva
