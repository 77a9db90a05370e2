// The discover and reset commands.
#include "cli/command.h"
#include "cli/session.h"

namespace orva::cli {

namespace {

// Discover's answer is tested but not printed; a sensor that cannot be opened and one that does
// not answer both end the command with status 1.
Error cmdDiscover(Command& c) {
    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    auto d = (*s)->Discover();
    if (!d) return exitErrorf(1, d.error(), "error discovering device: {}", d.error());
    return {};
}

Error cmdReset(Command& c) {
    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    // Reset is addressed by serial, and the serial comes from this answer.
    auto d = (*s)->Discover();
    if (!d) return exitErrorf(1, d.error(), "error discovering device: {}", d.error());
    // Only the low byte is kept: 257 becomes 1.
    auto code = static_cast<uint8_t>(c.Uint("code") & 0xFF);
    if (Error e = (*s)->Reset(d->Serial, code)) return exitErrorf(1, e, "error resetting device: {}", e);
    return {};
}

}  // namespace

void addDiscoverCommands(HandlerTable& table) {
    table.add("discover", cmdDiscover);
    table.add("reset", cmdReset);
}

}  // namespace orva::cli
