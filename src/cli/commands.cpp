// The command groups whose handlers the program runs: one line per group, each
// defined in src/cli/cmd_<group>.cpp. A test checks that every command of the
// tree has a handler here and every handler a command.
#include "cli/command.h"

namespace orva::cli {

void registerAllCommands(HandlerTable& table) {
    addListCommands(table);
    addDiscoverCommands(table);
    addDoctorCommands(table);
    addValueCommands(table);
    addValuesCommands(table);
    addEvbufCommands(table);
    addConfigCommands(table);
    addFirmwareCommands(table);
    addSignatureCommands(table);
    addCompletionCommands(table);
    addUdevCommands(table);
    addFt4222Commands(table);
}

}  // namespace orva::cli
