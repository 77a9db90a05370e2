// Console JSON: indented layout, colours and the colour decision.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "cli/jsonfmt.h"
#include "support/env.h"

using orva::cli::FormatJson;
using orva::cli::formatJsonAsString;

namespace {

// ANSI escape sequences the expected strings are built from. R resets all attributes, so each
// coloured piece closes itself and nothing leaks into the text after it.
const std::string R = "\x1b[0m";
// Bold and bright blue are two sequences in this order; the tests compare exact bytes, so a single
// combined sequence would not match.
const std::string K = "\x1b[1m\x1b[94m";
const std::string S = "\x1b[32m";
const std::string N = "\x1b[33m";
const std::string B = "\x1b[36m";
const std::string Z = "\x1b[2m";
const std::string E = "\x1b[35m";
const std::string O = "\x1b[1m";

// The quotes lie inside the colour; the colon after a key is left plain.
std::string key(const std::string& k) { return K + "\"" + k + "\"" + R; }
std::string str(const std::string& s) { return S + "\"" + s + "\"" + R; }
std::string num(const std::string& n) { return N + n + R; }
// Each bracket carries its own reset, so an empty object is two coloured pieces, not one.
std::string br(char c) { return O + std::string(1, c) + R; }

class JsonFormat : public ::testing::Test {};

}  // namespace

TEST_F(JsonFormat, PrettyNestedDocument) {
    // Mixes arrays that fit on a line with an array of objects, which is broken up however short
    // it is, and adds an escaped quote that must not end its string.
    const char* in =
        R"({"name":"sensor","serial":"720052","values":[1,2.5,-3,1e-7],"empty_obj":{},"empty_arr":[],)"
        R"("nested":{"a":[{"x":1},{"y":[]}],"b":null,"c":true,"d":false,"deep":[[1,2],["a\"]",[]]]}})";
    const char* want = R"({
  "name": "sensor",
  "serial": "720052",
  "values": [1, 2.5, -3, 1e-7],
  "empty_obj": {},
  "empty_arr": [],
  "nested": {
    "a": [
      {
        "x": 1
      },
      {
        "y": []
      }
    ],
    "b": null,
    "c": true,
    "d": false,
    "deep": [[1, 2], ["a\"]", []]]
  }
}
)";
    // The first flag asks for the indented layout, the second for colour.
    EXPECT_EQ(FormatJson(true, false, in), want);
    // Already indented input comes out the same.
    EXPECT_EQ(FormatJson(true, false, want), want);
}

TEST_F(JsonFormat, PrettyTopLevelValues) {
    // An object anywhere inside an array forces one element per line: in [[{}],2] both arrays
    // break although the text is tiny, while the empty object itself stays {}.
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"{}", "{}\n"},
        {"[]", "[]\n"},
        {" [ 1 , 2 ] ", "[1, 2]\n"},
        {"\"x\"", "\"x\"\n"},
        {"42", "42\n"},
        {"null", "null\n"},
        {"[{\"a\":1}]", "[\n  {\n    \"a\": 1\n  }\n]\n"},
        {"[[{}],2]", "[\n  [\n    {}\n  ],\n  2\n]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatJson(true, false, c.in), c.want) << c.in;
}

TEST_F(JsonFormat, ArrayStaysOnOneLineWhileItsLineFitsEightyColumns) {
    // A member line "  \"k\": [\"xx...\"]" is 7 + 4 + n columns.
    auto doc = [](size_t n) { return "{\"k\":[\"" + std::string(n, 'x') + "\"]}"; };
    // 69 gives 7 + 4 + 69 = 80 columns, which still fits; 70 gives 81 and breaks.
    EXPECT_EQ(FormatJson(true, false, doc(69)), "{\n  \"k\": [\"" + std::string(69, 'x') + "\"]\n}\n");
    EXPECT_EQ(FormatJson(true, false, doc(70)), "{\n  \"k\": [\n    \"" + std::string(70, 'x') + "\"\n  ]\n}\n");

    // At the top level the whole line is the array.
    auto top = [](size_t n) { return "[\"" + std::string(n, 'y') + "\",1]"; };
    EXPECT_EQ(FormatJson(true, false, top(73)), "[\"" + std::string(73, 'y') + "\", 1]\n");
    // The width is that of the laid-out line, not of the input: with 74 the input has 80
    // characters, but the space added after the comma makes 81.
    EXPECT_EQ(FormatJson(true, false, top(74)), "[\n  \"" + std::string(74, 'y') + "\",\n  1\n]\n");

    // Characters count, not bytes: 69 two-byte characters still fit.
    std::string mu;
    // Counted in bytes the line would be 11 + 138 = 149 long and would break.
    for (int i = 0; i < 69; i++) mu += "µ";
    EXPECT_EQ(FormatJson(true, false, "{\"k\":[\"" + mu + "\"]}"), "{\n  \"k\": [\"" + mu + "\"]\n}\n");
}

// On one line the samples would need 14 + 178 + 1 = 193 columns. The short array beside them stays
// whole, as the choice is made for each array separately.
TEST_F(JsonFormat, LongNumberArrayBreaksOneElementPerLine) {
    std::string in = "{\"samples\":[";
    std::string want = "{\n  \"samples\": [\n";
    for (int i = 0; i < 30; i++) {
        in += (i ? "," : "") + std::to_string(1000 + i);
        want += "    " + std::to_string(1000 + i) + (i < 29 ? ",\n" : "\n");
    }
    in += "],\"short\":[1,2,3]}";
    want += "  ],\n  \"short\": [1, 2, 3]\n}\n";
    EXPECT_EQ(FormatJson(true, false, in), want);
}

