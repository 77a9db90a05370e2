// orva-cmd: the console program on the real machine's HID devices.
#include "cli/platform.h"

int main(int argc, char** argv) {
    orva::cli::Platform p;
    p.hid = &orva::link::hidapi();
    return orva::cli::run(argc, argv, p);
}
