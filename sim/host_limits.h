// The simulated machine's limit on threads of control: a process that has
// reached it (ulimit -u, a container's pids.max, systemd's TasksMax) gets every
// new thread refused, as the system refuses it.
#pragma once

#include <cstdint>

namespace orva::sim {

// While on, every thread this process starts is refused with EAGAIN, as at a
// process limit; threads already running go on.
void refuseThreadStarts(bool on);
// Refuses the next `n` thread starts of the process, then lets starts through again.
void refuseNextThreadStarts(unsigned n);
// The thread starts refused so far.
uint64_t refusedThreadStarts();

}  // namespace orva::sim
