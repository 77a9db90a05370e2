// Compact JSON output (numbers, strings, order) and Base64 both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/text.h"

using namespace orva;
using json::Json;

// Json keeps members in the order they were added, so the expected text runs serial, b, a, list,
// nested, and z comes before y. With a type that sorts its keys the comparison would fail.
TEST(JsonDump, CompactInInsertionOrder) {
    Json j;
    j["serial"] = "720052";
    j["b"] = Json::array({true, false, nullptr});
    j["a"] = Json::object();
    j["list"] = Json::array();
    j["nested"] = {{"z", 1}, {"y", Json::array({Json::array({1, 2}), Json::object({{"k", "v"}})})}};
    EXPECT_EQ(json::dump(j), R"({"serial":"720052","b":[true,false,null],"a":{},"list":[],"nested":{"z":1,"y":[[1,2],{"k":"v"}]}})");
    EXPECT_EQ(Json::parse(json::dump(j)), j);
}

TEST(JsonDump, Numbers) {
    struct Case {
        Json value;
        const char* want;
    } cases[] = {
        {Json(0), "0"},
        {Json(-17), "-17"},
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Json(5.0), "5"},
        {Json(-0.0), "-0"},
        {Json(0.1), "0.1"},
        {Json(1e-7), "1e-7"},
        {Json(1e20), "100000000000000000000"},
        {Json(1e21), "1e+21"},
        {Json(static_cast<double>(0.1f)), "0.10000000149011612"},
        {json::float32(0.1f), "0.1"},
        {json::float32(123456.7f), "123456.7"},
        {json::float32(-21.35f), "-21.35"},
        {json::float32(1e-7f), "1e-7"},
        {json::float32(3.4028235e38f), "3.4028235e+38"},
        {json::float32(std::numeric_limits<float>::denorm_min()), "1e-45"},
        {json::float32(-0.0f), "-0"},
        // JSON has no form for these; null keeps the document readable.
        {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {json::float32(-std::numeric_limits<float>::infinity()), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.want);
}

// Ties the JSON writer to text::formatFloat32, so a change of number format has to reach both. The
// patterns stop below 0x7F800000, positive infinity, because there the two differ: null here, +Inf
// there. A step of 733103 gives 2918 patterns.
TEST(JsonDump, Float32PrintsAsItsShortestText) {
    for (uint64_t bits = 1; bits < 0x7F800000u; bits += 104729 * 7) {
        uint32_t b = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &b, sizeof f);
        ASSERT_EQ(json::dump(json::float32(f)), text::formatFloat32(f)) << bits;
        ASSERT_EQ(json::dump(json::float32(-f)), text::formatFloat32(-f)) << bits;
    }
}

TEST(JsonDump, StringEscapes) {
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
        {"\x7f", "\"\x7f\""},
        {"25 °C, 3 µS/cm", "\"25 °C, 3 µS/cm\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
        {"\xff", R"("\ufffd")"},
        {"x\xe2\x82", R"("x\ufffd\ufffd")"},          // cut-off sequence
        {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong zero
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(json::dump(Json(c.in)), c.want) << c.in;
    Json keyed;
    keyed["new\nline"] = 1;
    EXPECT_EQ(json::dump(keyed), R"({"new\nline":1})");
}

TEST(JsonDump, BinaryIsBase64) {
    // The three bytes make the bits 000000 001111 111100 010000, that is 0, 15, 60 and 16, which
    // the alphabet writes as A, P, 8 and Q. They fill one group, so no padding follows.
    Json j = Json::binary({0x00, 0xff, 0x10});
    EXPECT_EQ(json::dump(j), R"("AP8Q")");
}

// One byte over a full group of three gives two padding signs, two bytes over give one. The last
// two rows bring in / and +, the signs in which the standard alphabet differs from the URL one.
TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string raw;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xef", "++8="},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> raw(c.raw.begin(), c.raw.end());
        EXPECT_EQ(json::base64(raw), c.text);
        auto back = json::unbase64(c.text);
        ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, raw);
    }
}

// 12288 is 3 * 4096, so the sizes sit one below, on and one above a whole number of groups, where
// a coder that works in chunks could slip. For 12289 the length is (12289 + 2) / 3 * 4 = 16388.
TEST(Base64, LargeInputsRoundTrip) {
    for (size_t n : {12287u, 12288u, 12289u, 40000u}) {
        std::vector<uint8_t> raw(n);
        for (size_t i = 0; i < n; i++) raw[i] = static_cast<uint8_t>(i * 31 + i / 7);
        std::string text = json::base64(raw);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        auto back = json::unbase64(text);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, raw);
    }
}

