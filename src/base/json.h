// JSON documents: reading them from outside within bounds, compact output in the
// program's number and string forms, Base64 for bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orva::json {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects in a document read from outside.
// Real documents are a few levels deep; the bound keeps every walk over a
// document (printing, comparing, copying, destroying) far from the end of the stack.
inline constexpr size_t kMaxDepth = 64;

// How numbers with a fraction or an exponent are read.
enum class Floats {
    Float64,  // to the nearest float64
    // Straight from the text to the nearest float32, kept as that float64: for
    // documents whose every such number is a float32 field, rounded once. A
    // number beyond the float32 range keeps its float64 value for the reader to refuse.
    Float32,
};

// Reads one whole document that came from outside. Errors: the reader's own
// text with the token it stopped at cut short, or
// "json: document nested deeper than 64 levels".
template <typename J = Json>
Result<J> parse(std::string_view text, Floats floats = Floats::Float64);

// The JSON library's error text without its tag ("[json.exception.type_error.302] ").
std::string readerText(std::string_view what);

// A short text of a value for messages: its JSON form cut to about `limit`
// bytes ("..." marks the cut), never the whole of a long value.
std::string excerpt(const Json& v, size_t limit = 40);

// A JSON number holding a float32 reading: dump() prints it as
// text::formatFloat32(f) ("0.1" for 0.1f, not the float64 expansion).
Json float32(float f);

// Compact JSON: no blanks, members in insertion order, integers as integers,
// floats by text::formatFloat64 (NaN and infinities as null, since JSON has no
// form for them), strings with only the escapes JSON needs ("<", ">" and "&" stay
// as they are; U+2028 and U+2029 are escaped; invalid UTF-8 becomes U+FFFD).
std::string dump(const Json& j);

// Pieces of the same compact form, for documents written straight into text
// without a tree (a reading per sensor and tick): a string, and a float32 as
// float32(f) dumps it (null for NaN and the infinities).
void appendString(std::string& out, std::string_view s);
void appendFloat32(std::string& out, float f);

// JSON has no form for NaN and the infinities: the first one in the document as
// "json: unsupported value: NaN" ("+Inf", "-Inf"); none when every number is finite.
Error checkEncodable(const Json& j);

// Base64 with the standard alphabet and padding.
std::string base64(std::span<const uint8_t> b);

// Reads standard Base64 with padding; line breaks (CR, LF) are skipped.
// Errors read like: illegal base64 data at input byte 4
Result<std::vector<uint8_t>> unbase64(std::string_view s);

}  // namespace orva::json
