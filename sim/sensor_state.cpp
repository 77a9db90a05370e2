// The simulated sensor's state file: its members as JSON, checked when read.
#include "sim/sensor_state.h"

#include "base/text.h"
#include "sim/config_record.h"

namespace orva::sim {

using Json = nlohmann::ordered_json;

namespace {

// Reads the sensor's saved state from a JSON document and writes it back. sensorIn, firmwareIn and
// recordsIn each take their own members and stop at the first bad one with an error that names it,
// so nothing half read is returned. write starts from the document last stored, replaces the
// members it knows and hands the result to the store. Names and limits must agree in both
// directions: a member changed in write needs the matching check in its reader, else the sensor's
// own file is refused or loses that value.
bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t n = text::decodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The release text of the application in flash: any bytes a signed description
// carried. Stored as text ("desc") when it is UTF-8, else as hexadecimal
// ("desc_hex"), which JSON can hold whatever the bytes are.
void storeReleaseText(Json& a, const std::string& text) {
    if (validUtf8(text))
        a["desc"] = text;
    else
        a["desc_hex"] = config::hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Gives nothing for malformed text, which firmwareIn turns into an error for the whole firmware
// member.
std::optional<std::string> storedReleaseText(const Json& a) {
    std::optional<std::string> text;
    if (a.contains("desc") == a.contains("desc_hex")) return std::nullopt;  // exactly one of them
    if (a.contains("desc")) {
        if (!a["desc"].is_string()) return std::nullopt;
        text = a["desc"].get<std::string>();
    } else {
        if (!a["desc_hex"].is_string()) return std::nullopt;
        auto b = config::unhex(a["desc_hex"].get<std::string>());
        if (!b) return std::nullopt;
        text = std::string(b->begin(), b->end());
    }
    // Counts decoded bytes, not characters or hexadecimal digits, so the limit is the same for
    // both forms.
    if (text->size() > 255) return std::nullopt;
    return text;
}

// The records' members: record and lock, each in hexadecimal.
struct RecordKeys {
    const char* record;
    const char* lock;
};
constexpr RecordKeys kUserKeys{"user_config", "user_lock"};
constexpr RecordKeys kCalibrationKeys{"calibration_config", "calibration_lock"};

}  // namespace

Error StateFile::bad(const char* member) const {
    return errorf("state file {}: member \"{}\" is not what the sensor stored; fix or remove the file", store_.path(),
                  member);
}

// A whole number up to `max`, when the member is there.
Error StateFile::u64(const Json& j, const char* member, uint64_t max, uint64_t& out) const {
    // A missing member leaves `out` alone, so what the caller put there serves as the default.
    if (!j.contains(member)) return {};
    const auto& v = j[member];
    // The type test comes first, so negative numbers, fractions and strings are refused before get
    // could convert them or throw.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) return bad(member);
    out = v.get<uint64_t>();
    return {};
}

Result<StoredSensor> StateFile::sensorIn(const Json& doc) const {
    StoredSensor s;
    // 256 lies outside the range allowed for a reset code, so if it is still there after reading,
    // the file held none.
    uint64_t boots = 0, code = 256;
    if (auto e = u64(doc, "boot_count", UINT32_MAX, boots)) return e;
    if (auto e = u64(doc, "clock", UINT64_MAX, s.clock)) return e;
    if (auto e = u64(doc, "last_reset_code", 255, code)) return e;
    s.bootCount = static_cast<uint32_t>(boots);
    if (code <= 255) s.lastResetCode = static_cast<uint8_t>(code);
    if (doc.contains("events")) {
        const auto& arr = doc["events"];
        if (!arr.is_array()) return bad("events");
        for (const auto& j : arr) {
            if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) return bad("events");
            SensorEvent ev;
            uint64_t ts = 0, st = 0, e1 = 0, e2 = 0, res = 0;
            // Numbers left out read as 0, which matches write leaving out zero errors and res. The
            // inner error is replaced, since it would name only a member of one entry and not the
            // list.
            if (u64(j, "ts", UINT32_MAX, ts) || u64(j, "status", 255, st) || u64(j, "error1", UINT16_MAX, e1) ||
                u64(j, "error2", UINT32_MAX, e2) || u64(j, "res", 255, res))
                return bad("events");
            auto kind = j["kind"].get<std::string>();
            if (kind != "system" && kind != "sensor") return bad("events");
            ev.system = kind == "system";
            ev.ts = static_cast<uint32_t>(ts);
            ev.status = static_cast<uint8_t>(st);
            ev.err1 = static_cast<uint16_t>(e1);
            ev.err2 = static_cast<uint32_t>(e2);
            ev.res = static_cast<uint8_t>(res);
            // Events must stand in time order, equal times allowed: 10, 10, 12 passes, 12, 10 does
            // not.
            if (!s.events.empty() && ev.ts < s.events.back().ts) return bad("events");
            s.events.push_back(ev);
        }
    }

