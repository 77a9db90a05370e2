// Reads YAML back as JSON for comparing the human form with the JSON form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orva::test {

// Reads one YAML document with yaml-cpp: quoted and block texts are texts;
// plain scalars resolve as YAML 1.2's core schema says (null, booleans,
// integers, floats, else texts). Throws YAML::Exception on malformed YAML.
nlohmann::ordered_json yamlToJson(const std::string& yaml);

}  // namespace orva::test
