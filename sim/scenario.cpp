// Scenarios of the simulator: the JSON reader, the built-in set and the start of a scenario on a bus.
#include "sim/scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "sim/config_record.h"
#include "sim/host_limits.h"

namespace orva::sim {

using Json = nlohmann::json;

namespace {

// defaultScenario parses this text and takes the result without testing it for an error, so an
// edited text must still pass parseScenario: "hub" has to match the serial of a listed hub, and
// "front_port" has to exist on that model. The two sensors show the two ways of placing one, by
// front port and by USB port path.
constexpr std::string_view kDefaultScenario = R"({
  "hubs": [
    {"type": "oh1.16", "serial": 1234, "port": "1-2"}
  ],
  "sensors": [
    {
      "preset": "climate",
      "serial": 100234,
      "path": "/dev/hidraw3",
      "hub": 1234,
      "front_port": 7
    },
    {
      "preset": "vibration",
      "serial": 100517,
      "path": "/dev/hidraw4",
      "port": "1-3"
    }
  ],
  "timeline": []
})";

// Reads the members of one JSON object strictly: wrong types, values out of
// range and unknown members are errors naming where they are.
class Members {
public:
    // A value that is not an object records its error here. From then on take returns null, so the
    // readers below leave their targets alone and finish returns this first error.
    Members(const Json& j, std::string where) : j_(j), where_(std::move(where)) {
        if (!j_.is_object()) fail("must be an object");
    }

    // Asking with has does not mark the member as known. A member that is only asked about, and
    // never taken, still makes finish report it as unknown.
    bool has(const char* key) const { return j_.is_object() && j_.contains(key); }

    // An absent or refused member leaves `out` as it was, so callers set their defaults first.
    // Without explicit bounds the range is that of T, which keeps the final cast in range: for a
    // uint8_t target, 300 and -1 are both refused.
    template <typename T>
    void integer(const char* key, T& out, long double lo = static_cast<long double>(std::numeric_limits<T>::min()),
                 long double hi = static_cast<long double>(std::numeric_limits<T>::max())) {
        const Json* v = take(key);
        if (!v) return;
        // A number written with a fraction or exponent, such as 3.0, is stored as floating point
        // by the JSON library and is refused here.
        if (!v->is_number_integer()) return fail(fmt::format("\"{}\" must be a whole number", key));
        // The library keeps non-negative whole numbers as unsigned and negative ones as signed.
        // Reading each by its own kind keeps values above the int64_t maximum intact, and long
        // double gives both one common comparison.
        long double x = v->is_number_unsigned() ? static_cast<long double>(v->get<uint64_t>())
                                                : static_cast<long double>(v->get<int64_t>());
        if (x < lo || x > hi) return fail(fmt::format("\"{}\" must be from {} to {}", key, lo, hi));
        out = static_cast<T>(x);
    }

    void number(const char* key, double& out, double lo = -std::numeric_limits<double>::max(),
                double hi = std::numeric_limits<double>::max()) {
        const Json* v = take(key);
        if (!v) return;
        if (!v->is_number()) return fail(fmt::format("\"{}\" must be a number", key));
        double x = v->get<double>();
        // The finiteness test has to be there beside the bounds, because a NaN compares false with
        // both of them and would pass.
        if (!std::isfinite(x) || x < lo || x > hi) return fail(fmt::format("\"{}\" must be from {} to {}", key, lo, hi));
        out = x;
    }

    // The -1 marks "nothing read": accepted values start at 0, so a value still negative means the
    // member was absent or refused, and `out` keeps its default. Fractions such as 1.5 ms are
    // accepted and cut to the tick of Duration.
    void millis(const char* key, Duration& out) {
        double ms = -1;
        number(key, ms, 0, 1e9);
        if (ms >= 0) out = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
    }

    // The limit counts bytes, not characters, so a text with non-ASCII letters reaches it sooner.
    void text(const char* key, std::string& out, size_t maxLen = 255) {
        const Json* v = take(key);
        if (!v) return;
        if (!v->is_string()) return fail(fmt::format("\"{}\" must be a text", key));
        auto s = v->get<std::string>();
        if (s.size() > maxLen) return fail(fmt::format("\"{}\" is longer than {} bytes", key, maxLen));
        out = std::move(s);
    }

    void boolean(const char* key, bool& out) {
        const Json* v = take(key);
        if (!v) return;
        if (!v->is_boolean()) return fail(fmt::format("\"{}\" must be true or false", key));
        out = v->get<bool>();
    }

    // The member itself for nested reading (marked as known).
    const Json* take(const char* key) {
        // After the first error nothing more is read. Callers can therefore read a whole object in
        // a row without testing after each member, and the error that finish returns is the one
        // met first.
        if (!err_.ok() || !has(key)) return nullptr;
        // Recorded even when the value later turns out to have the wrong type. finish compares the
        // object's members with this set.
        used_.insert(key);
        // Points into the caller's JSON document, so it is valid only as long as that document is.
        return &j_[key];
    }

    // Adds the place to the message and keeps it only if no error came before. Reading goes on
    // afterwards, so a caller that must stop has to return or break by itself.
    void fail(const std::string& what) {
        if (err_.ok()) err_ = errorf("{}: {}", where_, what);
    }
    // For the result of a nested reader, which already names its own place, so no prefix is added.
    // An empty Error is ignored, which lets callers pass a nested finish() straight in.
    void fail(const Error& e) {
        if (err_.ok() && e) err_ = e;
    }

