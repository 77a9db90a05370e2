// What a run of the program is wired to: the real machine or the simulated one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "catalogue/http.h"
#include "link/hid.h"
#include "topology/source.h"

namespace orva::cli {

struct Platform {
    // The program's name, as help, messages and shell completion give it.
    std::string program = "orva-cmd";
    link::HidApi* hid = nullptr;  // HID access
    topology::UsbSource* usb = nullptr;  // the USB tree the sensors hang in; none: no hub chains
    catalogue::HttpClient* http = nullptr;  // downloads: the firmware catalogue and packages
    std::string catalogueUrl;               // address of the firmware catalogue
    // The catalogue address is the stand-in of a build without the maker's
    // (catalogue::isPlaceholderAddress): a failed download says so.
    bool placeholderCatalogue = false;
    // The key firmware packages are verified with (PEM), decoded by the command
    // that verifies one: a key that does not decode stops a firmware upgrade
    // before any sensor is touched. Unset: no package verifies.
    std::optional<std::string> firmwareKeyPem;
    // Standard output and standard error; unset means the process's own.
    // Each call is one write.
    log::Writer out;
    log::Writer err;
    // Set by the frame for one run: called with the error number when a write
    // to the process's standard output fails (the reader went away, the disk
    // is full), so that the run can end.
    std::function<void(int)> outFailed;
    // Likewise for output that must not end the run (the progress of an
    // upgrade): the failure is only reported when the run has ended.
    std::function<void(int)> outLost;
    // Set for a recorded or a replayed run: called before each result is
    // written to standard output and each message to standard error (so none
    // can be seen that was not counted), so that a recorded interrupt can be
    // placed between the same two of them again.
    std::function<void()> wrote;
    // Set by the frame for one run: whether JSON output may be coloured
    // (standard output a terminal and NO_COLOR unset, or --force-color).
    bool colour = false;
    // The context the run belongs to: cancelling it ends the command as an
    // interrupt does (a program that runs commands in-process bounds them so).
    Context context = Context::background();
};

// Runs the program with the given arguments (UTF-8, the program's name
// first); returns the process exit status.
int run(int argc, char** argv, Platform& platform);

// This process's command line in UTF-8 as main() hands it to run(): on
// Windows read again as the UTF-16 text typed (the narrow argv is in the
// system's code page), elsewhere argv as it is.
class ProcessArguments {
public:
    ProcessArguments(int argc, char** argv);
    ProcessArguments(const ProcessArguments&) = delete;
    ProcessArguments& operator=(const ProcessArguments&) = delete;
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

}  // namespace orva::cli
