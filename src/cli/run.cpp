// Placeholder until the command frame lands.
#include "cli/platform.h"
namespace orva::cli {
int run(int, char**, Platform&) { return 0; }
}