    // The first error met, or an unknown member.
    Error finish() {
        // An error in a value wins over an unknown member. Call finish only after the last read,
        // since a member not yet taken counts as unknown.
        if (err_ || !j_.is_object()) return err_;
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!used_.count(it.key())) return errorf("{}: unknown member \"{}\"", where_, it.key());
        return {};
    }

    const std::string& where() const { return where_; }

private:
    // A reference, not a copy: the JSON value must outlive this reader and must not be a
    // temporary.
    const Json& j_;
    std::string where_;
    std::set<std::string> used_;
    Error err_;
};

// Members that are absent keep what `fw` already holds, so a preset's firmware can be changed in
// part.
Error readFirmware(const Json& j, const std::string& where, FirmwareConfig& fw) {
    Members m(j, where);
    m.integer("sw_number", fw.swNumber);
    m.integer("sw_major", fw.swMajor);
    m.integer("sw_minor", fw.swMinor);
    m.text("desc", fw.desc);
    m.integer("print_number", fw.printNumber);
    m.integer("hw_config", fw.hwConfig);
    m.integer("prod_data", fw.prodData);
    if (const Json* b = m.take("bootloader")) {
        Members bm(*b, where + ".bootloader");
        bm.integer("sw_number", fw.blSwNumber);
        bm.integer("sw_major", fw.blMajor);
        bm.integer("sw_minor", fw.blMinor);
        bm.text("desc", fw.blDesc);
        // The nested reader has its own set of known members, so it needs its own finish. Without
        // this line, wrong or unknown members inside "bootloader" would go unnoticed.
        m.fail(bm.finish());
    }
    return m.finish();
}

Error readChannel(const Json& j, const std::string& where, ChannelConfig& ch) {
    Members m(j, where);
    m.text("name", ch.name);
    m.text("symbol", ch.symbol);
    m.text("unit", ch.unit);
    m.integer("digits", ch.digits, 0, 7);
    m.integer("mode", ch.mode, 0, 3);
    m.number("base", ch.base);
    m.number("amplitude", ch.amplitude);
    // The lower bound refuses zero and negative periods.
    m.number("period_s", ch.period, 1e-6);
    m.number("drift", ch.drift, 0);
    m.number("noise", ch.noise, 0);
    return m.finish();
}

// A maker's hub of the scenario: where its head hub is plugged, and its model.
struct MakerHub {
    std::string port;
    // Points into the static table of makerHubModel, so it stays valid and is not owned here.
    const MakerHubModel* model = nullptr;
};

constexpr uint16_t kMakerHubVendor = 0x0424;
constexpr uint16_t kMakerHubProduct = 0x2514;

