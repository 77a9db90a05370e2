// Home Assistant's discovery documents: the keys its MQTT sensor schema
// requires and the ones that tie the channels to one device.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mqtt/discovery.h"

namespace orva::mqtt {
namespace {

using nlohmann::json;

const SensorInfo kClimate{.serial = 100234,
                          .name = "Climate",
                          .firmware = "2.1.0",
                          .channels = {{"Temperature", "T", "°C"}, {"Relative humidity", "RH", "%"}, {"Count", "n", ""}}};
const Topics kTopics{.prefix = "plant/hall", .host = "rack1"};

TEST(Discovery, OneRetainedConfigPerChannelWithWhatHomeAssistantNeeds) {
    auto ms = discoveryMessages(kClimate, kTopics, "homeassistant", false);
    ASSERT_EQ(ms.size(), 3u);
    for (size_t i = 0; i < ms.size(); ++i) {
        const std::string id = "orva_100234_" + std::to_string(i + 1);
        EXPECT_EQ(ms[i].topic, "homeassistant/sensor/" + id + "/config");
        EXPECT_TRUE(ms[i].retain);
        EXPECT_FALSE(ms[i].reading);
        json d = json::parse(ms[i].payload);
        EXPECT_EQ(d.at("state_topic"), "plant/hall/100234/reading");
        EXPECT_EQ(d.at("unique_id"), id);
        EXPECT_EQ(d.at("name"), kClimate.channels[i].name);
        EXPECT_EQ(d.at("value_template"), "{{ value_json['values'][" + std::to_string(i) + "]['value'] }}");
        EXPECT_EQ(d.at("availability_mode"), "all");
        EXPECT_EQ(d.at("availability"), json::parse(R"([{"topic": "plant/hall/100234/status"},
                                                          {"topic": "plant/hall/hosts/rack1/status"}])"));
        const json& dev = d.at("device");
        EXPECT_EQ(dev.at("identifiers"), json::array({"orva_100234"}));
        EXPECT_EQ(dev.at("manufacturer"), "Tarnik");
        EXPECT_EQ(dev.at("model"), "Climate");
        EXPECT_EQ(dev.at("sw_version"), "2.1.0");
        EXPECT_EQ(dev.at("serial_number"), "100234");
    }
    EXPECT_EQ(json::parse(ms[0].payload).at("unit_of_measurement"), "°C");
    // A channel without a unit has none, rather than an empty one.
    EXPECT_FALSE(json::parse(ms[2].payload).contains("unit_of_measurement"));
}

TEST(Discovery, RemovalIsAnEmptyRetainedMessageOnTheSameTopics) {
    auto add = discoveryMessages(kClimate, kTopics, "ha", false);
    auto remove = discoveryMessages(kClimate, kTopics, "ha", true);
    ASSERT_EQ(remove.size(), add.size());
    for (size_t i = 0; i < add.size(); ++i) {
        EXPECT_EQ(remove[i].topic, add[i].topic);
        EXPECT_TRUE(remove[i].retain);
        EXPECT_TRUE(remove[i].payload.empty());
    }
}

}  // namespace
}  // namespace orva::mqtt
