// Restarting a sensor into its bootloader and taking up a session to it there.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "device/orva_device.h"
#include "link/hid.h"
#include "protocol/orvabus.h"

namespace orva::cli {

// How long a sensor may take to come back as its bootloader.
inline constexpr std::chrono::seconds kBootloaderEntryLimit{10};

// "timeout while waiting for device entering bootloader"
const Error& ErrBootloaderTimeout();

// Restarts the sensor of `dev` into its bootloader (reset code 10) and returns a
// session to it: the same path, now "Qz7 Bootloader", picked up by a device
// listener on `hid` and confirmed with the bootloader's Discover. Waits at most
// `limit` (ErrBootloaderTimeout) or until `ctx` is cancelled (its error); either
// way the old session's link is closed then. A bootloader that turns up after
// the wait has ended is let go and its link closed. A context cancelled before
// the restart request spares the sensor: no restart, the context's error.
Result<std::shared_ptr<protocol::Orvabus>> enterBootloader(const Context& ctx, link::HidApi& hid,
                                                           device::OrvaDevice& dev,
                                                           std::chrono::milliseconds limit = kBootloaderEntryLimit);

}  // namespace orva::cli
