// The Windows calls under the USB tree walk and the device properties: CreateFile,
// CloseHandle and DeviceIoControl on hubs, and SetupAPI's device-information lists.
// As thin as the calls themselves, so that the source above them can be run
// against a model of them (a hub tree served by its driver's answers).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace orva::topology {

// A GUID in its four fields, as Windows lays it out.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};
    bool operator==(const Guid&) const = default;
};

// A device property key (DEVPROPKEY): property set and property id.
struct PropertyKey {
    Guid fmtid;
    uint32_t pid = 0;
    bool operator==(const PropertyKey&) const = default;
};

// DEVPKEY_Device_Parent: the instance id of the device's parent.
inline constexpr PropertyKey kDevicePropertyParent{
    {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 8};
// DEVPKEY_Device_Driver: the device's driver key name.
inline constexpr PropertyKey kDevicePropertyDriver{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 11};

// The device of a device-information list (SP_DEVINFO_DATA, 32 bytes with its
// size field on 64-bit Windows).
struct DevInfoData {
    uint32_t cbSize = 32;
    Guid classGuid;
    uint32_t devInst = 0;
    uint64_t reserved = 0;
};

// Windows error codes the source tells apart.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;

class WinUsbApi {
public:
    // HANDLE and HDEVINFO values.
    using Handle = uintptr_t;

    virtual ~WinUsbApi() = default;

    // CreateFileW on a `\\.\` name with GENERIC_WRITE, FILE_SHARE_WRITE, no
    // security attributes, OPEN_EXISTING, no flags and no template; 0 or the error code.
    virtual uint32_t createFile(const std::u16string& name, Handle& handle) = 0;
    virtual void closeHandle(Handle handle) = 0;
    // DeviceIoControl with `in` as input and `out` as output buffer (they may be
    // the same memory); 0 or the error code, and the bytes written to `out`.
    virtual uint32_t deviceIoControl(Handle handle, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                                     uint32_t& returned) = 0;

    // SetupDiCreateDeviceInfoList without class and parent window.
    virtual uint32_t setupDiCreateDeviceInfoList(Handle& list) = 0;
    // SetupDiOpenDeviceInfoW without parent window, with DIOD_INHERIT_CLASSDRVS.
    virtual uint32_t setupDiOpenDeviceInfo(Handle list, const std::u16string& instanceId, DevInfoData& data) = 0;
    // SetupDiGetDevicePropertyW: the property's type and, into `buffer` (empty:
    // none), its value; `required` is the size the value needs.
    virtual uint32_t setupDiGetDeviceProperty(Handle list, const DevInfoData& data, const PropertyKey& key,
                                              uint32_t& type, std::span<uint8_t> buffer, uint32_t& required) = 0;
    virtual void setupDiDestroyDeviceInfoList(Handle list) = 0;

    // The system's text for an error code.
    virtual std::string errorText(uint32_t code) = 0;
};

}  // namespace orva::topology
