// The status event buffer read page by page from any answers: the request loop
// ends, and the events read show as JSON.
#include "base/json.h"
#include "fuzz_support.h"
#include "protocol/orvabus.h"

using namespace orva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    auto bus = std::make_shared<fuzz::FuzzBus>(in);
    auto session = protocol::CreateOrvabus(bus);
    auto events = session->ReadStatusEvents();
    if (events) {
        for (const auto& ev : *events) {
            FUZZ_CHECK(ev.SensorStatus.has_value() != ev.SystemStatus.has_value());
            json::Json j = ev;
            (void)json::dump(j);
        }
    }
    // Every page takes at least one answer byte, so the loop cannot outlast the input.
    FUZZ_CHECK(static_cast<size_t>(bus->exchanges) <= size + 1);
    return 0;
}
