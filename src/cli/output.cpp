// The format option and JSON documents.
#include "cli/output.h"

namespace orva::cli {

Error checkFormat(const std::string& format) {
    if (format != "human" && format != "json") return exitError("invalid format specified", 1);
    return {};
}

void printJson(const Command& c, const json::Json& j) { c.out(formatJsonAsString(c, json::dump(j)) + "\n"); }

}  // namespace orva::cli
