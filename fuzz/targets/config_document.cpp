// Configuration documents as the write commands read them from a file: the
// record's envelope and the sensor member. Byte 0 picks the kind (bit 0: user
// or calibration); the rest is the text. What reads is written again unchanged.
#include <string>
#include <string_view>

#include "base/json.h"
#include "cli/config_document.h"
#include "fuzz_support.h"

using namespace orva;
using orva::fuzz::Input;

namespace {

template <class Document>
void document(std::string_view text) {
    Document d;
    if (Error e = d.UnmarshalJSON(text)) {
        FUZZ_CHECK(!e.message().empty());
        return;
    }
    const std::string out = json::dump(cli::documentJson(d));
    Document again;
    FUZZ_CHECK(!again.UnmarshalJSON(out));
    FUZZ_CHECK(json::dump(cli::documentJson(again)) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t pick = in.byte();
    auto rest = in.rest();
    std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (pick & 1) document<cli::CalibrationConfigDocument>(text);
    else document<cli::UserConfigDocument>(text);
    return 0;
}
