// orva-cmd: the console program on the real machine's HID devices and USB tree.
#include "cli/platform.h"
#include "topology/sysfs.h"

int main(int argc, char** argv) {
    orva::cli::Platform p;
    p.hid = &orva::link::hidapi();
    p.usb = &orva::topology::sysfs();
    return orva::cli::run(argc, argv, p);
}
