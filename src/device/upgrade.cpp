// The firmware upgrade sequence of a sensor in bootloader mode.
#include "device/orva_device.h"

namespace orva::device {

// Sends the descriptor, then the image, then has the bootloader apply the update and leave,
// returning at the first error so that no later step runs on a failed one.
Error OrvaDevice::UpgradeFirmware(const Context& ctx, std::span<const uint8_t> desc, std::span<const uint8_t> image,
                                  const UpgradeProgress& progress) {
    const auto descLen = static_cast<int64_t>(desc.size());
    const auto imageLen = static_cast<int64_t>(image.size());
    protocol::Reader descSrc(desc);
    if (Error e = bus_->BootloaderWriteDesc(ctx, descSrc, descLen, [&](int64_t pos) { progress(1, pos, descLen); }))
        return e;
    protocol::Reader imageSrc(image);
    if (Error e = bus_->BootloaderWriteImage(ctx, imageSrc, imageLen, [&](int64_t pos) { progress(2, pos, imageLen); }))
        return e;
    // Stage 3 has no byte count: it goes from 0 to 1 of 1, and reaches 1 only after both calls
    // below succeed.
    progress(3, 0, 1);
    if (Error e = bus_->BootloaderApplyUpdate()) return e;
    if (Error e = bus_->BootloaderLeave()) return e;
    progress(3, 1, 1);
    return {};
}

}  // namespace orva::device
