// Configuration documents: the envelope and its sensor, read in two passes and written in order.
#include <gtest/gtest.h>

#include "cli/config_document.h"

namespace orva::cli {
namespace {

// Feeds JSON texts to the configuration documents and checks the sensor values read, the exact
// message of the first error and the order of members when written back. The table tests make a
// new document for each row, so nothing read from one text can show up in the next.
TEST(ConfigDocument, SensorIsOptionalMemberByMember) {
    struct Case {
        const char* text;
        uint32_t serial;
        uint16_t sw;
    };
    // A missing sensor, a null one and a missing member all leave zero. The last row needs the j
    // delimiter because its text contains )" and would end a plain raw string early.
    const Case cases[] = {
        {R"({"id":2,"config":{}})", 0, 0},
        {R"({"id":2,"config":{},"sensor":null})", 0, 0},
        {R"({"id":2,"config":{},"sensor":{"sw_number":769}})", 0, 769},
        {R"j({"id":2,"config":{},"sensor":{"serial_number":100234,"sw_number":769,"sw_version":"v1.4 (release)"}})j", 100234, 769},
    };
    for (const auto& c : cases) {
        UserConfigDocument d;
        ASSERT_FALSE(d.UnmarshalJSON(c.text)) << c.text;
        EXPECT_EQ(d.Extension.Sensor.SerialNumber, c.serial) << c.text;
        EXPECT_EQ(d.Extension.Sensor.SwNumber, c.sw) << c.text;
    }
}

TEST(ConfigDocument, TheFirstErrorOfEitherPassEndsReading) {
    struct Case {
        const char* text;
        const char* err;
    };
    // The brackets are never closed, so the depth limit has to stop the reader long before the end
    // of the text. The string must outlive the table, which keeps only a pointer into it.
    static const std::string deepSensor = R"({"id":2,"config":{},"sensor":{"x":)" + std::string(50000, '[');
    // The third row is wrong twice, in its id and in its serial number, and the id is reported.
    // 70000 is a valid number but exceeds the 65535 a uint16 can hold.
    const Case cases[] = {
        {R"([1,2])", "json: cannot unmarshal array into user config document of type object"},
        {deepSensor.c_str(), "json: document nested deeper than 64 levels"},
        {R"({"id":3,"sensor":{"serial_number":"x"}})", "unknown user config id"},
        {R"({"id":2,"config":{},"sensor":{"serial_number":"x"}})",
         "json: cannot unmarshal string into field serial_number of type uint32"},
        {R"({"id":2,"config":{},"sensor":{"sw_number":70000}})",
         "json: cannot unmarshal number into field sw_number of type uint16"},
        {R"({"id":2,"config":{},"sensor":[]})", "json: cannot unmarshal array into field sensor of type object"},
    };
    for (const auto& c : cases) {
        UserConfigDocument d;
        Error e = d.UnmarshalJSON(c.text);
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e.message(), c.err);
    }
    CalibrationConfigDocument k;
    EXPECT_EQ(k.UnmarshalJSON(R"({"id":2})").message(), "unknown calibration config id");
}

TEST(ConfigDocument, WrittenWithSensorLast) {
    UserConfigDocument d;
    ASSERT_FALSE(d.UnmarshalJSON(R"({"id":2,"config":{"name":"n"}})"));
    // The text had no sensor, so what is written comes from this assignment, while config members
    // absent from the text appear with their empty values.
    d.Extension.Sensor = {100234, 769, "v1.4 (release)"};
    EXPECT_EQ(json::dump(documentJson(d)),
              R"({"id":2,"config":{"change_date":"0001-01-01T00:00:00Z","name":"n","user":"","channel_config":null,"description":""},)"
              R"j("sensor":{"serial_number":100234,"sw_number":769,"sw_version":"v1.4 (release)"}})j");
}

}  // namespace
}  // namespace orva::cli
