// The human form of JSON documents: YAML in block style that any YAML reader
// reads back as exactly the JSON document.
#pragma once

#include <string>

#include "base/json.h"

namespace orva::cli {

// Members in document order, two spaces per level, list items with "- ", empty
// objects and lists as {} and []. Numbers, booleans and null as in JSON (floats in
// exponent form get a fraction and a signed exponent, "1.0e-7", which YAML 1.1
// readers also take as numbers). Texts are plain unless they could read as
// another type (anything that starts like a number, boolean and null words of
// YAML 1.1 and 1.2, dates) or hold characters with a meaning in YAML, control or
// non-printable characters, or blanks at either end; those are double-quoted.
// Texts with line breaks are literal blocks ("|", "|-", "|+") when every line
// can stand in one, else double-quoted. Invalid UTF-8 becomes U+FFFD, as in the
// JSON form. No newline at the end.
std::string toYaml(const json::Json& doc);

}  // namespace orva::cli
