// A model of the Windows calls under the USB tree walk: the hub driver's answers
// to the USB hub I/O control codes, byte for byte, for the tree of a FakeTree
// (fake_tree.h), and SetupAPI's device-information lists over a table of device
// instances.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "topology/names.h"
#include "topology/windows_api.h"

namespace orva::test {

// Windows error codes the model answers with.
inline constexpr uint32_t kWinInvalidHandle = 6;
inline constexpr uint32_t kWinInvalidFunction = 1;
inline constexpr uint32_t kWinInvalidParameter = 87;
inline constexpr uint32_t kWinInsufficientBuffer = 122;
inline constexpr uint32_t kWinDeviceNotConnected = 1167;
inline constexpr uint32_t kWinNotFound = 1168;
inline constexpr uint32_t kWinNoSuchDevinst = 0xE000020B;

// A device instance as SetupAPI knows it.
struct Instance {
    std::string parent;     // instance id of the parent; empty: none
    std::string driver;     // driver key name; empty: none
    uint32_t parentType = topology::kPropertyTypeString;
    uint32_t driverType = topology::kPropertyTypeString;
    uint32_t failSizeQuery = 0;  // an error for property requests without a buffer
};

class FakeWinUsb final : public topology::WinUsbApi {
public:
    // The hub tree, as the walk's seam serves it; its instances for SetupAPI.
    explicit FakeWinUsb(FakeTree& tree) : tree_(tree) {}

    // Instance id (any case) -> instance.
    std::map<std::string, Instance> instances;
    // Every hub request: code, input size, output size, whether input and output
    // were one buffer, the first four input bytes.
    struct Request {
        uint32_t code;
        size_t in, out;
        bool sameBuffer;
        uint32_t port;
    };
    std::vector<Request> requests;
    std::vector<std::string> created;          // names given to createFile, in order
    std::vector<size_t> propertyBuffers;       // buffer sizes of the property requests
    std::vector<std::string> destroyed;        // instance ids of the lists destroyed, in order
    int badCalls = 0;                          // unknown or twice-closed handles and lists
    // The bytes a connection answer claims, when set (a driver that answers short).
    std::optional<uint32_t> connectionReturned;

    size_t openHandles() const { return handles_.size(); }
    size_t openLists() const { return lists_.size(); }

    uint32_t createFile(const std::u16string& wname, Handle& h) override {
        const std::string name = narrow(wname);
        created.push_back(name);
        auto node = tree_.Open(name);
        if (!node) return code(node.error());
        const std::string hcd = std::string(topology::kDevicePrefix) + "HCD";
        h = ++next_;
        handles_[h] = Opened{std::move(*node), name.rfind(hcd, 0) == 0};
        return 0;
    }

    void closeHandle(Handle h) override {
        if (handles_.erase(h) == 0) ++badCalls;
    }

    uint32_t deviceIoControl(Handle h, uint32_t ioctl, std::span<const uint8_t> in, std::span<uint8_t> out,
                             uint32_t& returned) override {
        const std::vector<uint8_t> input(in.begin(), in.end());  // input and output may be one buffer
        const uint32_t port = input.size() >= 4 ? le32(input, 0) : 0;
        requests.push_back({ioctl, in.size(), out.size(), in.data() == out.data() && !in.empty(), port});
        auto it = handles_.find(h);
        if (it == handles_.end()) return kWinInvalidHandle;
        topology::Node& node = *it->second.node;
        if (it->second.hostController) {
            if (ioctl != topology::kIoctlGetRootHubName || out.size() < 6) return kWinInvalidFunction;
            auto root = tree_.RootHubName(node);
            if (!root) return code(root.error());
            return name(out, 0, 4, *root, returned);
        }
        if (ioctl == topology::kIoctlGetNodeInformation) {
            if (out.size() < 76) return kWinInsufficientBuffer;
            auto ports = tree_.PortCount(node);
            if (!ports) return code(ports.error());
            std::fill(out.begin(), out.end(), 0);
            out[4] = 9;     // bDescriptorLength
            out[5] = 0x29;  // hub descriptor
            out[6] = *ports;
            returned = 76;
            return 0;
        }
        // The port requests.
        if (input.size() < 4 || out.size() < (ioctl == topology::kIoctlGetNodeConnectionInformation ? 35u : 10u))
            return kWinInsufficientBuffer;
        auto ports = tree_.PortCount(node);
        if (!ports) return code(ports.error());
        if (port == 0 || port > *ports) return kWinInvalidParameter;
        auto ci = tree_.Connection(node, port);
        if (!ci) return code(ci.error());
        switch (ioctl) {
            case topology::kIoctlGetNodeConnectionInformation:
                std::fill(out.begin(), out.end(), 0);
                put32(out, 0, port);
                if (ci->ConnectionStatus != topology::NoDeviceConnected) {
                    out[4] = 18;  // bLength
                    out[5] = 1;   // device descriptor
                }
                put16(out, 12, ci->idVendor);
                put16(out, 14, ci->idProduct);
                out[24] = ci->DeviceIsHub ? 1 : 0;
                put32(out, 31, ci->ConnectionStatus);
                returned = connectionReturned.value_or(35);
                return 0;
            case topology::kIoctlGetNodeConnectionName:
            case topology::kIoctlGetNodeConnectionDriverkeyName: {
                if (ci->ConnectionStatus != topology::DeviceConnected && !ci->DeviceIsHub) return kWinDeviceNotConnected;
                const bool hubName = ioctl == topology::kIoctlGetNodeConnectionName;
                if (hubName && !ci->DeviceIsHub) return kWinInvalidParameter;
                auto text = hubName ? tree_.HubName(node, port) : tree_.DriverKeyName(node, port);
                if (!text) return code(text.error());
                std::fill(out.begin(), out.end(), 0);
                put32(out, 0, port);
                return name(out, 4, 8, *text, returned);
            }
            default:
                return kWinInvalidFunction;
        }
    }

