// The output forms the commands share: the format option and JSON documents.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"

namespace orva::cli {

// No error for the formats "human" and "json"; for anything else the exit
// error "invalid format specified" (exit status 1).
Error checkFormat(const std::string& format);

// Prints one JSON document and its newline in a single write.
void printJson(const Command& c, const json::Json& j);

}  // namespace orva::cli
