// The ft4222 command: the FT4222 adapter backend is not part of this program.
#include "cli/command.h"

namespace orva::cli {

namespace {

Error cmdFt4222(Command&) { return ErrFT4222NotEnabled(); }

}  // namespace

ORVA_CLI_COMMANDS(ft4222) { table.add("ft4222", cmdFt4222); }

}  // namespace orva::cli
