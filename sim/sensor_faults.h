// Faults put into the simulated sensor from outside: answers in place of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/error.h"
#include "sim/wire.h"

namespace orva::sim {

// An answer put in place of the sensor's own, for the next request of one command.
struct InjectedAnswer {
    uint8_t cmd = 0;                           // command code 0 to 31 (31: LastRsp)
    std::optional<uint8_t> status;             // status 0 to 31, bit 4 included; none = the sensor's own
    std::optional<std::vector<uint8_t>> data;  // payload, at most kMaxPayload bytes; none = the sensor's own
    std::optional<size_t> keep;                // only the first `keep` bytes of the payload

    // A status of refusal (low four bits other than 0, 1, 2): the sensor does
    // not carry the request out.
    bool refuses() const;
    // Puts this answer's parts in place of the sensor's own.
    void applyTo(wire::Answer& a) const;
};

// The injected answers waiting in line. Called with the sensor's lock held; takes no lock of its own.
class InjectedAnswers {
public:
    // Whether an answer can be injected at all (the protocol's limits).
    static Error check(const InjectedAnswer& a);
    void add(InjectedAnswer a) { waiting_.push_back(std::move(a)); }
    // The first answer waiting for a request of `cmd`, out of the line.
    std::optional<InjectedAnswer> take(uint8_t cmd);

private:
    std::deque<InjectedAnswer> waiting_;
};

}  // namespace orva::sim
