// The Windows calls of the USB tree walk and the device properties, as the system
// makes them; on other systems this file is empty.
#ifdef _WIN32

#include <windows.h>
// After windows.h:
#include <devpropdef.h>
#include <setupapi.h>
#include <usbioctl.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "topology/names.h"
#include "topology/windows_source.h"

namespace orva::topology {

// The layouts that the source reads by offset, checked against the system's own.
static_assert(sizeof(USB_NODE_INFORMATION) == kNodeInformationSize);
// The port count is read as one byte at this offset, so a layout that differs has to stop the
// build instead of giving wrong counts at run time.
static_assert(offsetof(USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts) == kNodeInformationPortsAt);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == kConnectionInformationFixed);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor.idVendor) == kConnectionVendorAt);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor.idProduct) == kConnectionProductAt);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceIsHub) == kConnectionIsHubAt);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) == kConnectionStatusAt);
// The request codes are compared as well, because a wrong code would compile and only fail, or ask
// for something else, on a real hub.
static_assert(IOCTL_USB_GET_ROOT_HUB_NAME == kIoctlGetRootHubName);
static_assert(IOCTL_USB_GET_NODE_INFORMATION == kIoctlGetNodeInformation);
static_assert(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION == kIoctlGetNodeConnectionInformation);
static_assert(IOCTL_USB_GET_NODE_CONNECTION_NAME == kIoctlGetNodeConnectionName);
static_assert(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME == kIoctlGetNodeConnectionDriverkeyName);
// Shows that the structure has no padding: 4 + 16 + 4 + 4 = 28 bytes in a 32-bit build, 4 + 16 + 4
// + 8 = 32 in a 64-bit one.
static_assert(sizeof(SP_DEVINFO_DATA) == sizeof(uint32_t) + sizeof(GUID) + sizeof(DWORD) + sizeof(ULONG_PTR));
static_assert(DEVPROP_TYPE_STRING == kPropertyTypeString);
static_assert(ERROR_INSUFFICIENT_BUFFER == kErrorInsufficientBuffer);

namespace {

// wchar_t is 16 bits wide on Windows, so the units are copied one to one and surrogate pairs stay
// intact.
std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// Copied field by field, so nothing depends on Guid having the memory layout of GUID. The last
// eight bytes are a plain byte array without byte order.
GUID guid(const Guid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), sizeof out.Data4);
    return out;
}

Guid guid(const GUID& g) {
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, sizeof g.Data4);
    return out;
}

// SetupAPI checks cbSize, so it is set from the structure's real size and not from the stored
// value. The other members go back as setupDiOpenDeviceInfo delivered them; Reserved belongs to
// the system and must not be changed.
SP_DEVINFO_DATA devInfo(const DevInfoData& d) {
    SP_DEVINFO_DATA out{};
    out.cbSize = sizeof out;
    out.ClassGuid = guid(d.classGuid);
    out.DevInst = d.devInst;
    out.Reserved = static_cast<ULONG_PTR>(d.reserved);
    return out;
}

HANDLE handle(WinUsbApi::Handle h) { return reinterpret_cast<HANDLE>(h); }
HDEVINFO devInfoList(WinUsbApi::Handle h) { return reinterpret_cast<HDEVINFO>(h); }

// Thin wrappers that turn each call's way of failing into a returned error code, with
// kErrorSuccess for success. Handles pass as opaque values, and the caller has to close each with
// its matching function: closeHandle for files, setupDiDestroyDeviceInfoList for device lists.
class SystemApi final : public WinUsbApi {
public:
    uint32_t createFile(const std::u16string& name, Handle& h) override {
        HANDLE f = ::CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. `h` is written only on
        // success, so on an error there is nothing to close.
        if (f == INVALID_HANDLE_VALUE) return ::GetLastError();
        h = reinterpret_cast<Handle>(f);
        return kErrorSuccess;
    }

    void closeHandle(Handle h) override { ::CloseHandle(handle(h)); }

