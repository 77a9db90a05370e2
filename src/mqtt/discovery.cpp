// Home Assistant's discovery documents and the topics they point to.
#include "mqtt/discovery.h"

#include <fmt/format.h>

#include "base/json.h"

// Messages and options name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orva::mqtt {

// Names the topics of sensors and hosts, and builds the retained messages that announce a sensor's
// channels to Home Assistant or withdraw them. discoveryMessages makes one message per channel,
// and its documents point to the topics named here, so readings and statuses have to be published
// under these same names.
std::string Topics::reading(uint32_t serial) const { return fmt::format("{}/{}/reading", prefix, serial); }
std::string Topics::status(uint32_t serial) const { return fmt::format("{}/{}/status", prefix, serial); }
std::string Topics::hostStatus() const { return fmt::format("{}/hosts/{}/status", prefix, host); }
std::string Topics::hostDropped() const { return fmt::format("{}/hosts/{}/dropped", prefix, host); }

std::vector<Message> discoveryMessages(const SensorInfo& s, const Topics& t, const std::string& discoveryPrefix,
                                       bool remove) {
    std::vector<Message> out;
    for (size_t i = 0; i < s.channels.size(); ++i) {
        const auto& ch = s.channels[i];
        // Numbered from 1 and built from serial and position alone, so a removal reaches the same
        // topic as the announcement did.
        const std::string objectId = fmt::format("orva_{}_{}", s.serial, i + 1);
        Message m{.topic = fmt::format("{}/sensor/{}/config", discoveryPrefix, objectId), .retain = true};
        // On removal the payload stays empty: an empty retained message makes the broker drop the
        // stored one, and Home Assistant removes the entity.
        if (!remove) {
            json::Json d = json::Json::object();
            d["name"] = ch.name.empty() ? fmt::format("Channel {}", i + 1) : ch.name;
            d["unique_id"] = objectId;
            d["object_id"] = objectId;
            d["state_topic"] = t.reading(s.serial);
            // The reading document lists its values in channel order.
            d["value_template"] = fmt::format("{{{{ value_json['values'][{}]['value'] }}}}", i);
            if (!ch.unit.empty()) d["unit_of_measurement"] = ch.unit;
            d["state_class"] = "measurement";
            d["availability"] = json::Json::array({
                json::Json{{"topic", t.status(s.serial)}},
                json::Json{{"topic", t.hostStatus()}},
            });
            // The channel counts as available only while both the sensor and the host are online.
            d["availability_mode"] = "all";
            // The shared identifier groups a sensor's channels under one device.
            d["device"] = json::Json{
                {"identifiers", json::Json::array({fmt::format("orva_{}", s.serial)})},
                {"name", fmt::format("{} {}", s.name, s.serial)},
                {"manufacturer", "Tarnik"},
                {"model", s.name},
                {"sw_version", s.firmware},
                {"serial_number", std::to_string(s.serial)},
            };
            m.payload = json::dump(d);
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace orva::mqtt
