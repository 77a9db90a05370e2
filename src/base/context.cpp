// Cancellation contexts and the one-shot timer.
#include "base/context.h"

#include "base/thread.h"

namespace orva {

const Error& ErrCanceled() {
    static const Error e = Error::make("context canceled");
    return e;
}

Context Context::background() { return Context{}; }

std::pair<Context, std::function<void()>> withCancel(const Context& parent) {
    Context child;
    Event done = child.st_->done;
    parent.done().onFire([done] { done.fire(); });
    return {child, [done] { done.fire(); }};
}

Error sleepCtx(const Context& ctx, Duration d) {
    if (ctx.done().waitFor(d)) return ctx.err();
    return {};
}

AfterFunc::AfterFunc(Duration d, std::function<void()> fn) {
    auto th = startThread("a timer", [this, d, fn = std::move(fn)] {
        if (!stop_.waitFor(d)) {
            // Set before fn starts, so a stop() that comes while fn is running returns false.
            ran_.fire();
            fn();
        }
    });
    if (th) th_ = std::move(*th);
    else err_ = th.error();
}

AfterFunc::~AfterFunc() {
    stop_.fire();
    // The thread uses this object's events through `this`, so it must end before they are
    // destroyed. A call already running is waited for, so fn must not destroy its own timer. A
    // thread that never started is not joinable.
    if (th_.joinable()) th_.join();
}

bool AfterFunc::stop() { return stop_.fire() && !ran_.fired(); }

}  // namespace orva
