// Firmware commands: the application a sensor runs or its bootloader names.
#pragma once

#include <cstdint>

#include "device/orva_device.h"

namespace orva::cli {

// The application a sensor's description names: its own numbers in the
// application, the "application" entry (else the one-time programmed number,
// version 0.0) in the bootloader.
struct ApplicationVersion {
    uint16_t number = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
};
ApplicationVersion applicationVersion(const device::OrvaDevice& dev);

}  // namespace orva::cli
