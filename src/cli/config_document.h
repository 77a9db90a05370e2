// The configuration documents the config commands exchange with the user: a record's
// envelope and the sensor it belongs to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "device/orva_device.h"
#include "protocol/config_records.h"

namespace orva::cli {

// "sensor": which sensor a record was read from. On input each member may be missing.
struct ConfigSensor {
    uint32_t SerialNumber = 0;  // "serial_number"
    uint16_t SwNumber = 0;      // "sw_number"
    std::string SwVersion;      // "sw_version", "v%d.%d (%s)"; read and not used
};
using UserConfigSensor = ConfigSensor;
using CalibrationConfigSensor = ConfigSensor;

struct UserConfigExt {
    UserConfigSensor Sensor;
};
struct CalibrationConfigExt {
    CalibrationConfigSensor Sensor;
};

// The envelope ("id", "config") followed by "sensor".
template <typename Envelope, typename Ext>
struct ConfigDocument {
    Envelope Record;
    Ext Extension;

    // Two passes over the text: the envelope with its own reading, then "sensor";
    // the first error ends reading.
    Error UnmarshalJSON(std::string_view text);
};

using UserConfigDocument = ConfigDocument<protocol::UserConfig, UserConfigExt>;
using CalibrationConfigDocument = ConfigDocument<protocol::CalibrationConfig, CalibrationConfigExt>;

// The sensor member for a connected sensor.
ConfigSensor sensorOf(const device::OrvaDevice& dev);

json::Json documentJson(const UserConfigDocument& d);
json::Json documentJson(const CalibrationConfigDocument& d);

}  // namespace orva::cli
