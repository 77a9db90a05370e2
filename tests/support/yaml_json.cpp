// YAML to JSON through yaml-cpp, resolving plain scalars by the YAML 1.2 core schema.
#include "support/yaml_json.h"

#include <regex>

#include <yaml-cpp/yaml.h>

namespace orva::test {

namespace {

// Turns a YAML document into ordered JSON by walking its nodes recursively. Quoted and block
// scalars stay texts, while plain ones are tried here as null, boolean, integer and float in that
// order, and what matches none, such as yes, stays a text. Integers must come before floats
// because the float pattern also matches 12.
nlohmann::ordered_json plain(const std::string& s) {
    static const std::regex null("null|Null|NULL|~|");
    static const std::regex boolTrue("true|True|TRUE");
    static const std::regex boolFalse("false|False|FALSE");
    static const std::regex integer("[-+]?[0-9]+");
    static const std::regex real("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    if (std::regex_match(s, null)) return nullptr;
    if (std::regex_match(s, boolTrue)) return true;
    if (std::regex_match(s, boolFalse)) return false;
    if (std::regex_match(s, integer)) {
        // Only negative numbers need the signed type; the unsigned one reaches up to 2^64-1. A
        // number beyond its type's range throws std::out_of_range.
        if (s[0] == '-') return std::stoll(s);
        return std::stoull(s);
    }
    if (std::regex_match(s, real)) return std::stod(s);
    return s;
}

nlohmann::ordered_json convert(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Null: return nullptr;
        case YAML::NodeType::Scalar:
            // Non-plain scalars (quoted, literal, folded) carry the tag "!".
            return n.Tag() == "!" ? nlohmann::ordered_json(n.Scalar()) : plain(n.Scalar());
        case YAML::NodeType::Sequence: {
            auto a = nlohmann::ordered_json::array();
            for (const auto& e : n) a.push_back(convert(e));
            return a;
        }
        case YAML::NodeType::Map: {
            auto o = nlohmann::ordered_json::object();
            // JSON keys are texts, so a key is taken as written: 1: a becomes {"1": "a"}.
            for (const auto& kv : n) o[kv.first.Scalar()] = convert(kv.second);
            return o;
        }
        default: return nullptr;
    }
}

}  // namespace

nlohmann::ordered_json yamlToJson(const std::string& yaml) { return convert(YAML::Load(yaml)); }

}  // namespace orva::test
