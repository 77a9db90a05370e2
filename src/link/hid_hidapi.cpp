// The hidapi side of HID access: enumeration, opening, report I/O and error texts.
#include <hidapi/hidapi.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "link/hid.h"
#include "link/node_access.h"
#ifndef _WIN32
#include "topology/sysfs.h"
#endif

namespace orva::link {

namespace {

// Output reports of the sensors, without the report number.
constexpr size_t kOutputReportSize = 64;

// Enumeration and opening are serialised process-wide: hidapi keeps global
// state for both.
std::mutex& hidLock() {
    static std::mutex m;
    return m;
}

// The device strings reach hidapi as UTF-8 (Linux keeps them so in sysfs) and
// it decodes them in the calling thread's character type, which for a program
// that never sets a locale is plain ASCII: a manufacturer "Tärnik" came out as
// empty text. Enumeration and opening run with UTF-8 as this thread's character
// type; the process's locale stays as it is.
#ifdef _WIN32
// Windows hands hidapi the strings as UTF-16 already: nothing to switch.
class Utf8Strings {
public:
    Utf8Strings() {}
    ~Utf8Strings() {}
};
#else
class Utf8Strings {
public:
    Utf8Strings() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8) old_ = uselocale(utf8);
    }
    ~Utf8Strings() {
        if (old_) uselocale(old_);
    }
    Utf8Strings(const Utf8Strings&) = delete;
    Utf8Strings& operator=(const Utf8Strings&) = delete;

private:
    locale_t old_ = nullptr;
};
#endif

// hidapi's wide strings to UTF-8; a missing string is empty text. wchar_t holds
// UTF-32 on the platforms where hidraw exists, UTF-16 elsewhere.
std::string utf8(const wchar_t* w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) {
        auto c = static_cast<char32_t>(*w);
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(w[1]) - 0xDC00);
                ++w;
            }
        }
        text::appendUtf8(out, c);
    }
    return out;
}

// "hidapi: <library text>", or "hidapi: unknown failure" when it has none.
Error hidError(hid_device* dev) {
    std::string text = utf8(hid_error(dev));
    if (text.empty()) return Error::make("hidapi: unknown failure");
    return Error::make("hidapi: " + text);
}

DeviceInfo toInfo(const hid_device_info& d) {
    DeviceInfo i;
    i.Path = d.path ? d.path : "";
    i.VendorID = d.vendor_id;
    i.ProductID = d.product_id;
    i.Release = d.release_number;
    i.Serial = utf8(d.serial_number);
    i.Manufacturer = utf8(d.manufacturer_string);
    i.Product = utf8(d.product_string);
    i.UsagePage = d.usage_page;
    i.Usage = d.usage;
    i.Interface = d.interface_number;
    i.BusType = static_cast<int>(d.bus_type);
    return i;
}

Error initOnce() {
    static const int rc = hid_init();
    if (rc != 0) return hidError(nullptr);
    return {};
}

class HidapiDevice final : public HidDevice {
public:
    HidapiDevice(hid_device* dev, DeviceInfo info) : dev_(dev), info_(std::move(info)) {}
    ~HidapiDevice() override { hid_close(dev_); }
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    Error write(std::span<const uint8_t> report) override {
        // The whole report, zero-filled: hidraw sends only what it is given.
        std::array<uint8_t, kOutputReportSize + 1> buf{};
        if (report.size() > buf.size()) return Error::make("hidapi: report too long");
        std::memcpy(buf.data(), report.data(), report.size());
        if (hid_write(dev_, buf.data(), buf.size()) < 0) return hidError(dev_);
        return {};
    }

    Result<size_t> read(std::span<uint8_t> buf, int timeoutMs) override {
        int n = hid_read_timeout(dev_, buf.data(), buf.size(), timeoutMs);
        if (n < 0) return hidError(dev_);
        return static_cast<size_t>(n);
    }

    const DeviceInfo& info() const override { return info_; }

private:
    hid_device* dev_;
    DeviceInfo info_;
};

class Hidapi final : public HidApi {
    static std::vector<DeviceInfo> enumerateNow(uint16_t vendorId, uint16_t productId) {
        std::vector<DeviceInfo> out;
        hid_device_info* list = hid_enumerate(vendorId, productId);
        for (auto* d = list; d; d = d->next) out.push_back(toInfo(*d));
        hid_free_enumeration(list);
        return out;
    }

public:
    std::vector<DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::lock_guard lk(hidLock());
        if (initOnce()) return {};
        // Device strings in plain ASCII come out whole in any locale; a text
        // beyond ASCII comes out empty. Only then is the list made again with
        // UTF-8 strings, so that a run with no sensor (or only ASCII ones)
        // never loads the UTF-8 character tables.
        std::vector<DeviceInfo> out = enumerateNow(vendorId, productId);
        const bool emptyText = std::any_of(out.begin(), out.end(), [](const DeviceInfo& d) {
            return d.Serial.empty() || d.Manufacturer.empty() || d.Product.empty();
        });
        if (!emptyText) return out;
        Utf8Strings utf8;
        return enumerateNow(vendorId, productId);
    }

    Result<std::unique_ptr<HidDevice>> openPath(const std::string& path) override {
        // hidapi takes any file for a hidraw node and may crash on what it
        // reads from one that is not (a user's --path of /etc/passwd or /dev/null).
#ifndef _WIN32
        if (Error e = topology::sysfs().CheckHidrawNode(path)) return e;
#endif
        std::lock_guard lk(hidLock());
        Utf8Strings utf8;
        if (Error e = initOnce()) return e;
        hid_device* dev = hid_open_path(path.c_str());
        if (!dev) return hidError(nullptr);
        hid_device_info* info = hid_get_device_info(dev);
        if (!info) {
            Error e = hidError(dev);
            hid_close(dev);
            return e;
        }
        DeviceInfo di = toInfo(*info);
        if (di.Path.empty()) di.Path = path;
        return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(dev, std::move(di)));
    }

    Result<NodeAccess> nodeAccess(const std::string& path) override { return readNodeAccess(path); }
    Result<UserAccess> userAccess() override { return readUserAccess(); }
    Result<std::vector<NodeHolder>> nodeHolders(const std::string& path) override { return readNodeHolders(path); }
};

}  // namespace

HidApi& hidapi() {
    static Hidapi h;
    return h;
}

}  // namespace orva::link
