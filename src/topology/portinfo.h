// Where a sensor is plugged in: the chain of hub ports from its HID path, and the
// maker's multi-port hub (OrvaHub 1/4, 1/8, 1/16) and front port it hangs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "topology/source.h"
#include "topology/usbtreemap.h"

namespace orva::topology {

// Fixed errors, told apart by identity.
const Error& ErrNotFound();        // "not found"
const Error& ErrParsingHidPath();  // "error parsing hid path"
const Error& ErrUsbChain();        // "error in usb chain"

// One step of a sensor's chain.
struct Link {
    uint32_t Idx = 0;      // root link: host controller number + 1; else a port number
    uint16_t Vid = 0;      // ids of the hub this link leads to, else 0
    uint16_t Pid = 0;
    std::string Serial;    // instance part of the hub's name; only the matched part when it is a maker's hub serial
    std::string HubType;   // type code found in Serial ("OH1.16"), case kept
    uint32_t HubSerNb = 0; // hub serial number found in Serial

    // The hub-serial rule: when Serial holds a type code and a hub serial number
    // ("XYZ-OH1.8-00042-A"), keep only that part ("OH1.8-00042") and fill HubType
    // and HubSerNb (numbers above 4294967295 are taken as 4294967295).
    // ErrNotFound, and the link unchanged, otherwise.
    Error updateSerial();
};

// The maker's hub a sensor is plugged into, and the front port.
struct OrvaHub {
    uint32_t Serial = 0;           // hub serial number
    std::string Type;              // display name, "Tarnik OrvaHub 1/16"
    std::string typeCode;          // lower-cased, "oh1.16"
    uint32_t Port = 0;             // front port, from 1
    std::vector<uint32_t> ports;   // the port numbers below the hub's link
};

// {"serial": ..., "type": ..., "port": ...}
void to_json(json::Json& j, const OrvaHub& h);

// A sensor's chain, root first, its own port last.
struct Chain {
    std::vector<Link> Links;

    // "1-3-2-4"; empty for an empty chain.
    std::string String() const { return chainText(Links); }
    // The first maker's hub in the chain with the front port the chain ends on:
    // ErrNotFound without such a hub or for a port pair outside its model's
    // table, ErrUsbChain when the chain does not end exactly two ports below it.
    Result<topology::OrvaHub> OrvaHub() const;
};

// The result of a lookup.
struct Info {
    topology::Chain Chain;
};

// A HID path split into the device instance it names and, where the path carries
// them, the USB ids.
struct HidPath {
    std::string instanceId;
    std::optional<uint16_t> vid;
    std::optional<uint16_t> pid;
};

// Reads the HID paths of both platforms: the other platform's
// "\\?\hid#vid_0483&pid_a364#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"
// (instance id "hid\vid_0483&pid_a364\7&1a2b3c&0&0000", with the ids), hidraw
// nodes ("/dev/hidraw3") and hidapi's libusb paths ("1-3.2.4:1.0"), both kept as
// they are. Anything else is ErrParsingHidPath.
Result<HidPath> ParseHidPath(const std::string& path);

// The chain of the sensor at `hidPath`: its USB device's key through the device
// properties of `src`, then its entry in a walk of the tree of `src`. Fails with
// ErrParsingHidPath, the source's errors, or ErrNotFound.
Result<Info> GetInfoFromHidPath(UsbSource& src, const std::string& hidPath);

// The key under which the tree walk of `src` stores the USB device of the HID
// device at `hidPath`.
Result<std::string> UsbKeyOfHidPath(UsbSource& src, const std::string& hidPath);

// A chain of the walk with the maker's hub serials read (the hub-serial rule).
Chain chainOf(const usbtreemap::Chain& walked);

// The display name of a hub model by its type code (any case); empty when unknown.
std::string hubModelName(std::string_view typeCode);

// The front port of the pair (first, second) below a hub of type `typeCode`
// (lower case) and serial `serial`; none when the table has no such pair.
std::optional<uint32_t> frontPort(const std::string& typeCode, uint32_t serial, uint32_t first, uint32_t second);

}  // namespace orva::topology
