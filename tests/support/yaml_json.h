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

// Expects YAML to read back as a JSON document. yaml-cpp is not built for
// Windows: there the test is skipped at this point (put it last in a test).
#ifdef _WIN32
#define ORVA_EXPECT_YAML_READS_AS(yaml, json) \
    GTEST_SKIP() << "no YAML reader in the Windows tests: the human form read back is checked on Linux"
#else
#define ORVA_EXPECT_YAML_READS_AS(yaml, json) EXPECT_EQ(orva::test::yamlToJson(yaml), json)
#endif

namespace orva::test {

}  // namespace orva::test