    uint32_t setupDiCreateDeviceInfoList(Handle& list) override {
        list = ++next_;
        lists_[list] = "";
        return 0;
    }

    uint32_t setupDiOpenDeviceInfo(Handle list, const std::u16string& id, topology::DevInfoData& data) override {
        auto l = lists_.find(list);
        if (l == lists_.end()) {
            ++badCalls;
            return kWinInvalidHandle;
        }
        if (data.cbSize != 32) return kWinInvalidParameter;
        const std::string key = instanceKey(narrow(id));
        if (!instance(key)) return kWinNoSuchDevinst;
        l->second = key;
        data.devInst = static_cast<uint32_t>(list);
        return 0;
    }

    uint32_t setupDiGetDeviceProperty(Handle list, const topology::DevInfoData& data, const topology::PropertyKey& key,
                                      uint32_t& type, std::span<uint8_t> buffer, uint32_t& required) override {
        propertyBuffers.push_back(buffer.size());
        auto l = lists_.find(list);
        if (l == lists_.end() || l->second.empty() || data.devInst != list) {
            ++badCalls;
            return kWinInvalidHandle;
        }
        const Instance& inst = *instance(l->second);
        if (inst.failSizeQuery && buffer.empty()) return inst.failSizeQuery;
        std::string value;
        if (key == topology::kDevicePropertyParent && !inst.parent.empty()) {
            value = inst.parent;
            type = inst.parentType;
        } else if (key == topology::kDevicePropertyDriver && !inst.driver.empty()) {
            value = inst.driver;
            type = inst.driverType;
        } else {
            return kWinNotFound;
        }
        std::vector<uint8_t> bytes = utf16z(value);
        required = static_cast<uint32_t>(bytes.size());
        if (buffer.size() < bytes.size()) return kWinInsufficientBuffer;
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        return 0;
    }

    void setupDiDestroyDeviceInfoList(Handle list) override {
        auto l = lists_.find(list);
        if (l == lists_.end()) {
            ++badCalls;
            return;
        }
        destroyed.push_back(l->second);
        lists_.erase(l);
    }

    std::string errorText(uint32_t code) override {
        switch (code) {
            case kWinInvalidHandle: return "The handle is invalid.";
            case kWinInvalidFunction: return "Incorrect function.";
            case kWinInvalidParameter: return "The parameter is incorrect.";
            case kWinInsufficientBuffer: return "The data area passed to a system call is too small.";
            case kWinDeviceNotConnected: return "The device is not connected.";
            case kWinNotFound: return "Element not found.";
            case kWinNoSuchDevinst: return "The device instance does not exist.";
            default:
                if (code >= kTreeErrors && code - kTreeErrors < treeErrors_.size()) return treeErrors_[code - kTreeErrors];
                return fmt::format("Windows error 0x{:08X}", code);
        }
    }

    // Text as UTF-16 little-endian with its terminating NUL, as Windows returns names.
    static std::vector<uint8_t> utf16z(const std::string& ascii) {
        std::vector<uint8_t> b;
        for (char c : ascii) {
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(0);
        }
        b.push_back(0);
        b.push_back(0);
        return b;
    }

private:
    struct Opened {
        std::unique_ptr<topology::Node> node;
        bool hostController = false;
    };

    // The tree's errors, passed on with codes of their own.
    static constexpr uint32_t kTreeErrors = 0x20000000;
    uint32_t code(const Error& e) {
        treeErrors_.push_back(e.message());
        return kTreeErrors + static_cast<uint32_t>(treeErrors_.size() - 1);
    }

    static std::string narrow(const std::u16string& s) {
        std::string out;
        for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
        return out;
    }
    // Instance ids compare without regard to case.
    static std::string instanceKey(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return s;
    }
    const Instance* instance(const std::string& key) const {
        for (const auto& [id, inst] : instances)
            if (instanceKey(id) == key) return &inst;
        return nullptr;
    }

    static uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    }
    static void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    static void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    // A name answer as the hub driver gives it: at `lenAt` the length of the whole
    // structure with the name and its NUL, from `nameAt` as much of the name as fits.
    static uint32_t name(std::span<uint8_t> out, size_t lenAt, size_t nameAt, const std::string& text,
                         uint32_t& returned) {
        std::vector<uint8_t> body = utf16z(text);
        const uint32_t len = static_cast<uint32_t>(nameAt + body.size());
        put32(out, lenAt, len);
        for (size_t i = 0; i < body.size() && nameAt + i < out.size(); ++i) out[nameAt + i] = body[i];
        returned = std::min<uint32_t>(len, static_cast<uint32_t>(out.size()));
        return 0;
    }

    FakeTree& tree_;
    std::vector<std::string> treeErrors_;
    Handle next_ = 0x40;
    std::map<Handle, Opened> handles_;
    std::map<Handle, std::string> lists_;  // list -> instance id opened in it (upper case)
};

}  // namespace orva::test
