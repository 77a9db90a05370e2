// Configuration documents: reading them in two passes, writing them with their sensor.
#include "cli/config_document.h"

#include "protocol/json_fields.h"

namespace orva::cli {

using json::Json;
using namespace protocol::jsonfields;

namespace {

// Parses the whole document text anew and fills only the sensor part; the first member that cannot
// be read ends it, with the members before it already stored.
Error sensorFromJson(std::string_view text, ConfigSensor& s) {
    auto j = parse(text);
    if (!j) return j.error();
    auto o = getObject(*j, "sensor");
    if (!o) return o.error();
    // A document without "sensor" is no error: s keeps the values it came with.
    if (!*o) return {};
    if (Error e = getUint(**o, "serial_number", s.SerialNumber)) return e;
    if (Error e = getUint(**o, "sw_number", s.SwNumber)) return e;
    return getString(**o, "sw_version", s.SwVersion);
}

template <typename Doc>
Json toJson(const Doc& d) {
    // The sensor goes in as one more member of the record's own object, beside the envelope's
    // members.
    Json j = d.Record;
    const ConfigSensor& s = d.Extension.Sensor;
    j["sensor"] = {{"serial_number", s.SerialNumber}, {"sw_number", s.SwNumber}, {"sw_version", s.SwVersion}};
    return j;
}

}  // namespace

// The envelope is read first, so when it fails Extension stays untouched.
template <typename Envelope, typename Ext>
Error ConfigDocument<Envelope, Ext>::UnmarshalJSON(std::string_view text) {
    if (Error e = Record.UnmarshalJSON(text)) return e;
    return sensorFromJson(text, Extension.Sensor);
}

// The member template is defined in this source file, so other sources can link only against the
// instantiations named here; a further document type needs its own line.
template struct ConfigDocument<protocol::UserConfig, UserConfigExt>;
template struct ConfigDocument<protocol::CalibrationConfig, CalibrationConfigExt>;

ConfigSensor sensorOf(const device::OrvaDevice& dev) {
    ConfigSensor s;
    s.SerialNumber = dev.Serial;
    // A device without a description gets number 0.
    s.SwNumber = dev.Description ? dev.Description->SwNumber : 0;
    s.SwVersion = dev.SwVersString();
    return s;
}

Json documentJson(const UserConfigDocument& d) { return toJson(d); }
Json documentJson(const CalibrationConfigDocument& d) { return toJson(d); }

}  // namespace orva::cli