std::string lowerText(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which plain char can have for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upperText(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One hub of the "hubs" list: a maker's hub by type code and serial number, or
// a plain hub with its ids, port count and serial text.
Error readHub(const Json& j, size_t index, std::vector<HubInfo>& hubs, std::map<uint32_t, MakerHub>& makers) {
    std::string where = fmt::format("hubs[{}]", index);
    Members m(j, where);
    HubInfo h;
    m.text("port", h.port);
    std::string type;
    m.text("type", type);
    const MakerHubModel* model = nullptr;
    uint32_t serial = 0;
    // The type decides which members are legal. With a type, "ports" or "vendor_id" is never taken
    // and finish reports it as unknown; without one, "serial" is a free text instead of a number.
    if (!type.empty()) {
        model = makerHubModel(type);
        if (!model) m.fail(fmt::format("unknown hub type \"{}\" (oh1.4, oh1.8 or oh1.16)", type));
        if (!m.has("serial")) m.fail("\"serial\" is missing");
        m.integer("serial", serial, 1);
    } else {
        m.integer("ports", h.ports, 1, 31);
        m.integer("vendor_id", h.vendorId);
        m.integer("product_id", h.productId);
        m.text("serial", h.serial, 126);
    }
    // An unknown type has been turned into an error by now, so a null model after this line can
    // only mean a plain hub.
    if (auto err = m.finish()) return err;
    if (!validPortPath(h.port)) return errorf("{}: \"port\" must be a USB port path such as 1-2 or 1-2.3", where);
    if (!model) {
        hubs.push_back(std::move(h));
        return {};
    }
    // Sensors name a maker's hub by its serial number, so it must be unique. The test comes before
    // anything is added to `hubs`, so a duplicate adds no entries.
    if (!makers.emplace(serial, MakerHub{h.port, model}).second)
        return errorf("{}: a maker's hub with serial {} is there already", where, serial);
    // The head hub, then the hubs behind its ports.
    h.vendorId = kMakerHubVendor;
    h.productId = kMakerHubProduct;
    // Type oh1.16 with serial 1234 gives the serial text "OH1.16-1234".
    h.serial = fmt::format("{}-{}", upperText(model->code), serial);
    // Copied rather than moved, because the port is still needed below to build the paths of the
    // hubs behind it.
    hubs.push_back(h);
    // The set reduces the wiring table to the distinct head ports that carry a hub. For oh1.4 that
    // is only 4, so a head at 1-2 gets one hub at 1-2.4; for oh1.16 it is 1 to 4, giving 1-2.1 to
    // 1-2.4. Each of these hubs has 4 ports.
    std::set<uint32_t> behind;
    for (const auto& [head, port] : model->front) behind.insert(head);
    for (uint32_t head : behind)
        hubs.push_back(HubInfo{fmt::format("{}.{}", h.port, head), kMakerHubVendor, kMakerHubProduct, 4, ""});
    return {};
}

// A place in the tree must be a free port of the hub above it, when that hub is one of the scenario's.
Error checkPlace(const std::string& where, const std::string& port, const std::map<std::string, uint8_t>& hubPorts) {
    // Only the hub directly above is looked up, and a place whose parent is not in the scenario
    // passes. With a 4-port hub at 1-2.2, port 1-2.2.4 is accepted and 1-2.2.5 refused.
    auto parent = hubPorts.find(parentPort(port));
    if (parent != hubPorts.end() && portNumber(port) > parent->second)
        return errorf("{}: port {} is beyond the {} ports of the hub at {}", where, port, parent->second, parent->first);
    return {};
}

// A record date: an RFC 3339 text within the 32-bit seconds since 2000.
void recordDate(Members& m, const char* key, uint32_t& out) {
    std::string t;
    m.text(key, t);
    // A missing or empty date leaves `out` unchanged, as does a text that m has already refused.
    if (t.empty()) return;
    auto w = text::parseRfc3339Wide(t);
    // An unreadable date becomes -1, so the one range test below covers it together with dates
    // before 2000. The largest value, 0xFFFFFFFF seconds, is the last date named in the message.
    const int64_t secs = w ? w->sec - config::kEpoch : -1;
    if (secs < 0 || secs > 0xFFFFFFFFll)
        return m.fail(fmt::format("\"{}\" must be an RFC 3339 date from 2000-01-01T00:00:00Z to 2136-02-07T06:28:15Z", key));
    out = static_cast<uint32_t>(secs);
}

void floats(Members& m, const char* key, std::initializer_list<std::pair<const char*, float*>> fields) {
    const Json* g = m.take(key);
    if (!g) return;
    Members gm(*g, m.where() + "." + key);
    for (auto [name, dst] : fields) {
        // Starts from the present value, so a member that is absent writes back what was there.
        double v = *dst;
        // The bounds lie just inside the range of float, so narrowing the double afterwards cannot
        // overflow.
        gm.number(name, v, -3.4e38, 3.4e38);
        *dst = static_cast<float>(v);
    }
    m.fail(gm.finish());
}

Error readRecordChannel(const Json& j, const std::string& where, uint16_t id, config::Channel& ch) {
    Members m(j, where);
    m.boolean("active", ch.active);
    m.text("symbol", ch.symbol);
    m.text("name", ch.name);
    m.text("unit", ch.unit);
    if (const Json* da = m.take("display_accuracy")) {
        Members dm(*da, where + ".display_accuracy");
        dm.integer("digits", ch.digits, 0, 7);
        dm.integer("mode", ch.mode, 0, 3);
        std::string fmtText;  // shown to users only; not stored
        dm.text("fmt", fmtText);
        m.fail(dm.finish());
    }
    auto& f = ch.factors;
    // A user record takes two factors and no range. Giving "a2" or "calibration_range" there is an
    // unknown member and therefore an error, not silently dropped.
    if (id == config::kUserId) {
        floats(m, "conversion_factors", {{"a0", &f[0]}, {"a1", &f[1]}});
    } else {
        floats(m, "conversion_factors", {{"a0", &f[0]}, {"a1", &f[1]}, {"a2", &f[2]}, {"a3", &f[3]}});
        floats(m, "calibration_range", {{"start", &ch.rangeStart}, {"end", &ch.rangeEnd}});
    }
    return m.finish();
}

// A stored configuration record: hexadecimal digits (the bytes as they are,
// damaged ones too), or the members of a configuration document's "config".
Error readRecord(const Json& j, const std::string& where, uint16_t id, std::optional<std::vector<uint8_t>>& out) {
    if (j.is_string()) {
        // Digits are decoded and only their length is checked; none of the member rules below
        // apply. That is what lets a scenario store a damaged record.
        auto b = config::unhex(j.get<std::string>());
        if (!b) return errorf("{}: {}", where, b.error().message());
        if (b->size() > config::kMaxRecord) return errorf("{}: at most {} bytes", where, config::kMaxRecord);
        out = std::move(*b);
        return {};
    }
    Members m(j, where);
    config::Content c;
    recordDate(m, "change_date", c.changeDate);
    m.text("name", c.name);
    // The same field is filled from a different member in each kind of record, so "calibrator" in
    // a user record is refused as unknown.
    m.text(id == config::kUserId ? "user" : "calibrator", c.person);
    if (id == config::kCalibrationId) recordDate(m, "validity", c.validity);
    // A null counts as no channels. The direct returns in this block cannot hide an earlier error,
    // because take gives null once m has failed.
    if (const Json* chs = m.take("channel_config"); chs && !chs->is_null()) {
        if (!chs->is_object()) return errorf("{}: \"channel_config\" must be an object", where);
        for (auto it = chs->begin(); it != chs->end(); ++it) {
            const std::string& key = it.key();
            // The limit of three digits is tested before std::stoi runs, so the conversion can
            // neither throw nor overflow. The upper limit of 127 is then checked on the number
            // itself.
            const bool digits = !key.empty() && key.size() <= 3 && key.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || std::stoi(key) > 127) return errorf("{}: channel \"{}\" must be a number from 0 to 127", where, key);
            config::Channel ch;
            if (auto e = readRecordChannel(*it, fmt::format("{}.channel_config.{}", where, key), id, ch)) return e;
            c.channels[static_cast<uint8_t>(std::stoi(key))] = std::move(ch);
        }
    }
    m.text("description", c.description);
    if (id == config::kCalibrationId) {
        if (const Json* sig = m.take("signature")) {
            Members sm(*sig, where + ".signature");
            sm.integer("type", c.sigType);
            std::string b64;
            // A null "value" means no signature bytes. It is taken by hand so that finish knows
            // it, since text would refuse null as a wrong type.
            if (const Json* v = sig->is_object() && sig->contains("value") ? &(*sig)["value"] : nullptr; v && v->is_null())
                (void)sm.take("value");
            else
                sm.text("value", b64, 400);
            if (auto e = sm.finish()) return e;
            auto v = json::unbase64(b64);
            // 255 bytes are 340 Base64 characters, so the limit of 400 on the text leaves some
            // room and this test sets the real limit.
            if (!v || v->size() > 255) return errorf("{}.signature: \"value\" must be Base64 of at most 255 bytes", where);
            c.sigValue = std::move(*v);
        }
    }
    // All members must have been read and accepted before the record is encoded.
    if (auto e = m.finish()) return e;
    out = id == config::kUserId ? config::userRecord(c) : config::calibrationRecord(c);
    // The length is known only after encoding, so this limit cannot be checked while reading the
    // members.
    if (out->size() > config::kMaxRecord) return errorf("{}: at most {} bytes", where, config::kMaxRecord);
    return {};
}

// The id of a user or group name on the simulated machine: root 0, tty 5,
// plugdev 46 as on Debian, any other name one of its own from 1000 on (a user
// and its own group share it).
uint32_t machineId(const std::string& name) {
    if (name == "root") return 0;
    if (name == "tty") return 5;
    if (name == "plugdev") return 46;
    // Hashes the bytes of the name with 32-bit wraparound, so a name gets the same id wherever and
    // whenever it is asked for. That is how an owner, an ACL entry and the user match each other
    // without a shared table.
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    // Keeps the ids in 1000 to 59999, away from the fixed ones above.
    return 1000 + h % 59000;
}

// A list of texts, each at most 64 bytes.
void names(Members& m, const char* key, std::vector<std::string>& out) {
    const Json* v = m.take(key);
    if (!v) return;
    if (!v->is_array()) return m.fail(fmt::format("\"{}\" must be a list of names", key));
    // A given list replaces the caller's default instead of adding to it, and an empty list leaves
    // none.
    out.clear();
    for (const auto& e : *v) {
        if (!e.is_string() || e.get<std::string>().empty() || e.get<std::string>().size() > 64)
            return m.fail(fmt::format("\"{}\" must be a list of names", key));
        out.push_back(e.get<std::string>());
    }
}

// {"mode": "0660", "owner": "root", "group": "plugdev", "acl": ["user:anna:rw-", "mask::rw-"], "denied": false}
Error readNode(const Json& j, const std::string& where, ScenarioSensor& s) {
    Members m(j, where);
    // The starting values agree with machineId, where root is 0 and plugdev is 46. Both ids are
    // worked out again below from the names actually read.
    link::NodeAccess a{.mode = 0660, .uid = 0, .gid = 46, .owner = "root", .group = "plugdev", .acl = {}};
    std::string mode = "0660";
    m.text("mode", mode, 8);
    static const std::regex octal("0?[0-7]{3}");
    // std::stoul throws on text that is not a number, so it runs only after the pattern matched.
    // "660" and "0660" both give the same bits, while "1660" is refused.
    if (!std::regex_match(mode, octal)) m.fail("\"mode\" must be octal permission bits such as \"0660\"");
    else a.mode = static_cast<uint32_t>(std::stoul(mode, nullptr, 8));
    m.text("owner", a.owner, 64);
    m.text("group", a.group, 64);
    if (a.owner.empty()) m.fail("\"owner\" must not be empty");
    if (a.group.empty()) m.fail("\"group\" must not be empty");
    a.uid = machineId(a.owner);
    a.gid = machineId(a.group);
    std::vector<std::string> acl;
    names(m, "acl", acl);
    static const std::regex entry("(user|group|mask):([^:]*):([r-][w-][x-])");
    for (const auto& e : acl) {
        std::smatch x;
        // An entry is wrong when exactly one of "is a mask" and "has no name" holds. So
        // "mask::rw-" and "user:anna:rw-" pass, while "user::rw-" and "mask:anna:rw-" do not.
        if (!std::regex_match(e, x, entry) || (x[1] == "mask") != x[2].str().empty()) {
            m.fail(fmt::format("\"acl\" entry \"{}\" is not of the form user:NAME:rw-, group:NAME:rw- or mask::rw-", e));
            break;
        }
        link::AclEntry a2;
        a2.kind = x[1] == "user" ? link::AclEntry::Kind::User
                  : x[1] == "group" ? link::AclEntry::Kind::Group
                                    : link::AclEntry::Kind::Mask;
        a2.name = x[2].str();
        a2.id = a2.name.empty() ? 0 : machineId(a2.name);
        // Only reading and writing are kept. An entry ending in "r-x" gives read without write,
        // and its execute bit has no effect.
        a2.read = x[3].str()[0] == 'r';
        a2.write = x[3].str()[1] == 'w';
        a.acl.push_back(std::move(a2));
    }
    m.boolean("denied", s.denied);
    s.node = std::move(a);
    return m.finish();
}

// {"name": "anna", "groups": ["anna"], "account_groups": ["anna", "plugdev"]}
Error readUser(const Json& j, link::UserAccess& u) {
    Members m(j, "user");
    u = link::UserAccess{.uid = 0, .name = "technician", .gids = {}, .groups = {}, .accountGroups = {}};
    m.text("name", u.name, 64);
    if (u.name.empty()) m.fail("\"name\" must not be empty");
    // Each default builds on the value read just before, so the order matters: the name gives the
    // groups, and the groups give the account groups. With only "name": "anna", both lists hold
    // just anna.
    u.groups = {u.name};
    names(m, "groups", u.groups);
    u.accountGroups = u.groups;
    names(m, "account_groups", u.accountGroups);
    u.uid = machineId(u.name);
    // Numeric ids are made for `groups` only; the account groups are kept as names.
    for (const auto& g : u.groups) u.gids.push_back(machineId(g));
    return m.finish();
}

// [{"pid": 4242, "command": "orva-cmd values --all"}]: other programs with the node open.
Error readHolders(const Json& j, const std::string& where, std::vector<link::NodeHolder>& out) {
    if (!j.is_array()) return errorf("{}: must be a list", where);
    for (size_t i = 0; i < j.size(); ++i) {
        Members m(j[i], fmt::format("{}[{}]", where, i));
        link::NodeHolder h;
        m.integer("pid", h.pid, 1, 4194304);
        m.text("command", h.command);
        // The reader above accepts pids from 1 on, so a 0 here means none was given.
        if (h.pid == 0) m.fail("\"pid\" is needed");
        if (auto err = m.finish()) return err;
        out.push_back(std::move(h));
    }
    return {};
}

Error readSensor(const Json& j, size_t index, const std::map<uint32_t, MakerHub>& makers, ScenarioSensor& s) {
    std::string where = fmt::format("sensors[{}]", index);
    Members m(j, where);
    std::string preset;
    m.text("preset", preset);
    // The default follows the position in the list: sensors[0] gets 100001 and sensors[1] gets
    // 100002, so sensors without a serial differ from each other.
    uint32_t serial = static_cast<uint32_t>(100001 + index);
    m.integer("serial", serial);
    if (preset == "climate")
        s.config = climateSensor(serial);
    else if (preset == "vibration")
        s.config = vibrationSensor(serial);
    else if (!preset.empty())
        m.fail(fmt::format("unknown preset \"{}\" (climate or vibration)", preset));
    // The preset has replaced the whole configuration by now, so members read from here on
    // override it one by one. Reading any of them before the preset would lose them.
    auto& c = s.config;
    c.serial = serial;
    // With a preset the seed stays as the preset's configuration has it. An explicit "seed"
    // further down overrides either.
    if (preset.empty()) c.seed = serial;
    m.text("model", c.model);
    m.text("manufacturer", c.manufacturer);
    m.text("product", c.product);
    s.path = fmt::format("/dev/hidraw{}", index);
    s.port = fmt::format("1-{}", index + 1);
    m.text("path", s.path, 4096);
    // One of the two members is enough to choose this way of placing. A missing partner then stays
    // 0 and is caught below, unless a listed hub or port matches it.
    if (m.has("hub") || m.has("front_port")) {
        // On a front port of a maker's hub.
        if (m.has("port")) m.fail("give either \"port\" or \"hub\" and \"front_port\"");
        uint32_t hub = 0, front = 0;
        m.integer("hub", hub);
        m.integer("front_port", front);
        // Finds only hubs already read, which is why parseScenario reads "hubs" before "sensors".
        auto maker = makers.find(hub);
        if (maker == makers.end()) {
            m.fail(fmt::format("\"hub\" {} names no maker's hub of the scenario", hub));
        } else if (front < 1 || front > maker->second.model->front.size()) {
            m.fail(fmt::format("\"front_port\" must be from 1 to {}", maker->second.model->front.size()));
        } else {
            // Front ports count from 1 and the table from 0. On an oh1.16 at 1-2, front port 7 is
            // front[6], the pair (2, 4), so the sensor sits at 1-2.2.4.
            auto [head, port] = maker->second.model->front[front - 1];
            s.port = fmt::format("{}.{}.{}", maker->second.port, head, port);
        }
    } else {
        m.text("port", s.port);
    }
    m.boolean("plugged", s.plugged);
    if (const Json* node = m.take("node")) m.fail(readNode(*node, where + ".node", s));
    if (const Json* held = m.take("held_by")) m.fail(readHolders(*held, where + ".held_by", s.heldBy));
    if (const Json* fw = m.take("firmware")) m.fail(readFirmware(*fw, where + ".firmware", c.firmware));
    if (const Json* chs = m.take("channels")) {
        if (!chs->is_array()) {
            m.fail("\"channels\" must be a list");
        } else {
            // A given list replaces the preset's channels as a whole; channels cannot be changed
            // singly.
            c.channels.clear();
            for (size_t i = 0; i < chs->size(); ++i) {
                ChannelConfig ch;
                m.fail(readChannel((*chs)[i], fmt::format("{}.channels[{}]", where, i), ch));
                c.channels.push_back(std::move(ch));
            }
        }
    }
    m.integer("lead_time_ms", c.leadTimeMs);
    m.integer("conversion_time_ms", c.conversionTimeMs);
    m.integer("pause_time_ms", c.pauseTimeMs);
    // Three cases: null removes the sample rate, a number sets it, and an absent member keeps the
    // one from the configuration. The has test must come first, because indexing a const JSON
    // object with a missing key is undefined.
    if (m.has("sample_rate") && j["sample_rate"].is_null()) {
        (void)m.take("sample_rate");
        c.sampleRate.reset();
    } else if (m.has("sample_rate")) {
        double rate = 0;
        m.number("sample_rate", rate, 0.001, kTicksPerSecond);
        c.sampleRate = static_cast<float>(rate);
    }
    m.integer("buffer_samples", c.bufferSamples, 1, 1 << 22);
    m.millis("warmup_ms", c.warmup);
    m.integer("event_capacity", c.eventCapacity, 1, 100000);
    m.integer("events_per_page", c.eventsPerPage, 0, 100);
    m.integer("seed", c.seed);
    m.boolean("equal_stamps", c.equalStamps);
    m.boolean("in_bootloader", c.bootloader.startInBootloader);
    m.boolean("application_erased", c.bootloader.applicationErased);
    m.integer("bootloader_wait_every", c.bootloader.waitEvery, 0, 1 << 20);
    m.millis("bootloader_busy_ms", c.bootloader.busy);
    // Set only when the member is given, so that byte 0 remains a real position and differs from
    // "never".
    if (m.has("unplugged_at_image_byte")) {
        size_t at = 0;
        m.integer("unplugged_at_image_byte", at, 0, 1 << 30);
        c.bootloader.unplugAtImageByte = at;
    }
    if (const Json* r = m.take("user_config")) m.fail(readRecord(*r, where + ".user_config", config::kUserId, c.userRecord));
    if (const Json* r = m.take("calibration_config"))
        m.fail(readRecord(*r, where + ".calibration_config", config::kCalibrationId, c.calibrationRecord));
    m.text("user_lock_password", c.userLockPassword, 4096);
    m.text("calibration_lock_password", c.calibrationLockPassword, 4096);
    m.millis("config_store_ms", c.configStoreTime);
    // An optional again: without the member no latency is set on the bus for this sensor, while 0
    // is passed on as a value.
    if (m.has("latency_ms")) {
        Duration d{};
        m.millis("latency_ms", d);
        s.latency = d;
    }
    if (auto err = m.finish()) return err;
    if (s.path.empty()) return errorf("{}: \"path\" must not be empty", where);
    if (!validPortPath(s.port)) return errorf("{}: \"port\" must be a USB port path such as 1-2 or 1-2.3", where);
    // Checked last, on the finished combination of preset and overrides, because limits between
    // several values cannot be judged one member at a time.
    if (auto err = validate(c)) return errorf("{}: {}", where, err.message());
    return {};
}

Error readEvent(const Json& j, size_t index, const std::set<std::string>& paths, TimelineEvent& ev) {
    std::string where = fmt::format("timeline[{}]", index);
    Members m(j, where);
    std::string kind;
    // The kind decides which further members are read, and members of another kind are refused as
    // unknown: "mask" is an error in a "drop" event.
    m.text("event", kind);
    m.millis("at_ms", ev.at);
    m.text("path", ev.path, 4096);
    using K = TimelineEvent::Kind;
    if (kind == "plug") {
        ev.kind = K::Plug;
    } else if (kind == "unplug") {
        ev.kind = K::Unplug;
    } else if (kind == "latency") {
        ev.kind = K::Latency;
        m.millis("ms", ev.duration);
    } else if (kind == "late_response") {
        ev.kind = K::LateResponse;
        m.millis("ms", ev.duration);
    } else if (kind == "corrupt") {
        ev.kind = K::Corrupt;
        m.integer("byte", ev.byte, 0, 63);
        m.integer("mask", ev.mask, 1, 255);
    } else if (kind == "drop") {
        ev.kind = K::Drop;
        m.integer("count", ev.count, 1, 1000000);
    } else if (kind == "bus_error") {
        ev.kind = K::BusError;
        // The default has to be set before the read, since an absent "recover_ms" leaves the
        // duration as it is.
        ev.duration = std::chrono::milliseconds(500);
        m.integer("status", ev.status, kSensorErrorI2C, kSensorErrorSPI);
        m.integer("error1", ev.error1);
        m.integer("error2", ev.error2);
        m.integer("res", ev.res);
        m.millis("recover_ms", ev.duration);
    } else if (kind == "not_ready") {
        ev.kind = K::NotReady;
        m.millis("ms", ev.duration);
    } else if (kind == "answer") {
        ev.kind = K::Answer;
        auto& a = ev.answer;
        if (!m.has("command")) m.fail("\"command\" is missing");
        m.integer("command", a.cmd, 0, 31);
        // emplace creates the value for integer to write into. The has test before it keeps the
        // optional empty when the member is absent, which is how the check further down tells "not
        // given" from 0.
        if (m.has("status")) m.integer("status", a.status.emplace(), 0, 31);
        if (const Json* d = m.take("data")) {
            if (!d->is_array() || d->size() > kMaxPayload) {
                m.fail(fmt::format("\"data\" must be a list of at most {} bytes", kMaxPayload));
            } else {
                // Created before the loop, so an empty list still counts as data given.
                auto& bytes = a.data.emplace();
                for (const auto& b : *d) {
                    // Negative numbers and numbers with a fraction are not stored as unsigned, so
                    // this one test refuses them along with texts.
                    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) {
                        m.fail("\"data\" must hold bytes (0 to 255)");
                        break;
                    }
                    bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
                }
            }
        }
        if (m.has("keep")) m.integer("keep", a.keep.emplace(), 0, kMaxPayload);
        if (!a.status && !a.data && !a.keep) m.fail("\"answer\" needs \"status\", \"data\" or \"keep\"");
    } else if (kind == "thread_limit") {
        ev.kind = K::ThreadLimit;
        m.millis("ms", ev.duration);
    } else if (kind.empty()) {
        m.fail("\"event\" is missing");
    } else {
        m.fail(fmt::format("unknown event \"{}\"", kind));
    }
    if (auto err = m.finish()) return err;
    // This kind returns before the path check below, because it concerns no single sensor.
    if (ev.kind == K::ThreadLimit) {
        if (!ev.path.empty()) return errorf("{}: a thread limit is the machine's, not a sensor's: no \"path\"", where);
        return {};
    }
    // A missing path is refused here too: it stays empty, and readSensor lets no sensor have an
    // empty path.
    if (!paths.count(ev.path)) return errorf("{}: \"path\" names no sensor of the scenario", where);
    return {};
}

}  // namespace

