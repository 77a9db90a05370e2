// A sensor's USB information with its hub chain.
#include "cli/usb_info.h"

namespace orva::cli {

// Builds a sensor's USB record from its HID identity and, given a USB source, the hub chain of its
// path, and writes the record as JSON.
void to_json(json::Json& j, const usbInfo& u) {
    j = json::Json{{"path", u.Path}, {"serial", u.Serial}, {"manufacturer", u.Manufacturer}, {"product", u.Product}};
    if (!u.Chain.empty()) j["chain"] = u.Chain;
    if (u.OrvaHub) j["orva_hub"] = *u.OrvaHub;
}

usbInfo newUsbInfoFromHidDeviceInfo(const link::DeviceInfo& d, topology::UsbSource* src) {
    usbInfo u{.Path = d.Path, .Serial = d.Serial, .Manufacturer = d.Manufacturer, .Product = d.Product,
              .Chain = {}, .OrvaHub = std::nullopt};
    if (!src) return u;
    auto info = topology::GetInfoFromHidPath(*src, d.Path);
    // A failed lookup is no error: the HID identity is returned with an empty Chain, which to_json
    // leaves out.
    if (!info) return u;
    u.Chain = info->Chain.String();
    if (auto hub = info->Chain.OrvaHub()) u.OrvaHub = std::move(*hub);
    return u;
}

}  // namespace orva::cli
