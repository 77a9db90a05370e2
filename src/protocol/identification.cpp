// Identification and reset requests, their record decoders and the records' JSON forms.
#include "protocol/identification.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "protocol/codec.h"
#include "protocol/json_fields.h"
#include "protocol/orvabus.h"

#ifndef ORVA_BOOTLOADER_CONFIRM
#error "ORVA_BOOTLOADER_CONFIRM (the bootloader confirmation word) must be set by the build"
#endif

namespace orva::protocol {

namespace {

// Asks a sensor who it is and what it can do, and converts the answers to and from JSON. The
// Orvabus methods send a request, decode the answer bytes in wire order through Reader and
// FieldReader, and return a record or the first error they check. The to_json overloads nest
// through one another to write those records, while UnmarshalJSON and capabilitiesClass2FromJson
// rebuild the capabilities from a document. The order of the field reads is the wire format, so
// they cannot be rearranged.
constexpr std::string_view kConfirmWord = ORVA_BOOTLOADER_CONFIRM;
// WithDiscoverSubCmdBootloader sends exactly the letters 0 to 3: a shorter word would be read past
// its end, a longer one cut.
static_assert(kConfirmWord.size() == 4, "the bootloader confirmation word has four letters");

// Serves both the bootloader and the application block, whose structs share these field names. The
// order here is number, minor, major, unlike the head of the description, where the number comes
// after both.
template <typename Block>
Error readSwBlock(Reader& r, Block& b) {
    FieldReader f{r, {}};
    f.u(b.SwNumber);
    f.u(b.SwMinor);
    f.u(b.SwMajor);
    f.s(b.Desc);
    return f.err;
}

}  // namespace

// Its signature matches SubCmdProvider, so the function itself can be passed to Discover. The
// casts are needed because a char that is not a constant expression may not narrow to uint8_t
// inside braces.
std::vector<uint8_t> WithDiscoverSubCmdBootloader() {
    return {0x01, static_cast<uint8_t>(kConfirmWord[0]), static_cast<uint8_t>(kConfirmWord[1]),
            static_cast<uint8_t>(kConfirmWord[2]), static_cast<uint8_t>(kConfirmWord[3])};
}

std::string_view bootloaderConfirmWord() { return kConfirmWord; }

// ---- DisplayAccuracy

uint8_t DisplayAccuracy::Pack() const { return static_cast<uint8_t>(((Mode & 3) << 3) | (Digits & 7)); }

// Splits the byte and derives the format text. 0x0B is 01 011 in binary: digits 3, mode 1, giving
// "%0.3f"; 0x12 gives "%0.2e". Bits 7-5 are ignored, so 0xEB decodes like 0x0B, and Pack writes
// them back as zero.
Result<size_t> DisplayAccuracy::Unpack(std::span<const uint8_t> b) {
    if (b.empty()) return Error::make("DisplayAccuracy: Unpack: to bew bytes");
    Digits = b[0] & 0x07;
    Mode = (b[0] >> 3) & 0x03;
    switch (Mode) {
        // fmt replaces only the braces; the percent sign and letter stay as printf text.
        case 1: Fmt = fmt::format("%0.{}f", Digits); break;
        case 2: Fmt = fmt::format("%0.{}e", Digits); break;
        // Zero digits in modes 0 and 3 means no stated precision, hence "%g"; modes 1 and 2 keep
        // the zero, as in "%0.0f".
        default: Fmt = Digits != 0 ? fmt::format("%0.{}g", Digits) : std::string("%g"); break;
    }
    return size_t{1};
}

// ---- Requests

Result<protocol::Discover> Orvabus::Discover(const std::vector<SubCmdProvider>& subCmds) {
    std::vector<uint8_t> payload;
    // Without a provider the payload stays empty. The second test skips an empty std::function,
    // which would throw when called.
    if (!subCmds.empty() && subCmds.front()) payload = subCmds.front()();
    OrvaTxPkg req = request(kCmdDiscover, std::move(payload));
    RxResult r = transferChecked(req);
    if (r.Err) return r.Err;
    Reader rd(r.Pkg->Data);
    // Qualified because inside an Orvabus method the plain name Discover finds the method, not the
    // record.
    protocol::Discover d;
    FieldReader f{rd, {}};
    f.u(d.Version);
    f.u(d.Serial);
    f.u(d.Class);
    if (f.err) return f.err;
    return d;
}

// Decodes a fixed head followed by a dictionary of optional blocks, both from the same Reader, so
// the dictionary starts where the head ended.
Result<protocol::Description> Orvabus::Description() {
    static constexpr uint8_t kPrefix[] = {0x00};
    auto bytes = transferMultiple(kCmdDescription, kPrefix, 0, {});
    if (!bytes) return bytes.error();
    Reader rd(*bytes);
    protocol::Description d;
    FieldReader f{rd, {}};
    // The answer's first byte is read only to move past it; the record does not keep it.
    uint8_t lead = 0;
    f.u(lead);
    f.u(d.SwMinor);
    f.u(d.SwMajor);
    f.u(d.PrintNumber);
    f.u(d.SwNumber);
    f.u(d.HwConfig);
    f.u(d.ProdData);
    f.s(d.SwDesc);
    if (f.err) return f.err;

    DescriptionDict& dict = d.Dict;
    // Handlers by block key. Each one decodes into a local and stores it only when complete, so a
    // failed block never appears half filled. They hold a reference into `d` and must run before
    // it is returned. The lambdas name Error in their last return because their return type is
    // deduced, which a bare {} would not allow.
    DictHandlers handlers{
        {1, [&](Reader& r) {
             DescriptionBootloader b;
             if (Error e = readSwBlock(r, b)) return e;
             dict.bootloader = std::move(b);
             return Error{};
         }},
        {2, [&](Reader& r) {
             std::array<uint8_t, 12> id{};
             auto got = r.Read(id);
             if (got.err) return got.err;
             // The id arrives least significant byte first; the record keeps it the other way
             // round.
             std::reverse(id.begin(), id.end());
             dict.uid96 = id;
             return Error{};
         }},
        {3, [&](Reader& r) {
             DescriptionApplication b;
             if (Error e = readSwBlock(r, b)) return e;
             dict.application = std::move(b);
             return Error{};
         }},
        {4, [&](Reader& r) {
             DescriptionOtp1 o;
             FieldReader g{r, {}};
             g.u(o.Serial);
             g.u(o.BootloaderSwNumber);
             g.u(o.ApplicationSwNumber);
             g.u(o.PrintNumber);
             g.u(o.HwConfig);
             if (g.err) return g.err;
             dict.otp1 = o;
             return Error{};
         }},
    };
    if (Error e = rd.CompactDictParser(handlers)) return e;
    return d;
}

// Makes two transfers: a short one for the hash, then the capabilities record itself. The class is
// compared only after both, so a transfer error is reported ahead of an unknown class.
Result<protocol::CapabilitiesClass> Orvabus::CapabilitiesClass(uint8_t cls) {
    OrvaTxPkg req = request(kCmdCapabilities, {0x01});
    RxResult r = transferChecked(req);
    if (r.Err) return r.Err;
    std::vector<uint8_t> hash;
    // An answer shorter than 4 bytes leaves the hash empty, which the JSON form writes as null.
    if (r.Pkg->Data.size() >= 4) hash.assign(r.Pkg->Data.begin(), r.Pkg->Data.begin() + 4);

    static constexpr uint8_t kPrefix[] = {0x02, 0x01};
    auto bytes = transferMultiple(kCmdCapabilities, kPrefix, 0, {});
    if (!bytes) return bytes.error();
    if (cls != 2) return Error::make("unknown capability class");

    Reader rd(*bytes);
    CapabilitiesClass2 c;
    FieldReader f{rd, {}};
    f.u(c.Version);
    f.u(c.Extension);
    f.u(c.NumberOfChannels);
    f.u(c.LeadTime);
    f.u(c.ConversionTime);
    f.u(c.PauseTime);
    f.f(c.IdleCurrent);
    f.f(c.CycleCurrentWarm);
    f.f(c.CycleCurrentCold);
    f.s(c.Name);
    if (f.err) return f.err;
    // Creates channels 0 to n-1 before any text is read, because the loops below walk the map to
    // know how many strings to take. With no channels they read nothing.
    for (unsigned i = 0; i < c.NumberOfChannels; ++i) c.Channels[static_cast<uint8_t>(i)] = {};
    // The wire groups the fields by kind, not by channel. For two channels the order is symbol 0,
    // symbol 1, name 0, name 1, unit 0, unit 1, then the two accuracy bytes. The map's ascending
    // keys match that order.
    for (auto& [nb, ch] : c.Channels) f.s(ch.Symbol);
    for (auto& [nb, ch] : c.Channels) f.s(ch.Name);
    for (auto& [nb, ch] : c.Channels) f.s(ch.Unit);
    // Must be checked before the next loop, which reads from rd directly and does not look at
    // f.err.
    if (f.err) return f.err;
    for (auto& [nb, ch] : c.Channels) {
        auto b = rd.ReadUint8();
        if (!b) return b.error();
        const uint8_t one[] = {*b};
        if (auto u = ch.DisplayAccuracy.Unpack(one); !u) return u.error();
    }
    protocol::CapabilitiesClass out;
    out.Hash = std::move(hash);
    out.Class = 2;
    out.Value = std::move(c);
    return out;
}

// Has three outcomes: an Error when the transfer or decoding fails, an empty optional when `ext`
// is not 1, and otherwise the decoded extension.
Result<std::optional<protocol::CapabilitiesClassExtension>> Orvabus::CapabilitiesClassExtension(uint8_t ext) {
    static constexpr uint8_t kPrefix[] = {0x03, 0x01};
    auto bytes = transferMultiple(kCmdCapabilities, kPrefix, 0, {});
    if (!bytes) return bytes.error();
    if (ext != 1) return std::optional<protocol::CapabilitiesClassExtension>{};
    Reader rd(*bytes);
    CapabilitiesClassExtension1 e1;
    FieldReader f{rd, {}};
    f.u(e1.Version);
    f.f(e1.SampleRate);
    if (f.err) return f.err;
    protocol::CapabilitiesClassExtension out;
    out.Class = 1;
    out.Value = e1;
    return std::optional<protocol::CapabilitiesClassExtension>(std::move(out));
}

// The payload is the serial followed by the code. Nothing is decoded from an answer; only the
// transfer's error is passed on.
Error Orvabus::Reset(uint32_t serial, uint8_t code) {
    Writer w;
    w.WriteUint32(serial);
    w.WriteUint8(code);
    OrvaTxPkg req = request(kCmdReset, w.Bytes());
    return transfer(req).Err;
}

// ---- JSON forms

void to_json(Json& j, const Discover& v) {
    // Replaces whatever j held before, so no old members survive in the result.
    j = Json::object();
    j["version"] = v.Version;
    j["serial"] = v.Serial;
    j["class"] = v.Class;
}

namespace {
template <typename Block>
void swBlockJson(Json& j, const Block& v) {
    j = Json::object();
    j["sw_number"] = v.SwNumber;
    j["sw_minor"] = v.SwMinor;
    j["sw_major"] = v.SwMajor;
    j["desc"] = v.Desc;
}
}  // namespace

void to_json(Json& j, const DescriptionBootloader& v) { swBlockJson(j, v); }
void to_json(Json& j, const DescriptionApplication& v) { swBlockJson(j, v); }

void to_json(Json& j, const DescriptionOtp1& v) {
    j = Json::object();
    j["serial"] = v.Serial;
    j["bootloader_sw_number"] = v.BootloaderSwNumber;
    j["application_sw_number"] = v.ApplicationSwNumber;
    j["print_number"] = v.PrintNumber;
    j["hw_config"] = v.HwConfig;
}

void to_json(Json& j, const DescriptionDict& v) {
    // The blocks go in alphabetically, which is the key order the header states. An absent block
    // gets no key at all, not a null.
    j = Json::object();
    if (v.application) j["application"] = *v.application;
    if (v.bootloader) j["bootloader"] = *v.bootloader;
    if (v.otp1) j["otp1"] = *v.otp1;
    if (v.uid96) j["uid96"] = json::base64(*v.uid96);
}

void to_json(Json& j, const Description& v) {
    j = Json::object();
    j["sw_minor"] = v.SwMinor;
    j["sw_major"] = v.SwMajor;
    j["print_number"] = v.PrintNumber;
    j["sw_number"] = v.SwNumber;
    j["hw_config"] = v.HwConfig;
    j["prod_data"] = v.ProdData;
    j["sw_desc"] = v.SwDesc;
    // A description without blocks has no "dict" member, instead of an empty object.
    if (!v.Dict.empty()) j["dict"] = v.Dict;
}

void to_json(Json& j, const DisplayAccuracy& v) {
    j = Json::object();
    j["digits"] = v.Digits;
    j["mode"] = v.Mode;
    // Empty for a record that was never unpacked, since Unpack sets a format in every mode.
    if (!v.Fmt.empty()) j["fmt"] = v.Fmt;
}

void to_json(Json& j, const CapabilitiesClass2Channel& v) {
    j = Json::object();
    j["symbol"] = v.Symbol;
    j["name"] = v.Name;
    j["unit"] = v.Unit;
    j["display_accuracy"] = v.DisplayAccuracy;
}

void to_json(Json& j, const CapabilitiesClass2& v) {
    j = Json::object();
    j["version"] = v.Version;
    j["extension"] = v.Extension;
    j["number_of_channels"] = v.NumberOfChannels;
    j["lead_time"] = v.LeadTime;
    j["conversion_time"] = v.ConversionTime;
    j["pause_time"] = v.PauseTime;
    j["idle_current"] = json::float32(v.IdleCurrent);
    j["cycle_current_warm"] = json::float32(v.CycleCurrentWarm);
    j["cycle_current_cold"] = json::float32(v.CycleCurrentCold);
    j["name"] = v.Name;
    // Table keys are written sorted as text: "10" comes before "2".
    std::vector<std::pair<std::string, const CapabilitiesClass2Channel*>> chans;
    // The map runs in numeric order, so twelve channels need sorting into "0", "1", "10", "11",
    // "2" and so on. The pointers into v.Channels avoid copying the channels and stay valid
    // because v is not changed.
    for (const auto& [nb, ch] : v.Channels) chans.emplace_back(std::to_string(nb), &ch);
    std::sort(chans.begin(), chans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json cj = Json::object();
    for (const auto& [key, ch] : chans) cj[key] = *ch;
    j["channels"] = std::move(cj);
}

void to_json(Json& j, const CapabilitiesClassExtension1& v) {
    j = Json::object();
    j["version"] = v.Version;
    j["sample_rate"] = json::float32(v.SampleRate);
}

void to_json(Json& j, const CapabilitiesClassExtension& v) {
    j = Json::object();
    j["class"] = v.Class;
    // A value decoded from the device is written member by member, and one read from JSON is
    // written back as it was. An extension that was never filled in gives null.
    if (const auto* e1 = std::get_if<CapabilitiesClassExtension1>(&v.Value))
        j["value"] = *e1;
    else if (const auto* g = std::get_if<Json>(&v.Value))
        j["value"] = *g;
    else
        j["value"] = nullptr;
}

void to_json(Json& j, const CapabilitiesClass& v) {
    j = Json::object();
    // An empty hash and a missing value are written as null so their keys are always present,
    // whereas "ext_class" is left out when unset.
    if (v.Hash.empty())
        j["hash"] = nullptr;
    else
        j["hash"] = json::base64(v.Hash);
    j["class"] = v.Class;
    if (v.Value)
        j["value"] = *v.Value;
    else
        j["value"] = nullptr;
    if (v.ExtClass) j["ext_class"] = *v.ExtClass;
}

// ---- Reading back from JSON

using namespace jsonfields;

namespace {

// A null channel gives a default one. All three text members are tried before the joined error is
// checked, so one bad member does not keep the others from being read.
Result<CapabilitiesClass2Channel> channelFromJson(const Json& j) {
    CapabilitiesClass2Channel ch;
    if (j.is_null()) return ch;
    if (Error e = objectOrNull(j, "channels")) return e;
    Error err = join({getString(j, "symbol", ch.Symbol), getString(j, "name", ch.Name), getString(j, "unit", ch.Unit)});
    if (err) return err;
    if (Error e = getDisplayAccuracy(j, "display_accuracy", ch.DisplayAccuracy)) return e;
    return ch;
}

}  // namespace

// Null gives a default record; anything else that is not an object is an error. NumberOfChannels
// comes from its own member and is not derived from the channel table.
Result<CapabilitiesClass2> capabilitiesClass2FromJson(const Json& j) {
    if (Error e = objectOrNull(j, "value")) return e;
    CapabilitiesClass2 c;
    if (j.is_null()) return c;
    Error err = join({getUint(j, "version", c.Version), getUint(j, "extension", c.Extension),
                      getUint(j, "number_of_channels", c.NumberOfChannels), getUint(j, "lead_time", c.LeadTime),
                      getUint(j, "conversion_time", c.ConversionTime), getUint(j, "pause_time", c.PauseTime),
                      getFloat(j, "idle_current", c.IdleCurrent), getFloat(j, "cycle_current_warm", c.CycleCurrentWarm),
                      getFloat(j, "cycle_current_cold", c.CycleCurrentCold), getString(j, "name", c.Name)});
    if (err) return err;
    if (auto it = j.find("channels"); it != j.end() && !it->is_null()) {
        if (Error e = objectOrNull(*it, "channels")) return e;
        for (const auto& [key, val] : it->items()) {
            // The table's keys are text, so each must convert to a channel number; one bad key or
            // channel fails the whole record.
            auto nb = channelKey(key);
            if (!nb) return nb.error();
            auto ch = channelFromJson(val);
            if (!ch) return ch.error();
            c.Channels[*nb] = std::move(*ch);
        }
    }
    return c;
}

// Works in two stages. Hash, class and extension are decoded into `rec` first, so an error among
// them leaves this object untouched. They are then stored and the class-2 value is decoded last.
Error CapabilitiesClass::UnmarshalJSON(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return parsed.error();
    const Json& j = *parsed;
    if (!j.is_object()) return documentTypeError(j, "capabilities");

    protocol::CapabilitiesClass rec;
    if (auto it = j.find("hash"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return typeError(*it, "hash", "[]uint8");
        auto b = json::unbase64(it->get<std::string>());
        if (!b) return b.error();
        rec.Hash = std::move(*b);
    }
    if (Error e = getUint(j, "class", rec.Class)) return e;
    if (auto it = j.find("ext_class"); it != j.end() && !it->is_null()) {
        if (Error e = objectOrNull(*it, "ext_class")) return e;
        protocol::CapabilitiesClassExtension ext;
        if (Error e = getUint(*it, "class", ext.Class)) return e;
        // The extension's value stays generic JSON whatever its class, so GetExtension1 returns
        // null on a record read back this way.
        if (auto v = it->find("value"); v != it->end() && !v->is_null()) ext.Value = *v;
        rec.ExtClass = std::move(ext);
    }
    Hash = rec.Hash;
    Class = rec.Class;
    ExtClass = rec.ExtClass;
    // Clears the old value before the remaining checks, so that a failure below cannot leave it
    // beside the new class. A document of class 3 returns "unknown class" with Class set to 3, its
    // hash stored and no Value.
    Value.reset();
    if (Class != 2) return Error::make("unknown class");
    auto v = j.find("value");
    // A null value is refused here, although capabilitiesClass2FromJson itself would accept null
    // and return a default record.
    if (v == j.end() || v->is_null()) return Error::make("could not parse capability class '2'");
    auto c2 = capabilitiesClass2FromJson(*v);
    if (!c2) return c2.error();
    Value = std::move(*c2);
    return {};
}

}  // namespace orva::protocol