// The returned pointer leads into a static table and stays valid for the rest of the program. Case
// does not matter, so "OH1.16" finds oh1.16; an unknown code gives null.
const MakerHubModel* makerHubModel(std::string_view code) {
    // How the front ports are wired, front port 1 first: (head hub port, port behind it).
    static const std::vector<MakerHubModel> models = {
        {"oh1.4", {{4, 2}, {4, 4}, {4, 1}, {4, 3}}},
        {"oh1.8", {{3, 2}, {3, 4}, {4, 2}, {4, 4}, {3, 1}, {3, 3}, {4, 1}, {4, 3}}},
        {"oh1.16",
         {{1, 2}, {3, 2}, {1, 4}, {3, 4}, {2, 2}, {4, 2}, {2, 4}, {4, 4},
          {1, 1}, {3, 1}, {1, 3}, {3, 3}, {2, 1}, {4, 1}, {2, 3}, {4, 3}}},
    };
    const std::string low = lowerText(std::string(code));
    for (const auto& m : models)
        if (m.code == low) return &m;
    return nullptr;
}

Result<Scenario> parseScenario(std::string_view text, const std::string& source) {
    auto fail = [&](const Error& e) { return errorf("scenario {}: {}", source, e.message()); };
    auto parsed = json::parse<Json>(text);
    if (!parsed) return fail(errorf("not valid JSON: {}", parsed.error()));
    const Json& doc = *parsed;
    Members top(doc, "document");
    Scenario sc;
    std::map<uint32_t, MakerHub> makers;
    std::map<std::string, uint8_t> hubPorts;  // port path -> number of ports
    if (const Json* hubs = top.take("hubs")) {
        if (!hubs->is_array()) return fail(Error::make("\"hubs\" must be a list"));
        for (size_t i = 0; i < hubs->size(); ++i) {
            // One entry can add several hubs, five for an oh1.16, so the old size marks where the
            // new ones begin. Every new port is then registered, which also catches a hub placed
            // where another maker's hub has an inner one.
            size_t first = sc.hubs.size();
            if (auto err = readHub((*hubs)[i], i, sc.hubs, makers)) return fail(err);
            for (size_t k = first; k < sc.hubs.size(); ++k)
                if (!hubPorts.emplace(sc.hubs[k].port, sc.hubs[k].ports).second)
                    return fail(errorf("hubs[{}]: port {} holds another hub", i, sc.hubs[k].port));
        }
        // A second pass, once all hubs are known, so that a hub may be listed before the one it is
        // plugged into.
        for (const auto& h : sc.hubs)
            if (auto err = checkPlace("hubs", h.port, hubPorts)) return fail(err);
    }
    const Json* sensors = top.take("sensors");
    if (top.finish().ok() && !sensors) return fail(Error::make("\"sensors\" is missing"));
    if (sensors && !sensors->is_array()) return fail(Error::make("\"sensors\" must be a list"));
    std::set<std::string> paths;
    std::set<uint32_t> serials;
    if (sensors) {
        for (size_t i = 0; i < sensors->size(); ++i) {
            ScenarioSensor s;
            if (auto err = readSensor((*sensors)[i], i, makers, s)) return fail(err);
            if (hubPorts.count(s.port)) return fail(errorf("sensors[{}]: port {} holds a hub", i, s.port));
            if (auto err = checkPlace(fmt::format("sensors[{}]", i), s.port, hubPorts)) return fail(err);
            // Timeline events and the bus address a sensor by its path, so it must be unique.
            if (!paths.insert(s.path).second) return fail(errorf("sensors[{}]: path {} is used twice", i, s.path));
            if (!serials.insert(s.config.serial).second)
                return fail(errorf("sensors[{}]: serial {} is used twice", i, s.config.serial));
            sc.sensors.push_back(std::move(s));
        }
    }
    // Read after the sensors, because each event's path is checked against the set collected
    // there.
    if (const Json* tl = top.take("timeline")) {
        if (!tl->is_array()) return fail(Error::make("\"timeline\" must be a list"));
        for (size_t i = 0; i < tl->size(); ++i) {
            TimelineEvent ev;
            if (auto err = readEvent((*tl)[i], i, paths, ev)) return fail(err);
            sc.timeline.push_back(std::move(ev));
        }
    }
    if (const Json* u = top.take("user")) {
        link::UserAccess user;
        if (auto err = readUser(*u, user)) return fail(err);
        sc.user = std::move(user);
    }
    if (const Json* fp = top.take("failed_ports")) {
        if (!fp->is_array()) return fail(Error::make("\"failed_ports\" must be a list"));
        for (size_t i = 0; i < fp->size(); ++i) {
            Members m((*fp)[i], fmt::format("failed_ports[{}]", i));
            std::string port, status = "enumeration";
            m.text("port", port);
            m.text("status", status);
            static const std::map<std::string, uint32_t> statuses = {
                {"enumeration", 2}, {"failure", 3}, {"over_current", 4}, {"power", 5}};
            auto st = statuses.find(status);
            if (!validPortPath(port)) m.fail("\"port\" must be a USB port path such as 1-4");
            else if (hubPorts.count(port)) m.fail(fmt::format("port {} holds a hub", port));
            else if (st == statuses.end())
                m.fail("\"status\" must be enumeration, failure, over_current or power");
            if (auto err = m.finish()) return fail(err);
            if (auto err = checkPlace(fmt::format("failed_ports[{}]", i), port, hubPorts)) return fail(err);
            // `st` is valid here: an unknown status has made m.finish() return an error above.
            sc.failedPorts.emplace_back(port, st->second);
        }
    }
    if (const Json* mk = top.take("maker")) {
        auto maker = parseMakerConfig(*mk, "maker");
        if (!maker) return fail(maker.error());
        sc.maker = std::move(*maker);
    }
    // Has to follow the last take. Called earlier, it would report the members still to come as
    // unknown.
    if (auto err = top.finish()) return fail(err);
    // Events with the same time keep their order from the document, so an unplug followed by a
    // plug at the same moment happens in that order.
    std::stable_sort(sc.timeline.begin(), sc.timeline.end(),
                     [](const TimelineEvent& a, const TimelineEvent& b) { return a.at < b.at; });
    return sc;
}

