// Configuration records: the binary form a sensor stores and the JSON form a
// file gives. Byte 0 picks the record (bit 0: user or calibration) and the
// form (bit 1: binary or JSON); the rest is the record. What reads is written
// again and reads back the same.
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "protocol/config_records.h"

using namespace orva;
using orva::fuzz::Input;

namespace {

template <class Record>
std::string jsonOf(const Record& r) {
    return json::dump(json::Json(r));
}

template <class Record>
void fromBinary(std::span<const uint8_t> bytes) {
    Record r;
    auto n = r.Unpack(bytes);
    if (!n) {
        FUZZ_CHECK(!n.error().message().empty());
        return;
    }
    FUZZ_CHECK(*n <= bytes.size());
    const std::string first = jsonOf(r);
    auto packed = r.Pack();
    if (!packed) return;
    Record back;
    auto m = back.Unpack(*packed);
    FUZZ_CHECK(m.ok() && *m == packed->size());
    FUZZ_CHECK(jsonOf(back) == first);
}

template <class Record>
void fromJson(std::string_view doc) {
    Record r;
    if (r.UnmarshalJSON(doc)) return;
    const std::string first = jsonOf(r);
    Record again;
    FUZZ_CHECK(!again.UnmarshalJSON(first));
    FUZZ_CHECK(jsonOf(again) == first);
    auto packed = r.Pack();
    if (!packed) return;
    Record back;
    FUZZ_CHECK(back.Unpack(*packed).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t pick = in.byte();
    auto rest = in.rest();
    std::string_view doc(reinterpret_cast<const char*>(rest.data()), rest.size());
    const bool calibration = pick & 1;
    if (pick & 2) {
        if (calibration) fromJson<protocol::CalibrationConfig>(doc);
        else fromJson<protocol::UserConfig>(doc);
    } else {
        if (calibration) fromBinary<protocol::CalibrationConfig>(rest);
        else fromBinary<protocol::UserConfig>(rest);
    }
    return 0;
}
