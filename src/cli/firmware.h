// Firmware commands: the application a sensor runs or its bootloader names, the catalogue and its newest variants.
#pragma once

#include <cstdint>

#include "catalogue/orva_sensors.h"
#include "cli/command.h"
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

// The maker's catalogue through the platform's downloads; a build with the
// stand-in address says so in the error.
Result<catalogue::OrvaSensors> downloadCatalogue(Command& c);

// The newest variant of the firmware with `number`, if the catalogue has one.
catalogue::FirmwareVariant* latestVariant(catalogue::OrvaSensors& cat, uint16_t number);

}  // namespace orva::cli
