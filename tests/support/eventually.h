// Waits for a condition in tests, with a generous deadline instead of a timing assertion.
#pragma once

#include <chrono>
#include <thread>

#include "base/sync.h"

namespace orva::test {

// Polls `cond` until it holds or `limit` has passed; returns whether it held.
template <typename F>
bool eventually(F cond, Duration limit = std::chrono::seconds(10)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

}  // namespace orva::test