Result<Scenario> loadScenarioFile(const std::string& file) {
    // Scenarios of many sensors with long timelines stay far below this.
    auto text = files::readFile(file, files::ReadLimit{size_t{16} << 20, "a scenario"});
    if (!text) return wrap(text.error(), "scenario");
    return parseScenario(*text, file);
}

Scenario defaultScenario() {
    auto sc = parseScenario(kDefaultScenario, "built-in");
    return std::move(sc).value();
}

Result<Scenario> scenarioFromEnvironment() {
    const char* f = std::getenv(kScenarioEnv);
    // A variable that is set but empty counts as not set.
    if (!f || !*f) return defaultScenario();
    return loadScenarioFile(f);
}

namespace {

void apply(VirtualBus& bus, const TimelineEvent& ev) {
    using K = TimelineEvent::Kind;
    // Looks the sensor up when the event happens, not when the scenario starts. If the bus returns
    // nothing for the path, or another kind of device, the result is null and the event does
    // nothing.
    auto sensor = [&] { return std::dynamic_pointer_cast<SimSensor>(bus.device(ev.path)); };
    switch (ev.kind) {
    case K::Plug: (void)bus.plug(ev.path); break;
    case K::Unplug: (void)bus.unplug(ev.path); break;
    case K::Latency: (void)bus.setLatency(ev.path, ev.duration); break;
    case K::LateResponse: (void)bus.delayNextResponse(ev.path, ev.duration); break;
    case K::Corrupt: (void)bus.corruptNextResponse(ev.path, ev.byte, ev.mask); break;
    case K::Drop: (void)bus.dropNextResponses(ev.path, ev.count); break;
    case K::BusError:
        if (auto s = sensor()) s->injectBusError(ev.status, ev.error1, ev.error2, ev.res, ev.duration);
        break;
    case K::NotReady:
        if (auto s = sensor()) s->deferNext(ev.duration);
        break;
    case K::Answer:
        if (auto s = sensor()) (void)s->injectAnswer(ev.answer);
        break;
    case K::ThreadLimit:
        refuseThreadStarts(true);
        // The refusal starts at once, and the bus lifts it again after the event's duration.
        bus.after(ev.duration, [] { refuseThreadStarts(false); });
        break;
    }
}

}  // namespace

