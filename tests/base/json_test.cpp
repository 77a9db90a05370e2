// Compact JSON output (numbers, strings, order) and Base64 both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/text.h"

using namespace orva;
using json::Json;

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
    Json j = Json::binary({0x00, 0xff, 0x10});
    EXPECT_EQ(json::dump(j), R"("AP8Q")");
}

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

TEST(Base64, LineBreaksAreSkipped) {
    auto r = json::unbase64("Zm9v\r\nYmFy\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "foobar");
    r = json::unbase64("Zm9vYg=\n=");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(r->begin(), r->end()), "foob");
}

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

TEST(JsonEncodable, NonFiniteNumbersAreNamed) {
    EXPECT_FALSE(json::checkEncodable(Json{{"a", {1.5, 2}}, {"b", json::float32(0.1f)}}));
    EXPECT_EQ(json::checkEncodable(Json{{"a", {{"b", json::float32(std::nanf(""))}}}}).message(),
              "json: unsupported value: NaN");
    EXPECT_EQ(json::checkEncodable(Json::array({1, -HUGE_VAL})).message(), "json: unsupported value: -Inf");
    EXPECT_EQ(json::checkEncodable(Json(HUGE_VAL)).message(), "json: unsupported value: +Inf");
}
