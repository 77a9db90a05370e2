// HID access behind one small interface: the real side runs on hidapi, the
// simulated side on the virtual USB bus. Nothing above the link knows which.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace orva::link {

// The sensors' USB identity.
inline constexpr uint16_t kOrvaVendorId = 0x0483;
inline constexpr uint16_t kOrvaProductId = 0xa364;

// A HID device's information, as the HID library reports it (strings in UTF-8).
struct DeviceInfo {
    std::string Path;
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t Release = 0;
    std::string Serial;
    std::string Manufacturer;
    std::string Product;
    uint16_t UsagePage = 0;
    uint16_t Usage = 0;
    int Interface = 0;
    int BusType = 0;
};

// One open HID device. Closing is destruction.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    // Writes one output report; `report` starts with the report number.
    // Returns the library's error ("hidapi: ..." text) on failure.
    virtual Error write(std::span<const uint8_t> report) = 0;
    // Reads one input report into `buf` (without a report number), waiting at
    // most `timeoutMs`. Returns the number of bytes read, 0 when nothing came in
    // time, or an error when the device failed or was lost.
    virtual Result<size_t> read(std::span<uint8_t> buf, int timeoutMs) = 0;
    virtual const DeviceInfo& info() const = 0;
};

// Enumeration and opening of HID devices.
class HidApi {
public:
    virtual ~HidApi() = default;
    // Devices with the given ids, in the library's order.
    virtual std::vector<DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) = 0;
    // Opens a device by its path and queries its information.
    virtual Result<std::unique_ptr<HidDevice>> openPath(const std::string& path) = 0;
};

// The hidapi side (defined in hid_hidapi.cpp).
HidApi& hidapi();

}  // namespace orva::link
