// orva-cmd: the console program on the real machine's HID devices, USB tree and the maker's server.
#include "build_settings.h"
#include "catalogue/http.h"
#include "catalogue/orva_sensors.h"
#include "cli/platform.h"
#include "topology/sysfs.h"

int main(int argc, char** argv) {
    orva::catalogue::CurlHttpClient::Options httpOptions;
    httpOptions.caFile = orva::settings::kTrustedCertificates;
    orva::catalogue::CurlHttpClient http(httpOptions);
    orva::cli::Platform p;
    p.hid = &orva::link::hidapi();
    p.usb = &orva::topology::sysfs();
    p.http = &http;
    p.catalogueUrl = orva::settings::kCatalogueUrl;
    p.placeholderCatalogue = orva::catalogue::isPlaceholderAddress(p.catalogueUrl);
    p.firmwareKeyPem = orva::settings::kFirmwarePublicKey;
    return orva::cli::run(argc, argv, p);
}
