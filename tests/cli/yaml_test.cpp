// The human form: block-style YAML that a YAML reader reads back as the JSON document.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "cli/yaml.h"
#include "support/yaml_json.h"

namespace orva::test {
namespace {

using json::Json;

// Turns JSON documents into YAML and checks the result in two ways. The first two tests compare it
// with exact text, for the layout of nested values and for the choice between plain, quoted and
// block texts. The last test feeds the YAML to a reader and expects the same document back, so a
// text left unquoted by mistake shows up as a changed type or value.
TEST(Yaml, BlockStyle) {
    Json doc = Json::parse(R"({
      "100234": {"usb": {"path": "/dev/hidraw3", "serial": "100234", "product": "Qz7", "chain": "1-3-2-4",
                         "orva_hub": {"serial": 1234, "type": "Tarnik OrvaHub 1/16", "port": 7}}},
      "list": [1, {"a": "x", "b": [true, null]}, [1, 2], [], {}],
      "empty": {}, "none": [], "f": 0.5, "neg": -3
    })");
    // Keys keep the order of the document, and a key made of digits is quoted like such a value,
    // while the number 1234 stays bare. The first entry of a nested list or mapping shares the
    // line of its parent's dash. No line break ends the result.
    EXPECT_EQ(cli::toYaml(doc),
              "\"100234\":\n"
              "  usb:\n"
              "    path: /dev/hidraw3\n"
              "    serial: \"100234\"\n"
              "    product: Qz7\n"
              "    chain: \"1-3-2-4\"\n"
              "    orva_hub:\n"
              "      serial: 1234\n"
              "      type: Tarnik OrvaHub 1/16\n"
              "      port: 7\n"
              "list:\n"
              "  - 1\n"
              "  - a: x\n"
              "    b:\n"
              "      - true\n"
              "      - null\n"
              "  - - 1\n"
              "    - 2\n"
              "  - []\n"
              "  - {}\n"
              "empty: {}\n"
              "none: []\n"
              "f: 0.5\n"
              "neg: -3");
    EXPECT_EQ(cli::toYaml(Json::object()), "{}");
    EXPECT_EQ(cli::toYaml(Json("yes")), "\"yes\"");
    // Two lists of one element each give the two dashes, and the innermost list, being empty, is
    // written as [].
    EXPECT_EQ(cli::toYaml(Json::parse("[[[]]]")), "- - []");
}

TEST(Yaml, TextsThatNeedQuotesAndThoseThatDoNot) {
    struct Row {
        std::string text, yaml;
    };
    // Texts with line breaks become blocks whose header tells how many breaks end them: "|-" for
    // none, "|" for one and "|+" for more. A first line that is empty or starts with a space, or a
    // line of spaces only, makes the text quoted instead.
    for (const Row& row : std::vector<Row>{
             {"Qz7", "Qz7"},
             {"Tarnik OrvaHub 1/16", "Tarnik OrvaHub 1/16"},
             {"m/s²", "m/s²"},
             {"°C", "°C"},
             {"a-b_c.d", "a-b_c.d"},
             {"720052", "\"720052\""},
             {"1.2.3", "\"1.2.3\""},
             {"2024-09-20", "\"2024-09-20\""},
             {"1:20", "\"1:20\""},
             {"0x1F", "\"0x1F\""},
             {"1_000", "\"1_000\""},
             {"-5", "\"-5\""},
             {"+.5", "\"+.5\""},
             {".inf", "\".inf\""},
             {".NaN", "\".NaN\""},
             {"yes", "\"yes\""},
             {"No", "\"No\""},
             {"ON", "\"ON\""},
             {"y", "\"y\""},
             {"True", "\"True\""},
             {"null", "\"null\""},
             {"~", "\"~\""},
             {"<<", "\"<<\""},
             {"=", "\"=\""},
             {"", "\"\""},
             {" lead", "\" lead\""},
             {"trail ", "\"trail \""},
             {"a: b", "\"a: b\""},
             {"x #y", "\"x #y\""},
             {"- a", "\"- a\""},
             {"---", "\"---\""},
             {"...", "\"...\""},
             {"%", "\"%\""},
             {"@x", "\"@x\""},
             {"*alias", "\"*alias\""},
             {"it's", "\"it's\""},
             {"say \"hi\"", "\"say \\\"hi\\\"\""},
             {"C:\\x", "\"C:\\\\x\""},
             {"tab\there", "\"tab\\there\""},
             {std::string("nul\0x", 5), "\"nul\\0x\""},
             {"\x01\x7f", "\"\\x01\\x7F\""},
             {"\xC2\x85 \xE2\x80\xA8 \xEF\xBB\xBF", "\"\\x85 \\L \\uFEFF\""},
             {"bad \xff utf8", "bad \xEF\xBF\xBD utf8"},
             {"cr\r\nlf", "\"cr\\r\\nlf\""},
             {"two\nlines", "|-\n  two\n  lines"},
             {"ends\n", "|\n  ends"},
             {"keeps\n\n", "|+\n  keeps\n"},
             {"gap\n\nand # or: x", "|-\n  gap\n\n  and # or: x"},
             {"more\n  indented", "|-\n  more\n    indented"},
             {"\nstarts", "\"\\nstarts\""},
             {" lead\nx", "\" lead\\nx\""},
             {"blank\n  \nline", "\"blank\\n  \\nline\""},
             {"\n", "\"\\n\""},
         }) {
        // The last line break is left to the caller: "ends\n" gives "|" and one line without its
        // break.
        EXPECT_EQ(cli::toYaml(Json{{"k", row.text}}), "k: " + row.yaml) << row.text;
    }
}

// Every text, number and nesting comes back from a YAML reader as the JSON
// document has it (through the JSON text, so both sides see the same numbers and
// the same replacement of invalid UTF-8).
TEST(Yaml, ReadsBackAsTheJsonDocument) {
    std::vector<std::string> texts = {
        "Qz7", "720052", "1-3-2-4", "1.2.3", "2024-09-20T16:48:27+02:00", "12:30:00", "0o17", "0b101", "1e3",
        ".5", "-.inf", "yes", "NO", "off", "Y", "n", "null", "NULL", "~", "<<", "=", "", " ", " x", "x ",
        "a: b", "a:b", "#x", "x #y", "- x", "-x", "?x", "? x", "[x]", "{x}", "x, y", "&a", "*a", "!t", "|",
        ">", "'", "\"", "%x", "@x", "`x", "\\", "---", "...", "tab\t", "\x01", "\x7f", "\xC2\x85", "\xE2\x80\xA8",
        "\xEF\xBB\xBF", "\xff\xfe", "m/s²", "°C", "lines\ntwo", "end\n", "ends\n\n\n", "\nlead", "x\n \ny",
        "x\r\ny", "  \n", "a\n#b\n- c\n: d", std::string("\0", 1)};
    Json obj = Json::object();
    Json list = Json::array();
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each text is tried as a key as well as a value, since both must survive the reader.
        obj[texts[i]] = texts[i];
        list.push_back(Json{{"i", i}, {"text", texts[i]}, {"nested", Json::array({texts[i], Json::array()})}});
    }
    // The integers include the largest unsigned and the smallest signed 64-bit value. The latter
    // is written as a subtraction because its digits alone do not fit a signed literal.
    Json doc = {{"texts", obj},
                {"list", list},
                {"numbers", Json::array({0, -1, 18446744073709551615ull, -9223372036854775807ll - 1, 0.1, 1e-7,
                                         1.5e21, -2.5e-300, json::float32(0.1f), 100.0})},
                {"others", Json::array({true, false, nullptr, Json::object(), Json::array()})}};
    Json want = Json::parse(json::dump(doc));
    // The added line break ends the last line, which toYaml leaves open.
    std::string yaml = cli::toYaml(doc) + "\n";
    Json got;
    try {
        got = yamlToJson(yaml);
    } catch (const YAML::Exception& e) {
        // A reader that throws is reported together with the YAML it refused, and the test ends
        // here because there is nothing to compare.
        FAIL() << e.what() << "\n" << yaml;
    }
    EXPECT_EQ(got, want) << yaml;
    // YAML 1.1 readers take a number in exponent form as a float only with a dot and a signed
    // exponent, so 1e-7 has to appear as 1.0e-7.
    EXPECT_NE(yaml.find("  - 1.0e-7\n"), std::string::npos) << "floats in exponent form get a fraction";
    EXPECT_NE(yaml.find("  - 1.5e+21\n"), std::string::npos);
}

}  // namespace
}  // namespace orva::test
