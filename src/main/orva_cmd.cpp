// orva-cmd: the console program on the real machine's HID devices, USB tree and the maker's server.
#include "build_settings.h"
#include "catalogue/http.h"
#include "catalogue/orva_sensors.h"
#include "cli/platform.h"
#ifdef _WIN32
#include "topology/windows_source.h"
#else
#include "topology/sysfs.h"
#endif

// Gathers the machine's HID access, the USB tree of the system it is built for, the HTTP client
// and the build's settings in one Platform, then lets orva::cli::run do the work and give the exit
// status. The client and arguments are locals here, so they outlive that call.
int main(int argc, char** argv) {
    orva::cli::ProcessArguments args(argc, argv);
    orva::catalogue::CurlHttpClient::Options httpOptions;
    httpOptions.caFile = orva::settings::kTrustedCertificates;
    orva::catalogue::CurlHttpClient http(httpOptions);
    orva::cli::Platform p;
    p.hid = &orva::link::hidapi();
#ifdef _WIN32
    p.usb = &orva::topology::windowsSystem();
#else
    p.usb = &orva::topology::sysfs();
#endif
    p.http = &http;
    p.catalogueUrl = orva::settings::kCatalogueUrl;
    p.placeholderCatalogue = orva::catalogue::isPlaceholderAddress(p.catalogueUrl);
    p.firmwareKeyPem = orva::settings::kFirmwarePublicKey;
    return orva::cli::run(args.argc(), args.argv(), p);
}
