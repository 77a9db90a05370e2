// Home Assistant's discovery documents: one retained config message per
// channel of a sensor, so that the sensor's channels appear there as entities
// of one device without any further set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/outbox.h"

namespace orva::mqtt {

// What Home Assistant is told about a sensor.
struct SensorInfo {
    uint32_t serial = 0;
    std::string name;      // the model, as the sensor names itself
    std::string firmware;  // its firmware version
    struct Channel {
        std::string name, symbol, unit;
    };
    std::vector<Channel> channels;  // by channel number, from 1
};

// The topics of one publishing host under a topic prefix.
struct Topics {
    std::string prefix;
    std::string host;
    std::string reading(uint32_t serial) const;
    std::string status(uint32_t serial) const;
    std::string hostStatus() const;
    std::string hostDropped() const;
};

// The config messages of every channel of `s`, under `discoveryPrefix`
// ("homeassistant"); with `remove`, the empty retained messages that take
// them away again.
std::vector<Message> discoveryMessages(const SensorInfo& s, const Topics& t, const std::string& discoveryPrefix,
                                       bool remove);

}  // namespace orva::mqtt
