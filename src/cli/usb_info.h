// A sensor's USB information as list, info and firmware check show it: HID
// identity, hub chain and the maker's hub with the front port.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "link/hid.h"
#include "topology/portinfo.h"
#include "topology/source.h"

namespace orva::cli {

struct usbInfo {
    std::string Path;
    std::string Serial;
    std::string Manufacturer;
    std::string Product;
    std::string Chain;                          // "1-3-2-4"; empty when not found
    std::optional<topology::OrvaHub> OrvaHub;   // when the sensor is on a maker's hub
};

// "path", "serial", "manufacturer", "product", then "chain" and "orva_hub" when known.
void to_json(json::Json& j, const usbInfo& u);

// Copies the HID identity and looks up the hub chain of the device's path in
// the USB tree of `src` (none: no chain).
usbInfo newUsbInfoFromHidDeviceInfo(const link::DeviceInfo& d, topology::UsbSource* src);

}  // namespace orva::cli
