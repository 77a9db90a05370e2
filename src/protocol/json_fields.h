// Reading records back from JSON: typed members with the JSON reader's error texts.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/identification.h"

namespace orva::protocol::jsonfields {

using json::Json;

inline std::string_view jsonKind(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    if (v.is_number()) return "number";
    return "null";
}

inline Error typeError(const Json& v, std::string_view key, std::string_view want) {
    return errorf("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), key, want);
}

// A whole document of the wrong type: "json: cannot unmarshal array into user config document of type object".
inline Error documentTypeError(const Json& v, std::string_view document) {
    return errorf("json: cannot unmarshal {} into {} document of type object", jsonKind(v), document);
}

// A whole document; the reader's own text on a syntax error, a number beyond a
// double or nesting beyond json::kMaxDepth.
inline Result<Json> parse(std::string_view text, json::Floats floats = json::Floats::Float64) {
    return json::parse(text, floats);
}

// Members that are absent or null leave the field as it is.
template <typename T>
Error getUint(const Json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    constexpr auto kMax = std::numeric_limits<T>::max();
    if (!it->is_number_unsigned() || it->template get<uint64_t>() > kMax)
        return typeError(*it, key, sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : "uint32");
    out = static_cast<T>(it->template get<uint64_t>());
    return {};
}

// A number that rounds to a float32 fits the field; one that would round to
// infinity does not. The largest float32 is printed as 3.4028235e+38, a little
// above its exact value, and must read back as itself. Whole numbers round once,
// straight to float32; so do fractions of a document read with json::Floats::Float32.
inline Error getFloat(const Json& obj, const char* key, float& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number()) return typeError(*it, key, "float32");
    if (it->is_number_unsigned()) {
        out = static_cast<float>(it->get<uint64_t>());
        return {};
    }
    if (it->is_number_integer()) {
        out = static_cast<float>(it->get<int64_t>());
        return {};
    }
    const double d = it->get<double>();
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // the largest float32 and half a step
    if (!std::isfinite(d) || std::fabs(d) >= kRoundsToInfinity) return typeError(*it, key, "float32");
    if (std::fabs(d) <= kMax) out = static_cast<float>(d);
    else out = d > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
    return {};
}

inline Error getString(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return typeError(*it, key, "string");
    out = it->get<std::string>();
    return {};
}

inline Error getBool(const Json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return typeError(*it, key, "bool");
    out = it->get<bool>();
    return {};
}

inline Error objectOrNull(const Json& v, std::string_view what) {
    if (v.is_object() || v.is_null()) return {};
    return typeError(v, what, "object");
}

// The member `key` when it is an object; none when absent or null; an error otherwise.
inline Result<const Json*> getObject(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
    if (!it->is_object()) return typeError(*it, key, "object");
    return &*it;
}

// "digits", "mode" and "fmt" of a display accuracy.
inline Error getDisplayAccuracy(const Json& obj, const char* key, DisplayAccuracy& da) {
    auto o = getObject(obj, key);
    if (!o) return o.error();
    if (!*o) return {};
    const Json& j = **o;
    if (Error e = getUint(j, "digits", da.Digits)) return e;
    if (Error e = getUint(j, "mode", da.Mode)) return e;
    return getString(j, "fmt", da.Fmt);
}

// A channel number written as decimal text, as table keys hold it.
inline Result<uint8_t> channelKey(const std::string& key) {
    unsigned nb = 0;
    bool ok = !key.empty() && key.size() <= 3;
    for (char ch : key) {
        if (ch < '0' || ch > '9') ok = false;
        else nb = nb * 10 + static_cast<unsigned>(ch - '0');
    }
    if (!ok || nb > 255) return errorf("json: invalid channel number {}", json::excerpt(Json(key)));
    return static_cast<uint8_t>(nb);
}

}  // namespace orva::protocol::jsonfields
