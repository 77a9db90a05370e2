// What a run of the program is wired to: the real machine or the simulated one.
#pragma once

#include "base/logger.h"
#include "link/hid.h"
#include "topology/source.h"

namespace orva::cli {

struct Platform {
    link::HidApi* hid = nullptr;  // HID access
    topology::UsbSource* usb = nullptr;  // the USB tree the sensors hang in; none: no hub chains
    // Standard output and standard error; unset means the process's own.
    // Each call is one write.
    log::Writer out;
    log::Writer err;
};

// Runs the program with the given arguments; returns the process exit status.
int run(int argc, char** argv, Platform& platform);

}  // namespace orva::cli
