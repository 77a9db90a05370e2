// Readings from any answers: current data with counter and flags, and
// autonomous-mode sample blocks for a channel count taken from the input's
// first byte, shown as JSON and in every display format.
#include "base/json.h"
#include "device/value_format.h"
#include "fuzz_support.h"
#include "protocol/orvabus.h"

using namespace orva;

namespace {

constexpr const char* kFormats[] = {"%g", "%0.3f", "%0.7e", "%0.2g", "%0.0f", "%x"};

void showValue(float v) {
    (void)json::dump(json::float32(v));
    for (const char* f : kFormats) FUZZ_CHECK(!device::formatWithDisplayFormat(f, v).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t channels = in.byte();
    auto bus = std::make_shared<fuzz::FuzzBus>(in);
    auto session = protocol::CreateOrvabus(bus);

    auto cur = session->ReadCurrentData();
    if (cur) {
        FUZZ_CHECK(cur->Counter < 16 && cur->Flags < 16);
        (void)cur->FlagsStr();
        json::Json j = *cur;
        (void)json::dump(j);
        for (float v : cur->Value) showValue(v);
    }
    // As the fast mode polls: again while the sensor says more are waiting.
    for (int i = 0; i < 8 && !in.empty(); ++i) {
        auto got = session->ReadNewData(channels);
        if (!got) continue;
        const auto& [rsp, more] = *got;
        for (const auto& b : rsp.Data) {
            FUZZ_CHECK(b.Value.size() == channels);
            for (float v : b.Value) showValue(v);
        }
        json::Json j = rsp;
        (void)json::dump(j);
        (void)more;
    }
    return 0;
}
