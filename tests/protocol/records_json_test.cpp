// JSON forms of the identification, measurement and event records, and reading capabilities back.
#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "protocol/identification.h"
#include "protocol/measurement.h"
#include "protocol/status_events.h"

namespace orva::protocol {
namespace {

using json::Json;

// The Json parameter lets a record be passed directly: it is converted on the call and then
// dumped.
std::string dumpOf(const Json& j) { return json::dump(j); }

TEST(RecordsJson, Discover) {
    Discover d{2, 123456789, 2};
    EXPECT_EQ(dumpOf(d), R"({"version":2,"serial":123456789,"class":2})");
}

TEST(RecordsJson, DescriptionWithAndWithoutDict) {
    Description d;
    d.SwMinor = 4;
    d.SwMajor = 1;
    d.PrintNumber = 212;
    d.SwNumber = 769;
    d.HwConfig = 1;
    d.ProdData = 9225;
    d.SwDesc = "release";
    // Members are written in a fixed order that does not depend on the assignments above, and an
    // empty Dict leaves out "dict" altogether.
    EXPECT_EQ(dumpOf(d),
              R"({"sw_minor":4,"sw_major":1,"print_number":212,"sw_number":769,"hw_config":1,"prod_data":9225,"sw_desc":"release"})");
    // The 12 bytes are written as base64 in array order: 12, 11, 10 give "DAsK", and all twelve
    // give 16 characters without padding.
    d.Dict.uid96 = std::array<uint8_t, 12>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    d.Dict.bootloader = DescriptionBootloader{768, 2, 1, "boot"};
    // Filled by position: serial, bootloader number, application number, print number, hardware
    // configuration. The dump below would reveal two swapped fields.
    d.Dict.otp1 = DescriptionOtp1{100001, 768, 769, 212, 1};
    d.Dict.application = DescriptionApplication{769, 4, 1, "app"};
    Json j = d;
    // Table keys sorted as text.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["dict"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"application", "bootloader", "otp1", "uid96"}));
    EXPECT_EQ(j["dict"]["uid96"], "DAsKCQgHBgUEAwIB");
    EXPECT_EQ(dumpOf(j["dict"]["bootloader"]), R"({"sw_number":768,"sw_minor":2,"sw_major":1,"desc":"boot"})");
    EXPECT_EQ(dumpOf(j["dict"]["otp1"]),
              R"({"serial":100001,"bootloader_sw_number":768,"application_sw_number":769,"print_number":212,"hw_config":1})");
}

// Builds a class 2 record with channels keyed from 0. PauseTime is left unset on purpose of no
// test, and so appears as 0 in the dump.
CapabilitiesClass sampleCaps(int channels) {
    CapabilitiesClass c;
    c.Hash = {0xDE, 0xAD, 0xBE, 0xEF};
    c.Class = 2;
    CapabilitiesClass2 v;
    v.Version = 1;
    v.Extension = 1;
    v.NumberOfChannels = static_cast<uint8_t>(channels);
    v.LeadTime = 10;
    v.ConversionTime = 350;
    // 0.1 has no exact float32 value. The dump must print the shortest text that reads back, 0.1,
    // not the longer digits that widening to double would show.
    v.IdleCurrent = 0.1f;
    v.CycleCurrentWarm = 1.5f;
    v.CycleCurrentCold = 2.0f;
    v.Name = "Orva T";
    for (int i = 0; i < channels; ++i) {
        CapabilitiesClass2Channel ch{"T" + std::to_string(i), "Temp", "°C", {}};
        // Only channel 0 gets a format: 0x0A unpacks to 2 digits, mode 1 and "%0.2f". The other
        // channels unpack a zero byte.
        const uint8_t b[] = {static_cast<uint8_t>(i == 0 ? 0x0A : 0x00)};
        (void)ch.DisplayAccuracy.Unpack(b);
        v.Channels[static_cast<uint8_t>(i)] = ch;
    }
    c.Value = v;
    return c;
}

TEST(RecordsJson, Capabilities) {
    CapabilitiesClass c = sampleCaps(1);
    EXPECT_EQ(dumpOf(c),
              R"({"hash":"3q2+7w==","class":2,"value":{"version":1,"extension":1,"number_of_channels":1,"lead_time":10,)"
              R"("conversion_time":350,"pause_time":0,"idle_current":0.1,"cycle_current_warm":1.5,"cycle_current_cold":2,)"
              R"("name":"Orva T","channels":{"0":{"symbol":"T0","name":"Temp","unit":"°C",)"
              R"("display_accuracy":{"digits":2,"mode":1,"fmt":"%0.2f"}}}}})");
    // An empty hash is written as null, not as an empty string, and reading null back is accepted.
    c.Hash.clear();
    CapabilitiesClassExtension ext;
    ext.Class = 1;
    ext.Value = CapabilitiesClassExtension1{1, 1000.0f};
    c.ExtClass = ext;
    Json j = c;
    EXPECT_TRUE(j["hash"].is_null());
    EXPECT_EQ(dumpOf(j["ext_class"]), R"({"class":1,"value":{"version":1,"sample_rate":1000}})");
    // A display accuracy without format leaves "fmt" out.
    DisplayAccuracy none;
    EXPECT_EQ(dumpOf(none), R"({"digits":0,"mode":0})");
}

TEST(RecordsJson, ChannelKeysSortedAsText) {
    Json j = sampleCaps(12);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["value"]["channels"].items()) keys.push_back(k);
    // Channel numbers become text keys, so "10" and "11" sort before "2" even though the numbers
    // themselves run from 0 to 11.
    EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

// Twelve channels are used so that two-digit keys, whose text order differs from their numeric
// order, are also turned back into numbers.
TEST(CapabilitiesUnmarshal, RoundTrip) {
    CapabilitiesClass c = sampleCaps(12);
    CapabilitiesClassExtension ext;
    ext.Class = 1;
    ext.Value = CapabilitiesClassExtension1{1, 1000.0f};
    c.ExtClass = ext;
    std::string text = json::dump(Json(c));
    CapabilitiesClass back;
    // UnmarshalJSON returns an Error, so a false value means that the document was read.
    ASSERT_FALSE(back.UnmarshalJSON(text));
    EXPECT_EQ(back.Hash, c.Hash);
    EXPECT_EQ(back.Class, 2);
    ASSERT_NE(back.GetCapabilitiesClass2(), nullptr);
    const auto& v = *back.GetCapabilitiesClass2();
    EXPECT_EQ(v.Name, "Orva T");
    EXPECT_EQ(v.IdleCurrent, 0.1f);
    ASSERT_EQ(v.Channels.size(), 12u);
    EXPECT_EQ(v.Channels.at(10).Symbol, "T10");
    EXPECT_EQ(v.Channels.at(0).DisplayAccuracy.Fmt, "%0.2f");
    // The extension keeps its generic form.
    ASSERT_TRUE(back.ExtClass);
    EXPECT_EQ(back.ExtClass->Class, 1);
    // After reading, the extension holds plain JSON instead of the typed struct, so the typed
    // getter returns null although class and value are present. Code that needs the sample rate
    // has to take it from the generic form.
    EXPECT_EQ(back.ExtClass->GetExtension1(), nullptr);
    EXPECT_EQ(json::dump(Json(*back.ExtClass)), R"({"class":1,"value":{"version":1,"sample_rate":1000}})");
    // Written again, the document is the same.
    EXPECT_EQ(json::dump(Json(back)), text);
}

// The float32 extremes as they are printed read back as themselves.
TEST(CapabilitiesUnmarshal, Float32ExtremesReadBack) {
    CapabilitiesClass c = sampleCaps(1);
    // A reference into c.Value, so the changes below reach the record that is dumped.
    auto& v = *c.Value;
    v.IdleCurrent = std::numeric_limits<float>::max();
    v.CycleCurrentWarm = std::numeric_limits<float>::lowest();
    v.CycleCurrentCold = std::numeric_limits<float>::denorm_min();
    std::string text = json::dump(Json(c));
    // The printed 3.4028235e+38 is slightly above the exact float32 maximum, about 3.40282347e+38.
    // The reader therefore has to round to float32 before judging the range; comparing the parsed
    // double with the maximum would refuse the library's own output.
    ASSERT_NE(text.find("-3.4028235e+38"), std::string::npos) << text;
    CapabilitiesClass back;
    ASSERT_FALSE(back.UnmarshalJSON(text)) << text;
    EXPECT_EQ(back.GetCapabilitiesClass2()->IdleCurrent, std::numeric_limits<float>::max());
    EXPECT_EQ(back.GetCapabilitiesClass2()->CycleCurrentWarm, std::numeric_limits<float>::lowest());
    EXPECT_EQ(back.GetCapabilitiesClass2()->CycleCurrentCold, std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(json::dump(Json(back)), text);
}

TEST(CapabilitiesUnmarshal, Refusals) {
    struct Row {
        const char* doc;
        const char* text;  // exact text, or nullptr for any error
    };
    // The rows keep pointers into these strings, so they have to outlive the table. The first
    // nests 50000 arrays and never closes them; the second is well formed but, at 65 levels, one
    // beyond the limit.
    static const std::string deep = R"({"class":2,"value":{"channels":{"0":)" + std::string(50000, '[');
    static const std::string deepArrays = std::string(65, '[') + std::string(65, ']');
    // Rows with a text fix the exact refusal. A missing and a null value give the same message for
    // class 2, while class 1 is refused as unknown before its value matters. Channel keys must be
    // numbers that fit one byte, so "x" and "256" both fail.
    const Row rows[] = {
        {deep.c_str(), "json: document nested deeper than 64 levels"},
        {deepArrays.c_str(), "json: document nested deeper than 64 levels"},
        {R"("capabilities")", "json: cannot unmarshal string into capabilities document of type object"},
        {R"({"class":1,"value":{}})", "unknown class"},
        {R"({"hash":null,"class":2})", "could not parse capability class '2'"},
        {R"({"class":2,"value":null})", "could not parse capability class '2'"},
        {R"({"class":2,"value":{"name":5}})", nullptr},
        {R"({"class":2,"value":{"version":300}})", nullptr},
        {R"({"class":2,"value":{"version":-1}})", nullptr},
        {R"({"class":2,"value":{"channels":{"x":{}}}})", nullptr},
        {R"({"class":2,"value":{"channels":{"256":{}}}})", nullptr},
        {R"({"class":2,"value":{"channels":[1]}})", nullptr},
        {R"({"class":2,"value":{"channels":{"0":{"display_accuracy":"x"}}}})", nullptr},
        {R"({"class":"2","value":{}})", nullptr},
        {R"({"hash":"not base64!","class":2,"value":{}})", nullptr},
        {R"({"class":2,"value":[]})", nullptr},
        {R"({"class":2,"ext_class":5,"value":{}})", nullptr},
        {R"([1,2])", nullptr},
        {R"({"class":2,)", nullptr},
        {R"({"class":2,"value":{"idle_current":1e400}})", nullptr},
        // Beyond the largest float32 by more than half a step: it would be infinite.
        {R"({"class":2,"value":{"idle_current":3.4028236e38}})",
         "json: cannot unmarshal number into field idle_current of type float32"},
        {R"({"class":2,"value":{"cycle_current_cold":-1e39}})", nullptr},
        {"", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.doc);
        CapabilitiesClass c;
        Error e = c.UnmarshalJSON(r.doc);
        ASSERT_TRUE(e);
        if (r.text) {
            EXPECT_EQ(e.message(), r.text);
        }
    }
    CapabilitiesClass ok;
    // The least that is accepted: class 2 with an empty value object. Unknown members are skipped,
    // and a missing hash or channel table stays empty.
    EXPECT_FALSE(ok.UnmarshalJSON(R"({"class":2,"value":{},"unknown":1})"));
    EXPECT_TRUE(ok.Hash.empty());
    EXPECT_TRUE(ok.GetCapabilitiesClass2()->Channels.empty());
}

TEST(RecordsJson, Measurements) {
    ReadCurrentData d{5, 3, {0.1f, -2.5f}};
    EXPECT_EQ(dumpOf(d), R"({"counter":5,"flags":3,"value":[0.1,-2.5]})");
    ReadNewData n;
    n.Status = 1;
    n.Ts = 70000;
    n.Data = {{7, {1.25f}}};
    Json j = n;
    EXPECT_TRUE(j["time"].is_string());
    // The test sets no value for "time", so only its type is checked and it is removed before the
    // exact comparison.
    j.erase("time");
    EXPECT_EQ(dumpOf(j), R"({"status":1,"ts":70000,"data":[{"ts":7,"value":[1.25]}]})");
}

TEST(RecordsJson, StatusEvents) {
    StatusEvent plain;
    plain.Ts = 32768;
    plain.SensorStatus = StatusEventSensorStatus{3, 0, 0, 0};
    Json j = plain;
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Members keep the order in which they are written, unlike the sorted dictionary keys above,
    // and the unset system status does not appear.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "ts", "sensor_status"}));
    // With the error fields and res all zero only the status is written; the record below has them
    // set and shows all four, with 0x1234 printed as 4660.
    EXPECT_EQ(dumpOf(j["sensor_status"]), R"({"status":3})");

    StatusEvent err;
    err.SensorStatus = StatusEventSensorStatus{12, 0x1234, 7, 1};
    EXPECT_EQ(dumpOf(Json(err)["sensor_status"]), R"({"status":12,"error1":4660,"error2":7,"res":1})");
    StatusEvent sys;
    sys.SystemStatus = StatusEventSystemStatus{1};
    Json s = sys;
    // Only the status that is set gets a member, so a reader can tell the two kinds of event apart
    // by which key is present.
    EXPECT_FALSE(s.contains("sensor_status"));
    EXPECT_EQ(dumpOf(s["system_status"]), R"({"status":1})");
}

}  // namespace
}  // namespace orva::protocol