// Carriage returns and line feeds are passed over between groups, at the end and even between the
// two padding signs.
TEST(Base64, LineBreaksAreSkipped) {
    auto r = json::unbase64("Zm9v\r\nYmFy\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "foobar");
    r = json::unbase64("Zm9vYg=\n=");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "foob");
}

// Offsets count from zero. An unfinished group without padding is reported at its first character
// (Zm9vY gives 4), a missing second padding sign at the end of the text (Zg= gives 3), and a wrong
// character after the first sign at that sign (Zg=x gives 2). A blank is refused although line
// breaks are not.
TEST(Base64, MalformedTextNamesTheByte) {
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"Zg", "illegal base64 data at input byte 0"},
        {"Zm9vY", "illegal base64 data at input byte 4"},
        {"Zg=", "illegal base64 data at input byte 3"},
        {"Z===", "illegal base64 data at input byte 1"},
        {"====", "illegal base64 data at input byte 0"},
        {"Zg=x", "illegal base64 data at input byte 2"},
        {"Zm9v!", "illegal base64 data at input byte 4"},
        {"Zm 9v", "illegal base64 data at input byte 2"},
        {"Zg==Zg==", "illegal base64 data at input byte 4"},
        {"Zm8=x", "illegal base64 data at input byte 4"},
        {"Zm9v-_", "illegal base64 data at input byte 4"},  // URL alphabet
    };
    for (const auto& c : cases) {
        auto r = json::unbase64(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.err) << c.text;
    }
}

// dump writes null for these numbers without an error; checkEncodable is the call that reports
// them, also from inside objects and arrays. Its result converts to false when there is no error.
TEST(JsonEncodable, NonFiniteNumbersAreNamed) {
    EXPECT_FALSE(json::checkEncodable(Json{{"a", {1.5, 2}}, {"b", json::float32(0.1f)}}));
    EXPECT_EQ(json::checkEncodable(Json{{"a", {{"b", json::float32(std::nanf(""))}}}}).message(),
              "json: unsupported value: NaN");
    EXPECT_EQ(json::checkEncodable(Json::array({1, -HUGE_VAL})).message(), "json: unsupported value: -Inf");
    EXPECT_EQ(json::checkEncodable(Json(HUGE_VAL)).message(), "json: unsupported value: +Inf");
}

// A document nested `depth` levels deep: arrays, or objects with one member.
std::string nested(size_t depth, bool objects = false) {
    std::string s;
    // nested(2) gives [[1]] and nested(2, true) gives {"m":{"m":1}}. The number in the middle is
    // no level of its own, so depth counts brackets alone.
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"m\":" : "[";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
}

// A document of exactly kMaxDepth levels is read and one level more is refused, for arrays and
// objects alike.
TEST(JsonParse, NestingIsBoundedBeforeTheDocumentIsBuilt) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(json::kMaxDepth), true},
        {nested(json::kMaxDepth, true), true},
        {nested(json::kMaxDepth + 1), false},
        {nested(json::kMaxDepth + 1, true), false},
        // A catalogue of a hundred kilobytes, fifty thousand levels deep.
        {"{\"models\":{\"m\":" + nested(50000) + "}}", false},
        {nested(50000, true), false},
        // Deep and cut short: the depth is met before the end.
        {std::string(1000000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // The limit has to hold for both document types, the order-keeping default and
        // nlohmann::json, as each is a separate instance of the template.
        auto ordered = json::parse(c.text);
        auto plain = json::parse<nlohmann::json>(c.text);
        EXPECT_EQ(ordered.ok(), c.ok);
        EXPECT_EQ(plain.ok(), c.ok);
        // The message is compared for the long documents; those one level over the limit have 131
        // and 391 bytes and are checked for refusal alone.
        if (!c.ok && c.text.size() > 1000) {
            EXPECT_EQ(ordered.error().message(), "json: document nested deeper than 64 levels");
        }
    }
    // Wide is fine.
    std::string wide = "[";
    // Each [1] closes before the next opens, so the depth stays at two across 20000 inner arrays.
    // A reader that counted opening brackets without taking off the closing ones would refuse
    // this.
    for (int i = 0; i < 20000; ++i) wide += i ? ",[1]" : "[1]";
    wide += "]";
    auto w = json::parse(wide);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->size(), 20000u);
}

// The library's own parser is the yardstick for good input: both must build equal values. The bad
// list includes empty text, a trailing comma, text after the document, a number beyond double
// (1e400) and a byte that is not UTF-8.
TEST(JsonParse, ReadsWhatTheLibraryReads) {
    const char* docs[] = {R"({"a":[1,-2,3.5,"x",true,null,{}],"b":{"c":18446744073709551615}})", "[]", "\"t\"", "0",
                          R"({"k":"°C \u00b5 \ud83d\ude00"})"};
    for (const char* d : docs) {
        auto j = json::parse(d);
        ASSERT_TRUE(j.ok()) << d << ": " << j.error().message();
        EXPECT_EQ(*j, Json::parse(d)) << d;
    }
    const char* bad[] = {"", "{", "[1,]", "{\"a\":1} x", "nul", "1e400", "\"\xff\"", "[1] [2]"};
    for (const char* d : bad) {
        auto j = json::parse(d);
        ASSERT_FALSE(j.ok()) << d;
        // The reader's own words, without the library's tag.
        EXPECT_EQ(j.error().message().find("json.exception"), std::string::npos) << j.error().message();
        EXPECT_FALSE(j.error().message().empty());
    }
}