TEST_F(JsonFormat, NeitherFlagReturnsTheInputUnchanged) {
    const std::string in = "{ \"a\" :[1,2],\n\"b\":\"\\n\"}";
    // Odd spacing and the inner newline survive, and no final newline is added.
    EXPECT_EQ(FormatJson(false, false, in), in);
}

TEST_F(JsonFormat, MalformedInputIsNotReflowed) {
    // Cut-off input, an empty element, a missing colon, two values in a row and an unclosed
    // string.
    for (const char* in : {"{\"a\":", "[1,,2]", "{\"a\" 1}", "[1] [2]", "\"open"}) {
        EXPECT_EQ(FormatJson(true, false, in), in);
        EXPECT_FALSE(FormatJson(false, true, in).empty());  // colouring is lenient
    }
    // Unclosed, hence malformed, and nested deeply enough that one stack frame per level could
    // exhaust the stack; both modes have to return.
    std::string deep(100000, '[');
    EXPECT_EQ(FormatJson(true, false, deep), deep);
    EXPECT_FALSE(FormatJson(false, true, deep).empty());
}

TEST_F(JsonFormat, ColoursEveryTokenKind) {
    const char* in = R"({"a":"x","b":[1,-2.5e-7,true,false,null],"c":{"d":{}},"e":"z"})";
    // Colour alone adds no whitespace, and commas and colons stay plain. A number is one token
    // with its sign and exponent.
    std::string want = br('{') + key("a") + ":" + str("x") + "," + key("b") + ":" + br('[') + num("1") + "," +
                       num("-2.5e-7") + "," + B + "true" + R + "," + B + "false" + R + "," + Z + "null" + R + br(']') +
                       "," + key("c") + ":" + br('{') + key("d") + ":" + br('{') + br('}') + br('}') + "," + key("e") +
                       ":" + str("z") + br('}');
    EXPECT_EQ(FormatJson(false, true, in), want);
}

TEST_F(JsonFormat, ColoursEscapesInsideStrings) {
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {R"("a\nb")", S + "\"a" + R + E + "\\n" + R + S + "b\"" + R},
        {R"("\u00e9!")", S + "\"" + R + E + "\\u00e9" + R + S + "!\"" + R},
        {R"("say \"hi\"")", S + "\"say " + R + E + "\\\"" + R + S + "hi" + R + E + "\\\"" + R + S + "\"" + R},
        {R"("a\\")", S + "\"a" + R + E + "\\\\" + R + S + "\"" + R},
        {R"("\t\r")", S + "\"" + R + E + "\\t" + R + S + R + E + "\\r" + R + S + "\"" + R},
        {R"({"k\/":1})", br('{') + K + "\"k" + R + E + "\\/" + R + K + "\"" + R + ":" + num("1") + br('}')},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatJson(false, true, c.in), c.want) << c.in;
}

TEST_F(JsonFormat, PrettyAndColourTogether) {
    // Line breaks, indentation and the space after a colon or comma fall outside the coloured
    // pieces.
    std::string want = br('{') + "\n  " + key("v") + ": " + br('[') + num("1") + ", " + num("2") + br(']') + ",\n  " +
                       key("s") + ": " + str("t") + "\n" + br('}') + "\n";
    EXPECT_EQ(FormatJson(true, true, R"({"v":[1,2],"s":"t"})"), want);
}

TEST_F(JsonFormat, NoColourWithoutTheFlag) {
    EXPECT_EQ(FormatJson(false, false, R"({"a":1})"), R"({"a":1})");
    EXPECT_EQ(FormatJson(true, false, R"({"a":1})"), "{\n  \"a\": 1\n}\n");
}

TEST_F(JsonFormat, AsStringDropsTrailingNewlines) {
    EXPECT_EQ(formatJsonAsString(true, false, R"({"a":[1]})"), "{\n  \"a\": [1]\n}");
    // Both trailing newlines go, not just one.
    EXPECT_EQ(formatJsonAsString(false, false, "{\"a\":1}\n\n"), "{\"a\":1}");
    EXPECT_EQ(formatJsonAsString(false, true, "[1]"), br('[') + num("1") + br(']'));
}

TEST(ColorDecision, NoColorEnvironmentAndTerminal) {
    const char* old = std::getenv("NO_COLOR");
    // Copied before the variable is changed, since setting it may invalidate the pointer from
    // getenv; afterwards the pointer is only tested for null.
    std::string oldValue = old ? old : "";

    orva::test::setEnv("NO_COLOR", "1");
    EXPECT_FALSE(orva::cli::colourAllowed());

    // An empty NO_COLOR does not count; then the terminal check decides.
    orva::test::setEnv("NO_COLOR", "");
    // Standard output may or may not be a terminal when the tests run, so the expectation makes
    // the same check instead of fixing a value.
    EXPECT_EQ(orva::cli::colourAllowed(), isatty(1) != 0);

    orva::test::unsetEnv("NO_COLOR");
    EXPECT_EQ(orva::cli::colourAllowed(), isatty(1) != 0);

    // If the variable was not set at the start, the unset above has already restored that state.
    if (old) orva::test::setEnv("NO_COLOR", oldValue.c_str());
}
