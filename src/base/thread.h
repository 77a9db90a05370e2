// Starting threads of control: a start the system refuses is an error value.
#pragma once

#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace orva {

// Starts `fn` on a thread of its own. The system refuses a start at its limit
// on processes or threads (ulimit -u, a container's pids.max, systemd's
// TasksMax) or on memory (ulimit -v); that comes back as "cannot start <what>:
// <reason>", never as an exception.
template <typename F>
Result<std::thread> startThread(std::string_view what, F&& fn) {
    try {
        return std::thread(std::forward<F>(fn));
    } catch (const std::system_error& e) {
        return errorf("cannot start {}: {}", what, e.code().message());
    } catch (const std::bad_alloc&) {
        return errorf("cannot start {}: out of memory", what);
    }
}

}  // namespace orva
