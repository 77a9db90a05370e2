// The ft4222 command: the FT4222 adapter backend is not part of this program.
#include "cli/command.h"

namespace orva::cli {

namespace {

Error cmdFt4222(Command&) { return ErrFT4222NotEnabled(); }

}  // namespace

void addFt4222Commands(HandlerTable& table) { table.add("ft4222", cmdFt4222); }

}  // namespace orva::cli
