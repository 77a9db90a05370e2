// The firmware catalogue as the maker's server might send it: decoding and
// validation of any text, then everything the firmware commands do with a
// catalogue that was accepted.
#include <string_view>

#include "catalogue/orva_sensors.h"
#include "fuzz_support.h"

using namespace orva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cat = catalogue::parseOrvaSensors(text);
    if (!cat) {
        FUZZ_CHECK(!cat.error().message().empty());
        return 0;
    }
    for (auto& [key, model] : cat->models) {
        if (!model.firmware) continue;
        uint16_t number = model.firmware->number;
        catalogue::Model* found = cat->models.FindByFirmwareNumber(number);
        FUZZ_CHECK(found && found->firmware && found->firmware->number == number);
        catalogue::FirmwareVariant* latest = model.firmware->GetLatestVariant();
        FUZZ_CHECK(latest != nullptr || !model.firmware->variants || model.firmware->variants->empty());
        if (!latest) continue;
        // The newest is not older than any other, and no version is newer than itself.
        for (const auto& v : *model.firmware->variants) FUZZ_CHECK(!v.IsVersionNewer(latest->version));
        FUZZ_CHECK(!latest->IsVersionNewer(latest->version));
        (void)latest->IsVersionNewerNb(1, 4);
        (void)latest->IsVersionNewerNb(65535, 65535);
        (void)catalogue::toString(latest->state);
    }
    (void)cat->models.FindByFirmwareNumber(0);
    return 0;
}
