// The udev command: rules that give ordinary users access to the sensors on Linux.
#include "cli/command.h"

namespace orva::cli {

namespace {

// The first rule opens the USB device to everyone and lets USB power management
// suspend an idle sensor; the second opens the hidraw node, which is what the
// program reads and writes.
constexpr std::string_view kUdevRules =
    "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"a364\", ATTR{power/control}=\"auto\", "
    "MODE=\"0666\"\n"
    "KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0483\", ATTRS{idProduct}==\"a364\", "
    "MODE=\"0666\"\n";

Error cmdUdev(Command& c) {
    c.out(kUdevRules);
    return {};
}

}  // namespace

void addUdevCommands(HandlerTable& table) { table.add("udev", cmdUdev); }

}  // namespace orva::cli
