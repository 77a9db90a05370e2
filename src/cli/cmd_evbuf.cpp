// The evbuf command: dumps the sensor's status event buffer.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/output.h"
#include "cli/session.h"

namespace orva::cli {

namespace {

// Reads the event buffer once and prints it as JSON or text. A bad format is refused before the
// sensor is opened.
Error cmdEvbuf(Command& c) {
    const std::string format = c.String("format");
    const bool reverse = c.Bool("reverse");
    if (Error e = checkFormat(format)) return e;

    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    auto events = (*s)->ReadStatusEvents();
    if (!events) return events.error();
    auto& list = *events;
    // Reversed in place, so both output formats follow the chosen order.
    if (reverse) std::reverse(list.begin(), list.end());

    if (format == "json") {
        // An empty buffer gives an empty array; the events carry no position number in this
        // format.
        json::Json j = json::Json::array();
        for (const auto& e : list) j.push_back(e);
        printJson(c, j);
        return {};
    }
    // Taken once, so the ages of all events refer to the same moment.
    const auto now = std::chrono::system_clock::now();
    const size_t n = list.size();
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const auto& e = list[i];
        // The number belongs to the event and not to its place in the output. With three events
        // the normal order prints 3, 2, 1 and the reversed one 1, 2, 3.
        size_t number = reverse ? i + 1 : n - i;  // the last event received is number 1
        // Rounds to the nearest second: 1.6 s is shown as 2 s.
        auto age = std::chrono::round<std::chrono::seconds>(now - e.Time);
        // An event with neither status prints nothing, but its number is still used up, so the
        // numbering can have gaps.
        if (e.SensorStatus) {
            const auto& st = *e.SensorStatus;
            out += fmt::format("[{}] SensorStatus ({})\n", number, text::formatDuration(age));
            out += fmt::format(" - Time: {}\n - Ts: {}\n", text::formatLocalTime(e.Time), e.Ts);
            out += fmt::format(" - Status: {} ({})\n", st.Status.String(), static_cast<unsigned>(st.Status.value));
            // Zero error and result fields are left out.
            if (st.Err1 != 0) out += fmt::format("   - Error1: {}\n", st.Err1);
            if (st.Err2 != 0) out += fmt::format("   - Error2: {}\n", st.Err2);
            if (st.Res != 0) out += fmt::format("   - Res: {}\n", static_cast<unsigned>(st.Res));
        } else if (e.SystemStatus) {
            const auto& st = *e.SystemStatus;
            out += fmt::format("[{}] SystemStatus ({})\n", number, text::formatDuration(age));
            out += fmt::format(" - Time: {}\n - Ts: {}\n", text::formatLocalTime(e.Time), e.Ts);
            out += fmt::format(" - Status: {} ({})\n", st.Status.String(), static_cast<unsigned>(st.Status.value));
        }
    }
    c.out(out);
    return {};
}

}  // namespace

void addEvbufCommands(HandlerTable& table) { table.add("evbuf", cmdEvbuf); }

}  // namespace orva::cli
