// The messages waiting for the broker: a bounded queue in memory that keeps
// readings in order while the broker cannot be reached and, when it overflows,
// gives up the oldest readings and counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orva::mqtt {

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    // A reading may be given up when the queue is full; a status or a
    // discovery document never is (there are few of them, and a lost one
    // would leave a wrong state retained at the broker).
    bool reading = false;
};

class Outbox {
public:
    // Holds up to `bound` readings; `wake` is called after each push (from the
    // pushing thread) so that the sender looks again.
    explicit Outbox(size_t bound, std::function<void()> wake = nullptr);

    // Queues a message. A reading that finds the queue full pushes out the
    // oldest reading.
    void push(Message m);
    // Takes the oldest message.
    std::optional<Message> pop();
    // Puts back at the front a message taken but not sent.
    void unpop(Message m);
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Readings given up since the start.
    uint64_t dropped() const;

private:
    const size_t bound_;
    const std::function<void()> wake_;
    mutable std::mutex m_;
    std::deque<Message> q_;
    size_t readings_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace orva::mqtt
