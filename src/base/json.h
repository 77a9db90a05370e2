// JSON documents: compact output in the program's number and string forms, Base64 for bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orva::json {

using Json = nlohmann::ordered_json;

// A JSON number holding a float32 reading: dump() prints it as
// text::formatFloat32(f) ("0.1" for 0.1f, not the float64 expansion).
Json float32(float f);

// Compact JSON: no blanks, members in insertion order, integers as integers,
// floats by text::formatFloat64 (NaN and infinities as null, since JSON has no
// form for them), strings with only the escapes JSON needs ("<", ">" and "&" stay
// as they are; U+2028 and U+2029 are escaped; invalid UTF-8 becomes U+FFFD).
std::string dump(const Json& j);

// JSON has no form for NaN and the infinities: the first one in the document as
// "json: unsupported value: NaN" ("+Inf", "-Inf"); none when every number is finite.
Error checkEncodable(const Json& j);

// Base64 with the standard alphabet and padding.
std::string base64(std::span<const uint8_t> b);

// Reads standard Base64 with padding; line breaks (CR, LF) are skipped.
// Errors read like: illegal base64 data at input byte 4
Result<std::vector<uint8_t>> unbase64(std::string_view s);

}  // namespace orva::json
