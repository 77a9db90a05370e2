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

// One entry of a device node's access control list beyond owner, group and
// others: a named user or group, or the mask that bounds all of them.
struct AclEntry {
    enum class Kind { User, Group, Mask };
    Kind kind = Kind::User;
    uint32_t id = 0;   // user or group id; 0 for the mask
    std::string name;  // the user's or group's name, empty when the system has none
    bool read = false;
    bool write = false;
};

// Who may open a device node, as the system keeps it.
struct NodeAccess {
    uint32_t mode = 0;  // permission bits (0660)
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string owner;  // names, empty when the system has none
    std::string group;
    std::vector<AclEntry> acl;  // named users and groups, and the mask; empty: none
};

// The user the program runs as: the groups this login has, and the groups the
// account has now (a group given since the login is only in the second).
struct UserAccess {
    uint32_t uid = 0;
    std::string name;
    std::vector<uint32_t> gids;  // primary group first
    std::vector<std::string> groups;         // names of gids, in the same order
    std::vector<std::string> accountGroups;  // names of the account's groups, as the group database has them
};

// A process that has a device node open: other programs reading the sensor
// take its answers too, and their requests mix with ours.
struct NodeHolder {
    int pid = 0;
    std::string command;  // its command line, arguments joined by spaces
};

// Enumeration and opening of HID devices.
class HidApi {
public:
    virtual ~HidApi() = default;
    // Devices with the given ids, in the library's order.
    virtual std::vector<DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) = 0;
    // Opens a device by its path and queries its information.
    virtual Result<std::unique_ptr<HidDevice>> openPath(const std::string& path) = 0;
    // The owner, group, mode and access control list of the node at `path`;
    // only read, never changed.
    virtual Result<NodeAccess> nodeAccess(const std::string& path) {
        return errorf("{}: access not known on this system", path);
    }
    // The user this program runs as.
    virtual Result<UserAccess> userAccess() { return Error::make("the user is not known on this system"); }
    // The other processes that have the node at `path` open (this one left
    // out), by process id, as far as this user may look: an unprivileged user
    // sees only their own processes.
    virtual Result<std::vector<NodeHolder>> nodeHolders(const std::string& path) {
        return errorf("{}: its holders are not known on this system", path);
    }
};

// The hidapi side (defined in hid_hidapi.cpp).
HidApi& hidapi();

}  // namespace orva::link
