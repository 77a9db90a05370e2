// The firmware catalogue: decoding with its required fields and defaults, version order, downloads.
#include "catalogue/orva_sensors.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orva::catalogue {

namespace {

using Json = nlohmann::ordered_json;

// A value as it stands in the document, shortened for messages.
std::string shown(const Json& v) { return json::excerpt(v); }

// The members of one catalogue object, read by the rules every record shares:
// a missing member and a null one are alike; a wrong type is an error naming
// the member and its record.
class Obj {
public:
    // Only the reference and the pointer are kept, so the document and the record name must
    // outlive this object; the decoders here pass string literals as names.
    Obj(const Json& j, const char* record) : j_(j), record_(record) {}

    // The way in for every decoder. Without the object check, a list or a number would look like
    // an object with all its members missing, and a record without required fields would be
    // accepted with its defaults.
    static Result<Obj> of(const Json& j, const char* record) {
        if (!j.is_object()) return errorf("{}: cannot use {} as object", record, shown(j));
        return Obj(j, record);
    }

    // The pointer leads into the document and holds no copy. Null stands for both a missing member
    // and an explicit null.
    const Json* get(const char* key) const {
        auto it = j_.find(key);
        if (it == j_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // Unlike get, this is true for a member that is null; decodeState needs that difference.
    bool present(const char* key) const { return j_.contains(key); }

    // Checks presence only. A wrong type passes here and is caught by the typed read that follows.
    Error required(const char* key) const {
        if (!get(key)) return errorf("field {} in {}: required", key, record_);
        return {};
    }

    Error mismatch(const char* key, const Json& v, const char* want) const {
        return errorf("field {} in {}: cannot use {} as {}", key, record_, shown(v), want);
    }

    // A missing member leaves `out` untouched, so the default set in the struct stands. Negative
    // numbers and fractions are refused, not converted.
    template <typename T>
    Error unsignedMember(const char* key, T& out) const {
        const Json* v = get(key);
        if (!v) return {};
        // The type is tested before the value is taken, and the range in 64 bits before narrowing:
        // for a 16-bit member 65536 is an error here, where the cast alone would make it 0.
        if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<T>::max())
            return mismatch(key, *v, sizeof(T) == 2 ? "unsigned 16-bit number" : "unsigned number");
        out = static_cast<T>(v->get<uint64_t>());
        return {};
    }

    Error text(const char* key, std::string& out) const {
        const Json* v = get(key);
        if (!v) return {};
        if (!v->is_string()) return mismatch(key, *v, "text");
        out = v->get<std::string>();
        return {};
    }

    // Keeps absent and empty apart: a missing member leaves the optional unset, while "" sets it
    // to an empty text.
    Error text(const char* key, std::optional<std::string>& out) const {
        const Json* v = get(key);
        if (!v) return {};
        if (!v->is_string()) return mismatch(key, *v, "text");
        out = v->get<std::string>();
        return {};
    }

    const char* record() const { return record_; }

private:
    const Json& j_;
    const char* record_;
};

// The reads in the list have all run, left to right, before this is entered. A fault therefore
// doesn't stop the later reads; it only decides which error is reported.
Error first(std::initializer_list<Error> errs) {
    for (const auto& e : errs)
        if (e) return e;
    return {};
}

// An absent state means untested, but a null one is read as an empty text and ends in the invalid
// value error. The index in kStates is cast to the enum, so both must keep the same order:
// "approved" is at index 1, as Approved is.
Result<FirmwareVariantState> decodeState(const Obj& o) {
    static constexpr std::string_view kStates[] = {"untested", "approved", "internal"};
    if (!o.present("state")) return FirmwareVariantState::Untested;
    const Json* v = o.get("state");
    if (v && !v->is_string()) return o.mismatch("state", *v, "text");
    std::string s = v ? v->get<std::string>() : std::string();
    for (size_t i = 0; i < std::size(kStates); ++i)
        if (s == kStates[i]) return static_cast<FirmwareVariantState>(i);
    return errorf("invalid value (expected one of {{\"untested\", \"approved\", \"internal\"}}): {}", shown(Json(s)));
}

Result<FirmwareVariant> decodeVariant(const Json& j) {
    auto o = Obj::of(j, "FirmwareVariantsElem");
    if (!o) return o.error();
    if (Error e = o->required("version")) return e;
    FirmwareVariant v;
    if (const Json* list = o->get("compatible_print_numbers")) {
        if (!list->is_array()) return o->mismatch("compatible_print_numbers", *list, "list of unsigned 16-bit numbers");
        // Drops the default of 42 before the listed numbers go in. An empty list thus leaves no
        // numbers, while a missing list keeps 42.
        v.compatible_print_numbers.clear();
        for (const Json& n : *list) {
            // A null element isn't skipped as a null member would be; it fails this test and
            // rejects the variant.
            if (!n.is_number_unsigned() || n.get<uint64_t>() > 0xFFFF)
                return o->mismatch("compatible_print_numbers", n, "unsigned 16-bit number");
            v.compatible_print_numbers.push_back(static_cast<uint16_t>(n.get<uint64_t>()));
        }
    }
    if (Error e = first({o->text("filename", v.filename), o->text("git", v.git), o->text("url", v.url),
                         o->text("version", v.version)}))
        return e;
    auto st = decodeState(*o);
    if (!st) return st.error();
    v.state = *st;
    return v;
}

Result<Firmware> decodeFirmware(const Json& j) {
    auto o = Obj::of(j, "Firmware");
    if (!o) return o.error();
    if (Error e = o->required("number")) return e;
    Firmware f;
    if (Error e = o->unsignedMember("number", f.number)) return e;
    if (const Json* list = o->get("variants")) {
        if (!list->is_array()) return o->mismatch("variants", *list, "list");
        // Set before the loop, so that an empty list gives an empty vector rather than an unset
        // one.
        f.variants.emplace();
        for (const Json& item : *list) {
            auto v = decodeVariant(item);
            if (!v) return v.error();
            f.variants->push_back(std::move(*v));
        }
    }
    return f;
}

// No member is required: a missing name or unit stays an empty text.
Result<Channel> decodeChannel(const Json& j) {
    auto o = Obj::of(j, "Channel");
    if (!o) return o.error();
    Channel c;
    if (Error e = first({o->text("name", c.name), o->text("resolution", c.resolution), o->text("sensor", c.sensor),
                         o->text("unit", c.unit)}))
        return e;
    return c;
}

Result<Model> decodeModel(const Json& j) {
    auto o = Obj::of(j, "Model");
    if (!o) return o.error();
    Model m;
    if (const Json* chans = o->get("channels")) {
        if (!chans->is_object()) return o->mismatch("channels", *chans, "object");
        m.channels.emplace();
        for (const auto& [key, cj] : chans->items()) {
            auto c = decodeChannel(cj);
            if (!c) return c.error();
            (*m.channels)[key] = std::move(*c);
        }
    }
    if (Error e = first({o->text("description", m.description), o->text("name", m.name)})) return e;
    if (const Json* fw = o->get("firmware")) {
        auto f = decodeFirmware(*fw);
        if (!f) return f.error();
        m.firmware = std::move(*f);
    }
    return m;
}

}  // namespace

// The default branch covers Untested and any value outside the enum.
std::string_view toString(FirmwareVariantState s) {
    switch (s) {
        case FirmwareVariantState::Approved: return "approved";
        case FirmwareVariantState::Internal: return "internal";
        default: return "untested";
    }
}

Result<OrvaSensors> parseOrvaSensors(std::string_view text) {
    // A syntax fault, a number beyond a double, or nesting no catalogue has.
    auto j = json::parse(text);
    if (!j) return j.error();
    auto o = Obj::of(*j, "OrvaSensorsSchemaJson");
    if (!o) return o.error();
    if (Error e = o->required("models")) return e;
    OrvaSensors cat;
    // The check for "models" has passed, so get can't return null here.
    const Json& models = *o->get("models");
    if (!models.is_object()) return o->mismatch("models", models, "object");
    for (const auto& [key, mj] : models.items()) {
        auto m = decodeModel(mj);
        if (!m) return m.error();
        cat.models[key] = std::move(*m);
    }
    if (Error e = o->text("modified", cat.modified)) return e;
    // The time is parsed only as a check; the text itself is kept as it was written. A missing
    // date passes.
    if (cat.modified && !text::parseRfc3339(*cat.modified))
        return errorf("field modified in OrvaSensorsSchemaJson: not an RFC 3339 time: {}", shown(Json(*cat.modified)));
    if (Error e = o->unsignedMember("version", cat.version)) return e;
    return cat;
}

// Any status but 200 is an error, other successes included. The parser reads the body in place
// through a view, and `r` holds those bytes until it returns.
Result<OrvaSensors> Download(const Context& ctx, HttpClient& http, const std::string& url) {
    auto r = http.Get(ctx, url, kMaxCatalogueBytes);
    if (!r) return r.error();
    if (r->status != 200) return errorf("status error: {}", r->status);
    return parseOrvaSensors(std::string_view(reinterpret_cast<const char*>(r->body.data()), r->body.size()));
}

// Reduces the address to its bare lower-case host, then compares. A host part of
// "Cat.Example.com:443" becomes "cat.example.com" and matches; an address without a scheme is
// taken to begin with the host.
bool isPlaceholderAddress(std::string_view url) {
    size_t scheme = url.find("://");
    std::string_view host = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // Path, query and fragment go first, so that an '@' or ':' in them isn't taken for part of the
    // host. User information goes before the port, since it may hold a colon of its own.
    host = host.substr(0, host.find_first_of("/?#"));
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    host = host.substr(0, host.find(':'));
    if (host.ends_with('.')) host.remove_suffix(1);
    std::string h(host);
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A longer host must have a dot right before the reserved name: "myexample.com" does not
    // match. The size test comes first and keeps the index from running below zero.
    for (std::string_view reserved : {"example", "example.com", "example.net", "example.org"})
        if (h == reserved || (h.size() > reserved.size() && h.ends_with(reserved) &&
                              h[h.size() - reserved.size() - 1] == '.'))
            return true;
    return false;
}

Result<std::vector<uint8_t>> FirmwareVariant::Download(const Context& ctx, HttpClient& http) const {
    if (!url) return Error::make("firmware download url missing");
    auto r = http.Get(ctx, *url, kMaxPackageBytes);
    if (!r) return r.error();
    if (r->status != 200) return errorf("status error: {}", r->status);
    return std::move(r->body);
}

bool FirmwareVariant::IsVersionNewerNb(uint16_t major, uint16_t minor) const {
    return IsVersionNewer(fmt::format("{}.{}", major, minor));
}

// std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
bool FirmwareVariant::IsVersionNewer(std::string_view v) const { return std::string_view(version) > v; }

// The sort is stable, so of several variants with the same version the last in the list is
// returned. The pointer leads into the vector, and a sort may put another variant behind pointers
// taken earlier.
FirmwareVariant* Firmware::GetLatestVariant() {
    if (!variants || variants->empty()) return nullptr;
    std::stable_sort(variants->begin(), variants->end(),
                     [](const FirmwareVariant& a, const FirmwareVariant& b) { return a.version < b.version; });
    return &variants->back();
}

// Walks the map in key order, so among models sharing a number the one with the smallest key is
// found. The pointer stays valid until that model is removed.
Model* Models::FindByFirmwareNumber(uint16_t number) {
    for (auto& [key, m] : *this)
        if (m.firmware && m.firmware->number == number) return &m;
    return nullptr;
}

}  // namespace orva::catalogue
