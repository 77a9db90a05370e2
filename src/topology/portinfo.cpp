// Hub chain lookup from a HID path, and the maker's hubs with their front-port tables.
#include "topology/portinfo.h"

#include <algorithm>
#include <map>
#include <regex>
#include <utility>

namespace orva::topology {

namespace {

// Port pair (first port below the head hub, second port) -> front port.
using PortMap = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;

struct HubModel {
    std::string name;
    // Hub serial -> port table; serial 0 serves every hub of the model.
    std::map<uint32_t, PortMap> ports;
};

// The three models. A front port is reached through one of the head hub's
// ports (first) and a port of the hub behind it (second).
const std::map<std::string, HubModel, std::less<>>& models() {
    static const std::map<std::string, HubModel, std::less<>> m = {
        {"oh1.4", {"Tarnik OrvaHub 1/4", {{0, {{{4, 1}, 3}, {{4, 2}, 1}, {{4, 3}, 4}, {{4, 4}, 2}}}}}},
        {"oh1.8",
         {"Tarnik OrvaHub 1/8",
          {{0,
            {{{3, 1}, 5}, {{4, 1}, 7}, {{3, 2}, 1}, {{4, 2}, 3},
             {{3, 3}, 6}, {{4, 3}, 8}, {{3, 4}, 2}, {{4, 4}, 4}}}}}},
        {"oh1.16",
         {"Tarnik OrvaHub 1/16",
          {{0,
            {{{1, 1}, 9},  {{2, 1}, 13}, {{3, 1}, 10}, {{4, 1}, 14},
             {{1, 2}, 1},  {{2, 2}, 5},  {{3, 2}, 2},  {{4, 2}, 6},
             {{1, 3}, 11}, {{2, 3}, 15}, {{3, 3}, 12}, {{4, 3}, 16},
             {{1, 4}, 3},  {{2, 4}, 7},  {{3, 4}, 4},  {{4, 4}, 8}}}}}},
    };
    return m;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Type code ("oh" and a word) and hub serial number, joined by "-".
const std::regex& hubSerialPattern() {
    static const std::regex re("(oh[a-z0-9.]+)-([0-9]{1,10})", std::regex::icase);
    return re;
}

// The other platform's HID paths; group 1 the device part, 2 and 3 the ids.
const std::regex& windowsHidPathPattern() {
    static const std::regex re("[\\\\?]+(hid#vid_([0-9a-f]{4})&pid_([0-9a-f]{4})#.+)#\\{[0-9a-f\\-]+\\}",
                               std::regex::icase);
    return re;
}

// hidraw nodes and hidapi's libusb paths (bus-ports:configuration.interface).
const std::regex& linuxHidPathPattern() {
    static const std::regex re("/dev/hidraw[0-9]+|[0-9]+-[0-9]+(\\.[0-9]+)*:[0-9]+\\.[0-9]+");
    return re;
}

uint16_t hex16(const std::string& s) { return static_cast<uint16_t>(std::stoul(s, nullptr, 16)); }

}  // namespace

const Error& ErrNotFound() {
    static const Error e = Error::make("not found");
    return e;
}

const Error& ErrParsingHidPath() {
    static const Error e = Error::make("error parsing hid path");
    return e;
}

const Error& ErrUsbChain() {
    static const Error e = Error::make("error in usb chain");
    return e;
}

Error Link::updateSerial() {
    std::smatch m;
    if (!std::regex_search(Serial, m, hubSerialPattern())) return ErrNotFound();
    HubType = m[1].str();
    const std::string digits = m[2].str();  // at most ten digits: fits in 64 bits
    HubSerNb = static_cast<uint32_t>(std::min<uint64_t>(std::stoull(digits), UINT32_MAX));
    Serial = m[0].str();
    return {};
}

void to_json(json::Json& j, const OrvaHub& h) {
    j = json::Json{{"serial", h.Serial}, {"type", h.Type}, {"port", h.Port}};
}

std::string hubModelName(std::string_view typeCode) {
    auto it = models().find(lower(std::string(typeCode)));
    return it == models().end() ? std::string() : it->second.name;
}

std::optional<uint32_t> frontPort(const std::string& typeCode, uint32_t serial, uint32_t first, uint32_t second) {
    auto model = models().find(typeCode);
    if (model == models().end()) return std::nullopt;
    const auto& tables = model->second.ports;
    auto table = tables.find(serial);
    if (table == tables.end()) table = tables.find(0);
    if (table == tables.end()) return std::nullopt;
    auto port = table->second.find({first, second});
    if (port == table->second.end()) return std::nullopt;
    return port->second;
}

Result<topology::OrvaHub> Chain::OrvaHub() const {
    topology::OrvaHub hub;
    bool found = false;
    for (const auto& l : Links) {
        if (found) {
            hub.ports.push_back(l.Idx);
        } else if (!l.HubType.empty() && l.HubSerNb != 0) {
            found = true;
            hub.Serial = l.HubSerNb;
            hub.typeCode = l.HubType;
        }
    }
    if (!found) return ErrNotFound();
    if (hub.ports.size() != 2) return ErrUsbChain();
    hub.typeCode = lower(hub.typeCode);
    auto port = frontPort(hub.typeCode, hub.Serial, hub.ports[0], hub.ports[1]);
    if (!port) return ErrNotFound();
    hub.Port = *port;
    hub.Type = hubModelName(hub.typeCode);
    return hub;
}

Result<HidPath> ParseHidPath(const std::string& path) {
    std::smatch m;
    if (std::regex_search(path, m, windowsHidPathPattern())) {
        std::string id = m[1].str();
        std::replace(id.begin(), id.end(), '#', '\\');
        return HidPath{std::move(id), hex16(m[2].str()), hex16(m[3].str())};
    }
    if (std::regex_match(path, linuxHidPathPattern())) return HidPath{path, std::nullopt, std::nullopt};
    return ErrParsingHidPath();
}

Result<std::string> UsbKeyOfHidPath(UsbSource& src, const std::string& hidPath) {
    auto parsed = ParseHidPath(hidPath);
    if (!parsed) return parsed.error();
    // Both devices are closed before the key is handed on, the parent first.
    auto hid = src.New(parsed->instanceId);
    if (!hid) return hid.error();
    auto parent = (*hid)->Parent();
    if (!parent) return parent.error();
    return (*parent)->DriverKey();
}

Chain chainOf(const usbtreemap::Chain& walked) {
    Chain chain;
    for (const auto& l : walked.Links) {
        Link link;
        link.Idx = l.Idx;
        link.Vid = l.Vid;
        link.Pid = l.Pid;
        link.Serial = l.Serial;
        (void)link.updateSerial();  // a link without a maker's hub serial stays as it is
        chain.Links.push_back(std::move(link));
    }
    return chain;
}

Result<Info> GetInfoFromHidPath(UsbSource& src, const std::string& hidPath) {
    auto parsed = ParseHidPath(hidPath);
    if (!parsed) return parsed.error();
    auto key = UsbKeyOfHidPath(src, hidPath);
    if (!key) return key.error();
    auto tree = usbtreemap::BuildTreemap(src, parsed->vid, parsed->pid);
    auto entry = tree.find(*key);
    if (entry == tree.end()) return ErrNotFound();
    return Info{chainOf(entry->second.Chain)};
}

}  // namespace orva::topology