// Builds from the outside in: hubs, sensors with their settings, the user, failed ports, and then
// the timeline, whose events need the sensors in place. The first error ends the start, and what
// was added before it stays on the bus.
Error startScenario(VirtualBus& bus, const Scenario& sc, const std::string& stateDir, std::shared_ptr<SimClock> clock) {
    for (const auto& h : sc.hubs)
        if (auto err = bus.addHub(h)) return err;
    for (const auto& s : sc.sensors) {
        // Works on a copy, since the scenario is const and the state directory and clock belong to
        // this one start.
        auto cfg = s.config;
        cfg.stateDir = stateDir;
        cfg.clock = clock;
        // Plugged at the start: it was there before and kept its power.
        cfg.poweredAllAlong = s.plugged;
        auto sensor = SimSensor::create(std::move(cfg));
        if (!sensor) return sensor.error();
        // A sensor not plugged at the start is known to the bus for later plug events.
        if (auto err = s.plugged ? bus.plug(*sensor, s.path, s.port) : bus.place(*sensor, s.path, s.port)) return err;
        // The settings by path come after plug or place, which is what makes the path known to the
        // bus.
        if (s.latency) (void)bus.setLatency(s.path, *s.latency);
        if (s.node) (void)bus.setNodeAccess(s.path, *s.node, s.denied);
        if (!s.heldBy.empty()) (void)bus.setNodeHolders(s.path, s.heldBy);
    }
    if (sc.user) bus.setUser(*sc.user);
    for (const auto& [port, status] : sc.failedPorts)
        if (auto err = bus.failPort(port, status)) return err;
    for (const auto& ev : sc.timeline) {
        // Events at time zero are applied before this function returns, so the program meets their
        // effect from the beginning. Later ones are handed to the bus with their own copy of the
        // event, as `sc` may be gone by then; the bus itself is held by reference.
        if (ev.at <= Duration::zero())
            apply(bus, ev);
        else
            bus.after(ev.at, [&bus, ev] { apply(bus, ev); });
    }
    return {};
}

void endScenario(VirtualBus& bus) {
    // Goes through the ports the bus reports and detaches the simulated sensors among them; a
    // device of another kind gives a null cast and is passed over.
    for (const auto& port : bus.ports())
        if (auto s = std::dynamic_pointer_cast<SimSensor>(bus.device(port.path))) s->detach();
}

}  // namespace orva::sim
