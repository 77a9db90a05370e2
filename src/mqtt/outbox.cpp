// The bounded queue of messages for the broker.
#include "mqtt/outbox.h"

#include <algorithm>

namespace orva::mqtt {

Outbox::Outbox(size_t bound, std::function<void()> wake) : bound_(std::max<size_t>(bound, 1)), wake_(std::move(wake)) {}

void Outbox::push(Message m) {
    {
        std::lock_guard lk(m_);
        if (m.reading) {
            if (readings_ >= bound_) {
                // The oldest reading: almost always the front, behind a status at most.
                auto it = std::find_if(q_.begin(), q_.end(), [](const Message& x) { return x.reading; });
                q_.erase(it);
                --readings_;
                ++dropped_;
            }
            ++readings_;
        }
        q_.push_back(std::move(m));
    }
    if (wake_) wake_();
}

std::optional<Message> Outbox::pop() {
    std::lock_guard lk(m_);
    if (q_.empty()) return std::nullopt;
    Message m = std::move(q_.front());
    q_.pop_front();
    if (m.reading) --readings_;
    return m;
}

void Outbox::unpop(Message m) {
    std::lock_guard lk(m_);
    if (m.reading) ++readings_;  // may stand one above the bound until the next push
    q_.push_front(std::move(m));
}

size_t Outbox::size() const {
    std::lock_guard lk(m_);
    return q_.size();
}

uint64_t Outbox::dropped() const {
    std::lock_guard lk(m_);
    return dropped_;
}

}  // namespace orva::mqtt