TEST(JsonParse, ErrorsCutTheTokenShort) {
    // An unended text would put the rest of the document into the message.
    const std::string open = "{\"models\": \"" + std::string(100000, 'a');
    auto j = json::parse(open);
    ASSERT_FALSE(j.ok());
    const std::string m = j.error().message();
    EXPECT_LT(m.size(), 300u) << m;
    EXPECT_EQ(m.rfind("parse error at line 1, column ", 0), 0u) << m;
    EXPECT_NE(m.find("last read: '\"aaaaaaa"), std::string::npos) << m;
    EXPECT_NE(m.find("...'"), std::string::npos) << m;
    // Short tokens stay whole.
    auto s = json::parse("[tru]");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("last read: '[tru]'"), std::string::npos) << s.error().message();
    EXPECT_EQ(s.error().message().find("..."), std::string::npos) << s.error().message();
}

// The comparison is exact, since a float32 widens to double without loss: the text 0.1 must come
// back as 0.1f widened, which is not the double 0.1.
TEST(JsonParse, Float32NumbersRoundOnceStraightFromTheText) {
    const float one = 1.0f, nextUp = std::nextafter(1.0f, 2.0f);
    struct Case {
        const char* text;
        double want;  // the value kept: a float32's exact value, or the float64 of a number beyond float32
    } cases[] = {
        // Just above the midpoint of 1 and the next float32: by way of a float64
        // it would round to the midpoint, then to even (1).
        {"1.00000005960464477539062500000000001", nextUp},
        {"1.0000000596046447", one},  // just below the midpoint
        {"0.1", 0.1f},
        {"-21.35", -21.35f},
        {"3.4028235e+38", std::numeric_limits<float>::max()},
        {"1e-45", std::numeric_limits<float>::denorm_min()},
        {"1e-50", 0.0},
        {"1e39", 1e39},  // beyond float32: left for the reader to refuse
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto j = json::parse(c.text, json::Floats::Float32);
        ASSERT_TRUE(j.ok()) << j.error().message();
        EXPECT_EQ(j->get<double>(), c.want);
    }
    // The number is too small for float32 and becomes zero but keeps its minus sign. signbit has
    // to check that, as -0.0 == 0.0 holds.
    auto neg = json::parse("-1e-50", json::Floats::Float32);
    EXPECT_TRUE(std::signbit(neg->get<double>()));
    EXPECT_EQ(neg->get<double>(), 0.0);
    // Float64 keeps the float64.
    EXPECT_EQ(json::parse("0.1")->get<double>(), 0.1);
    // Whole numbers stay whole numbers.
    EXPECT_TRUE(json::parse("16777217", json::Floats::Float32)->is_number_unsigned());
}

// An excerpt takes at most 40 bytes: a longer text is cut to 37 or fewer and gets three dots. With
// 35 x the quote and letters fill 36 bytes, and the two bytes of the degree sign would reach 38,
// so the cut falls before it and the result has 39.
TEST(JsonExcerpt, ShortWhateverTheValue) {
    struct Case {
        Json value;
        std::string want;
    } cases[] = {
        {Json(7), "7"},
        {Json("1.4"), "\"1.4\""},
        {Json::array({1, 2, Json::object({{"a", "b"}})}), R"([1,2,{"a":"b"}])"},
        {Json(std::string(100, 'x')), "\"" + std::string(36, 'x') + "..."},
        {Json("1.5\x1b[2J"), R"("1.5\u001b[2J")"},
        // A cut never ends inside a character.
        {Json(std::string(37, 'x') + "°C"), "\"" + std::string(36, 'x') + "..."},
        {Json(std::string(35, 'x') + "°Cx"), "\"" + std::string(35, 'x') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(json::excerpt(c.value), c.want);

    Json big = Json::array();
    for (int i = 0; i < 100000; ++i) big.push_back(i);
    EXPECT_EQ(json::excerpt(big), "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,1...");
    // A value built deeper than any document that is read: the excerpt still ends early.
    Json deep = 1;
    // Each pass wraps the value so far in one more array. The moves matter: without them every
    // pass would copy the whole tree built before it.
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    EXPECT_EQ(json::excerpt(deep), std::string(37, '[') + "...");
}
