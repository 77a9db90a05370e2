// Build settings of orva-cmd as the firmware tests under the mocked kernel build
// it (orva-cmd-test-maker, never installed): the maker's server, the certificates
// trusted for it and the firmware key are the test's own, named in the
// environment. orva-cmd itself has the maker's address and key built in and
// reads none of these.
#pragma once

#include <cstdlib>

namespace orva::settings {

namespace test_build {
inline const char* fromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace test_build

inline const char* const kCatalogueUrl = test_build::fromEnvironment("ORVA_TEST_CATALOGUE_URL");
inline const char* const kTrustedCertificates = test_build::fromEnvironment("ORVA_TEST_TRUSTED_CERTIFICATES");
inline const char* const kFirmwarePublicKey = test_build::fromEnvironment("ORVA_TEST_FIRMWARE_KEY");

}  // namespace orva::settings