    uint32_t deviceIoControl(Handle h, uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out,
                             uint32_t& returned) override {
        // Without an OVERLAPPED structure the call blocks until the request is done, and it then
        // requires a valid pointer for the byte count.
        DWORD n = 0;
        // The const_cast is there because the API declares its input buffer as non-const.
        if (!::DeviceIoControl(handle(h), code, const_cast<uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                               out.data(), static_cast<DWORD>(out.size()), &n, nullptr))
            return ::GetLastError();
        returned = n;
        return kErrorSuccess;
    }

    uint32_t setupDiCreateDeviceInfoList(Handle& list) override {
        // No class and no parent window: the list starts empty and can take devices of any class.
        HDEVINFO l = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
        if (l == INVALID_HANDLE_VALUE) return ::GetLastError();
        list = reinterpret_cast<Handle>(l);
        return kErrorSuccess;
    }

    uint32_t setupDiOpenDeviceInfo(Handle list, const std::u16string& instanceId, DevInfoData& data) override {
        SP_DEVINFO_DATA d{};
        // Has to be set before the call, which rejects a structure of unknown size.
        d.cbSize = sizeof d;
        if (!::SetupDiOpenDeviceInfoW(devInfoList(list), wide(instanceId).c_str(), nullptr, DIOD_INHERIT_CLASSDRVS, &d))
            return ::GetLastError();
        data.cbSize = d.cbSize;
        data.classGuid = guid(d.ClassGuid);
        data.devInst = d.DevInst;
        data.reserved = d.Reserved;
        return kErrorSuccess;
    }

    uint32_t setupDiGetDeviceProperty(Handle list, const DevInfoData& data, const PropertyKey& key, uint32_t& type,
                                      std::span<uint8_t> buffer, uint32_t& required) override {
        SP_DEVINFO_DATA d = devInfo(data);
        DEVPROPKEY k;
        k.fmtid = guid(key.fmtid);
        k.pid = key.pid;
        DEVPROPTYPE t = 0;
        DWORD size = 0;
        // An empty buffer is passed as null with size 0, the form for asking how large the
        // property is.
        BOOL ok = ::SetupDiGetDevicePropertyW(devInfoList(list), &d, &k, &t, buffer.empty() ? nullptr : buffer.data(),
                                              static_cast<DWORD>(buffer.size()), &size, 0);
        // Type and size are handed over on failure too: a size query fails with
        // ERROR_INSUFFICIENT_BUFFER, and the caller needs `required` to size its second call.
        type = t;
        required = size;
        return ok ? kErrorSuccess : ::GetLastError();
    }

    void setupDiDestroyDeviceInfoList(Handle list) override { ::SetupDiDestroyDeviceInfoList(devInfoList(list)); }

    std::string errorText(uint32_t code) override {
        wchar_t* buf = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
        // argument, hence the cast of &buf; LocalFree releases it. IGNORE_INSERTS leaves
        // placeholders such as %1 in place, as there are no arguments for them.
        DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
        // SetupAPI's own codes (0xE000...) may have no text in the system's table.
        if (n == 0 || buf == nullptr) return fmt::format("Windows error 0x{:08X}", code);
        // The system's text in UTF-16, without its line end.
        std::vector<uint8_t> bytes;
        for (DWORD i = 0; i < n; ++i) {
            // Low byte first, as UTF-16LE: U+00E9 becomes E9 00.
            bytes.push_back(static_cast<uint8_t>(buf[i] & 0xFF));
            bytes.push_back(static_cast<uint8_t>(buf[i] >> 8));
        }
        ::LocalFree(buf);
        std::string text = BytesToString(bytes);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
};

}  // namespace

WindowsSource& windowsSystem() {
    // Declared before the source that is built on it, so it is constructed first and destroyed
    // last.
    static SystemApi api;
    static WindowsSource source(api);
    return source;
}

}  // namespace orva::topology

#endif  // _WIN32
