// The list and info commands: the attached sensors with their USB information
// and hub chains, and one sensor's device object.
#include <map>

#include "cli/output.h"
#include "cli/session.h"
#include "cli/usb_info.h"
#include "cli/yaml.h"
#include "device/orva_device.h"
#include "link/orvabus_usb.h"

namespace orva::cli {

namespace {

// The human form is YAML, the JSON form as every command prints JSON.
void printDocument(const Command& c, const std::string& format, const json::Json& doc) {
    if (format == "json")
        printJson(c, doc);
    else
        c.out(toYaml(doc) + "\n");
}

// The device object of a listed sensor, or the text of the failure to get it;
// `denied` is set when the node was closed to this user. The link is closed
// before the next sensor is opened.
json::Json openForList(link::HidApi& hid, const std::string& path, bool& denied) {
    auto dev = hid.openPath(path);
    if (!dev) {
        denied = denied || permissionDenied(dev.error());
        return dev.error().message();
    }
    auto bus = openSession(std::move(*dev));
    if (!bus) return bus.error().message();
    Session s(std::move(*bus));
    auto d = device::CreateOrvaDevice(s.shared());
    if (!d) return d.error().message();
    return **d;
}

Error cmdList(Command& c) {
    const std::string format = c.String("format");
    if (Error e = checkFormat(format)) return e;
    const bool extended = c.Bool("extended");
    auto& hid = *c.platform().hid;
    // By serial number in text order; a later sensor with the same serial replaces an earlier one.
    std::map<std::string, json::Json> sensors;
    bool denied = false;
    for (const auto& d : hid.enumerate(link::kOrvaVendorId, link::kOrvaProductId)) {
        // Each silent sensor costs a response time-out: an interrupt ends the
        // listing before the next one, without a result, as a cancelled reading ends.
        if (c.ctx().cancelled()) return {};
        json::Json entry = {{"usb", newUsbInfoFromHidDeviceInfo(d, c.platform().usb)}};
        if (extended) entry["orva"] = openForList(hid, d.Path, denied);
        sensors[d.Serial] = std::move(entry);
    }
    if (c.ctx().cancelled()) return {};
    if (sensors.empty() && format == "human") {
        c.out("no orva sensors found\n");
        return {};
    }
    json::Json doc = json::Json::object();
    for (auto& [serial, entry] : sensors) doc[serial] = std::move(entry);
    printDocument(c, format, doc);
    // The listing stays whole; the way on goes where errors go.
    if (denied) c.err(doctorHint(c.platform().program) + "\n");
    return {};
}

Error cmdInfo(Command& c) {
    const std::string format = c.String("format");
    if (Error e = checkFormat(format)) return e;
    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    auto d = device::CreateOrvaDevice(s->shared());
    if (!d) return exitErrorf(1, d.error(), "error communicating with sensor: {}", d.error());
    json::Json doc = **d;
    auto usbLink = std::dynamic_pointer_cast<link::OrvabusUsb>((*s)->Bus());
    if (!c.Bool("no-usb") && usbLink) {
        if (auto di = usbLink->DeviceInfo())
            doc = json::Json{{"usb", newUsbInfoFromHidDeviceInfo(*di, c.platform().usb)}, {"orva", std::move(doc)}};
    }
    printDocument(c, format, doc);
    return {};
}

}  // namespace

void addListCommands(HandlerTable& table) {
    table.add("list", cmdList);
    table.add("info", cmdInfo);
}

}  // namespace orva::cli