    // A sensor that was running when the file was written.
    if (doc.contains("powered")) {
        if (!doc["powered"].is_boolean()) return bad("powered");
        // With false, saved_at and the running members are neither read nor checked, and `running`
        // stays empty.
        if (doc["powered"].get<bool>()) {
            RunningState run;
            uint64_t at = 0, state = 0, counter = 0, until = 0;
            if (!doc.contains("saved_at")) return bad("saved_at");
            // The limit keeps the later cast to int64_t from turning negative.
            if (auto e = u64(doc, "saved_at", INT64_MAX, at)) return e;
            if (auto e = u64(doc, "power_on_clock", UINT64_MAX, run.powerOnClock)) return e;
            if (auto e = u64(doc, "sensor_state", 255, state)) return e;
            if (auto e = u64(doc, "counter", 15, counter)) return e;
            if (doc.contains("error_until_clock")) {
                if (auto e = u64(doc, "error_until_clock", UINT64_MAX, until)) return e;
                run.errorUntilClock = until;
            }
            if (doc.contains("mode")) {
                const auto& m = doc["mode"];
                if (!m.is_string() || (m != "normal" && m != "autonomous")) return bad("mode");
                run.autonomous = m == "autonomous";
            }
            if (doc.contains("pending")) {
                const auto& arr = doc["pending"];
                if (!arr.is_array()) return bad("pending");
                for (const auto& j : arr) {
                    uint64_t c = 0, st = 0;
                    // Unlike in events, both numbers must be there. The tests run left to right,
                    // so u64 sees only an object that has them.
                    if (!j.is_object() || !j.contains("clock") || !j.contains("status") || u64(j, "clock", UINT64_MAX, c) ||
                        u64(j, "status", 255, st))
                        return bad("pending");
                    run.pending.emplace_back(c, static_cast<uint8_t>(st));
                }
            }
            s.savedAtMs = static_cast<int64_t>(at);
            run.sensorState = static_cast<uint8_t>(state);
            run.counter = static_cast<uint8_t>(counter);
            s.running = std::move(run);
        }
    }
    return s;
}

Result<std::optional<StoredFirmware>> StateFile::firmwareIn(const Json& doc) const {
    // No firmware member is no error: the empty optional tells it apart from a stored firmware
    // without an application.
    if (!doc.contains("firmware")) return std::optional<StoredFirmware>{};
    const Json& f = doc["firmware"];
    if (!f.is_object() || !f.contains("mode") || !f["mode"].is_string()) return bad("firmware");
    const auto mode = f["mode"].get<std::string>();
    if (mode != "application" && mode != "bootloader") return bad("firmware");
    StoredFirmware fw;
    fw.nextStart = mode == "bootloader" ? FirmwareMode::Bootloader : FirmwareMode::Application;
    // A missing or null application leaves `app` empty; write stores null for that.
    if (f.contains("application") && !f["application"].is_null()) {
        const Json& a = f["application"];
        // contains must come before a[k], as nlohmann leaves reading a missing key of a const
        // object undefined. The limit keeps get<uint16_t> below from cutting the number: 65536
        // would become 0.
        auto u16 = [&](const char* k) { return a.contains(k) && a[k].is_number_unsigned() && a[k].get<uint64_t>() <= 0xFFFF; };
        if (!a.is_object() || !u16("sw_number") || !u16("sw_major") || !u16("sw_minor")) return bad("firmware");
        auto desc = storedReleaseText(a);
        if (!desc) return bad("firmware");
        fw.app = InstalledApplication{a["sw_number"].get<uint16_t>(), a["sw_major"].get<uint16_t>(),
                                      a["sw_minor"].get<uint16_t>(), std::move(*desc)};
    }
    return std::optional<StoredFirmware>(std::move(fw));
}

Result<StoredRecords> StateFile::recordsIn(const Json& doc) const {
    // Records the host wrote, with the locks that came with them.
    StoredRecords recs;
    for (auto [slotp, keys] : {std::pair{&recs.user, kUserKeys}, std::pair{&recs.calibration, kCalibrationKeys}}) {
        // The record's member decides alone: a lock without a record is passed over.
        if (!doc.contains(keys.record)) continue;
        auto bytes = [&](const char* member, size_t max) -> Result<std::vector<uint8_t>> {
            if (!doc.contains(member) || !doc[member].is_string()) return bad(member);
            auto b = config::unhex(doc[member].get<std::string>());
            if (!b || b->size() > max) return bad(member);
            return b;
        };
        auto rec = bytes(keys.record, config::kMaxRecord);
        if (!rec) return rec.error();
        // The lock member must be there even for an unlocked record, for which it decodes to no
        // bytes.
        auto lock = bytes(keys.lock, config::kHashSize);
        if (!lock) return lock.error();
        // `bytes` has refused anything longer than a hash, so this catches the shorter: a lock is
        // either absent altogether or a whole hash.
        if (!lock->empty() && lock->size() != config::kHashSize) return bad(keys.lock);
        *slotp = ConfigSlot{std::move(*rec), std::move(*lock), true};
    }
    return recs;
}

Error StateFile::write(uint32_t serial, const StoredSensor& sensor, const StoredFirmware& firmware,
                       const StoredRecords& records) {
    if (!writes()) return {};
    // Members this code does not know survive, as the last stored document is the base; one that
    // is no object gives way to an empty one.
    Json doc = stored_.is_object() ? stored_ : Json::object();
    doc["serial"] = serial;
    doc["boot_count"] = sensor.bootCount;
    doc["clock"] = sensor.clock;
    // What a sensor that keeps its power carries on with (a restart under way ends it).
    doc["powered"] = sensor.running.has_value();
    doc["saved_at"] = sensor.savedAtMs;
    // Taken out first since the base may carry them from an earlier write: a sensor no longer
    // running would keep stale state, and one without an error end a past error_until_clock.
    for (const char* m : {"power_on_clock", "sensor_state", "pending", "error_until_clock", "mode", "counter"}) doc.erase(m);
    if (const auto& run = sensor.running) {
        doc["power_on_clock"] = run->powerOnClock;
        doc["sensor_state"] = run->sensorState;
        Json pend = Json::array();
        for (auto [clock, state] : run->pending) pend.push_back(Json{{"clock", clock}, {"status", state}});
        doc["pending"] = std::move(pend);
        if (run->errorUntilClock) doc["error_until_clock"] = *run->errorUntilClock;
        doc["mode"] = run->autonomous ? "autonomous" : "normal";
        doc["counter"] = run->counter;
    }
    if (sensor.lastResetCode)
        doc["last_reset_code"] = *sensor.lastResetCode;
    else
        doc.erase("last_reset_code");
    Json arr = Json::array();
    for (const auto& ev : sensor.events) {
        Json j;
        j["ts"] = ev.ts;
        j["kind"] = ev.system ? "system" : "sensor";
        j["status"] = ev.status;
        // Zeros are left out here and come back as 0 from sensorIn.
        if (ev.err1) j["error1"] = ev.err1;
        if (ev.err2) j["error2"] = ev.err2;
        if (ev.res) j["res"] = ev.res;
        arr.push_back(std::move(j));
    }
    doc["events"] = std::move(arr);

    Json f;
    f["mode"] = firmware.nextStart == FirmwareMode::Bootloader ? "bootloader" : "application";
    if (const auto& app = firmware.app) {
        Json a = {{"sw_number", app->swNumber}, {"sw_major", app->swMajor}, {"sw_minor", app->swMinor}};
        storeReleaseText(a, app->desc);
        f["application"] = std::move(a);
    } else
        f["application"] = nullptr;
    doc["firmware"] = std::move(f);

    for (auto [slot, keys] : {std::pair{&records.user, kUserKeys}, std::pair{&records.calibration, kCalibrationKeys}}) {
        // An empty slot leaves the base's members alone, so a record stored earlier stays in the
        // file.
        if (!*slot) continue;
        doc[keys.record] = config::hex((*slot)->record);
        doc[keys.lock] = config::hex((*slot)->lock);
    }
    // stored_ takes the document over only once it is saved, so after a failure the next write
    // starts from the last one stored.
    if (auto err = store_.save(doc)) return err;
    stored_ = std::move(doc);
    return {};
}

}  // namespace orva::sim
