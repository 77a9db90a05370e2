// Faults put into the simulated sensor from outside: answers in place of its own.
#include "sim/sensor_faults.h"

#include <algorithm>

#include "sim/sensor_config.h"

namespace orva::sim {

using namespace wire;

// Picks out, checks and applies answers that stand in for the sensor's own; take hands each out
// once, and applyTo overwrites only the parts that are set.
bool InjectedAnswer::refuses() const { return status && (*status & 0x0F) > kStatusOkWe; }

void InjectedAnswer::applyTo(Answer& a) const {
    if (status) a.status = *status;
    if (data) a.data = *data;
    // Comes after the payload is replaced, so it cuts the final one, and only shortens: keep 10 on
    // 4 bytes leaves 4.
    if (keep && *keep < a.data.size()) a.data.resize(*keep);
}

Error InjectedAnswers::check(const InjectedAnswer& a) {
    if (a.cmd > 31) return Error::make("command codes go from 0 to 31");
    if (a.status && *a.status > kStatusMask) return Error::make("a status has five bits (0 to 31)");
    if (a.data && a.data->size() > kMaxPayload) return errorf("an answer carries at most {} bytes", kMaxPayload);
    return {};
}

std::optional<InjectedAnswer> InjectedAnswers::take(uint8_t cmd) {
    // The search runs from the front, so answers for one command leave in the order they were
    // added.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& x) { return x.cmd == cmd; });
    if (it == waiting_.end()) return std::nullopt;
    InjectedAnswer a = std::move(*it);
    waiting_.erase(it);
    return a;
}

}  // namespace orva::sim
