// Configuration records: the envelope with its CRC-16, the bodies of the user and the
// calibration configuration, dates since the configuration epoch, and the JSON forms.
#include "protocol/config_records.h"

#include <fmt/format.h>

#include <limits>

#include "protocol/json_fields.h"

namespace orva::protocol {

// Carries configuration records between their byte form, structs and JSON. In bytes, a record is
// an id, a body and a CRC: packEnvelope lets the body pack itself and frames the result, while
// unpackEnvelope checks the CRC, then the id, then the body. The byte helpers walk channels in
// ascending number order, since the lists after the channel headers name no channel. The body
// readers fill a fresh object first, so a failed read leaves the old body alone. A calibration
// body keeps the bytes its signature covers, set by packing, unpacking or signing and handed to
// the verifier.
const Error& ErrConfigCRC() {
    static const Error e = Error::make("crc error in configuration");
    return e;
}

// Bitwise CRC with the reflected polynomial, starting from 0, so empty data gives 0 and the single
// byte 0x01 gives 0xC0C1. Running it over data followed by its own CRC, low byte first, gives 0,
// which is how unpackEnvelope checks a record.
uint16_t crc16Arc(std::span<const uint8_t> data) {
    uint16_t crc = 0;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Only the low 32 bits of the second count are kept, so a time before the epoch wraps: 1.5 seconds
// before it truncates to -1 and is stored as 4294967295.
uint32_t packConfigDate(const ConfigTime& t) {
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    // The product is formed in 128 bits because the nanoseconds of a distant date do not fit in
    // 64; the result is then clamped to the 64-bit range instead of overflowing.
    __int128 ns = static_cast<__int128>(t.sec - kConfigEpoch) * 1'000'000'000 + t.nsec;
    if (ns < kMin) ns = kMin;
    if (ns > kMax) ns = kMax;
    const auto d = static_cast<int64_t>(ns);
    // Whole seconds plus the fraction as a double, then truncated toward zero.
    const double secs = static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
    // The sum above may already have rounded up: at 1000000000 s plus 999999999 ns the nearest
    // double is 1000000001, and that is what gets stored. Plain integer division would give one
    // second less.
    const auto whole = static_cast<int64_t>(secs);
    return static_cast<uint32_t>(static_cast<uint64_t>(whole));
}

// The stored count is unsigned, so the result is never before the epoch, and any fraction dropped
// in packing comes back as zero.
ConfigTime unpackConfigDate(uint32_t secs) { return ConfigTime{kConfigEpoch + secs, 0}; }

namespace {

Error unknownId(std::string_view family) { return errorf("unknown {} config id", family); }

// ---- Parts shared by both bodies

template <typename Ch>
using ChannelTable = std::optional<std::map<uint8_t, Ch>>;

// Header bytes, symbols, names, units and display-accuracy bytes, each list in
// ascending channel order.
template <typename Ch>
Error packChannelTexts(Writer& w, const ChannelTable<Ch>& table) {
    // An absent table packs like an empty one, as a channel count of 0. Unpacking creates a table
    // in both cases, so the difference does not survive a round trip through bytes.
    static const std::map<uint8_t, Ch> none;
    const auto& m = table ? *table : none;
    const std::vector<uint8_t> keys = sortedKeys(m);
    // Checked before anything is written, because the top bit of a header byte carries the active
    // flag and cannot be part of a number.
    for (uint8_t nb : keys)
        if (nb > kMaxConfigChannel)
            return errorf("channel number {} is out of range (0 to {})", nb, kMaxConfigChannel);
    w.WriteUint8(static_cast<uint8_t>(keys.size()));
    // Channel 3 is written as 0x83 when active and as 0x03 when not.
    for (uint8_t nb : keys) w.WriteUint8(static_cast<uint8_t>(nb | (m.at(nb).Active ? 0x80 : 0)));
    // The texts are grouped by field, not by channel: all symbols, then all names, then all units.
    // A text over 255 bytes ends the packing with the writer partly filled, and the body packers
    // then return the error without its bytes.
    for (auto field : {&Ch::Symbol, &Ch::Name, &Ch::Unit})
        for (uint8_t nb : keys)
            if (Error e = w.WritePString(m.at(nb).*field)) return e;
    for (uint8_t nb : keys) w.WriteUint8(m.at(nb).DisplayAccuracy.Pack());
    return {};
}

// Adds the channels to `m`, which should start empty: channels already in it would count as
// duplicates or take entries from the lists. The float readers run after this, as they rely on the
// keys it creates.
template <typename Ch>
Error unpackChannelTexts(Reader& r, std::map<uint8_t, Ch>& m) {
    auto n = r.ReadUint8();
    if (!n) return n.error();
    for (unsigned i = 0; i < *n; ++i) {
        auto h = r.ReadUint8();
        if (!h) return h.error();
        const auto nb = static_cast<uint8_t>(*h & 0x7F);
        // The lists that follow hold one entry per distinct channel; a repeated
        // number would shift every list against the data.
        if (m.contains(nb)) return errorf("duplicate channel number {} in configuration record", nb);
        m[nb].Active = (*h & 0x80) != 0;
    }
    // Header bytes may arrive in any order, but the lists are matched to channels by ascending
    // number. Headers 5, 2 therefore give the first symbol to channel 2 and the second to channel
    // 5.
    const std::vector<uint8_t> keys = sortedKeys(m);
    for (auto field : {&Ch::Symbol, &Ch::Name, &Ch::Unit}) {
        for (uint8_t nb : keys) {
            auto s = r.ReadPString();
            if (!s) return s.error();
            m[nb].*field = std::move(*s);
        }
    }
    for (uint8_t nb : keys) {
        auto b = r.ReadUint8();
        if (!b) return b.error();
        // The accuracy decoder takes a span, so the single byte is wrapped in an array.
        const uint8_t one[] = {*b};
        if (auto u = m[nb].DisplayAccuracy.Unpack(one); !u) return u.error();
    }
    return {};
}

// Floats of every channel in ascending order, `fields` of a channel together.
template <typename Ch, typename Sub, size_t N>
void packFloats(Writer& w, const ChannelTable<Ch>& table, Sub Ch::*group, const std::array<float Sub::*, N>& fields) {
    // Writing nothing here agrees with the channel count of 0 that packChannelTexts wrote for an
    // absent table.
    if (!table) return;
    for (const auto& [nb, ch] : *table)
        for (auto f : fields) w.WriteFloat32(ch.*group.*f);
}

// Fills only channels already in `m`, in the map's ascending order, and so reads no count of its
// own. With channels 1 and 4 and the user factors, the floats are A0 and A1 of channel 1, then A0
// and A1 of channel 4.
template <typename Ch, typename Sub, size_t N>
Error unpackFloats(Reader& r, std::map<uint8_t, Ch>& m, Sub Ch::*group, const std::array<float Sub::*, N>& fields) {
    for (auto& [nb, ch] : m) {
        for (auto f : fields) {
            auto v = r.ReadFloat32();
            if (!v) return v.error();
            ch.*group.*f = *v;
        }
    }
    return {};
}

// The order in this array and the two below is the order of the floats in the record, for writing
// and reading alike; reordering an entry changes the format.
constexpr std::array<float UserConfig2ConversionFactors::*, 2> kUserFactors{&UserConfig2ConversionFactors::A0,
                                                                          &UserConfig2ConversionFactors::A1};
constexpr std::array<float CalibrationConfig1ConversionFactors::*, 4> kCalFactors{
    &CalibrationConfig1ConversionFactors::A0, &CalibrationConfig1ConversionFactors::A1,
    &CalibrationConfig1ConversionFactors::A2, &CalibrationConfig1ConversionFactors::A3};
constexpr std::array<float CalibrationConfig1CalibrationRange::*, 2> kCalRange{
    &CalibrationConfig1CalibrationRange::Start, &CalibrationConfig1CalibrationRange::End};

// The envelope: id, body, CRC-16/ARC low byte first.
std::vector<uint8_t> envelope(uint16_t id, const std::vector<uint8_t>& body) {
    Writer w;
    w.Reset(body.size() + 4);
    w.WriteUint16(id);
    w.Write(body);
    // The CRC is computed before its two bytes are appended, so it covers the id and the body.
    w.WriteUint16(crc16Arc(w.Bytes()));
    return w.Bytes();
}

// Both envelopes pack and unpack alike; `family` names the record in messages.
template <typename Env>
Result<std::vector<uint8_t>> packEnvelope(Env& env, uint16_t want, std::string_view family) {
    if (env.Id != want) return unknownId(family);
    if (!env.Config) return errorf("invalid {} config", family);
    auto body = env.Config->Pack();
    if (!body) return body.error();
    return envelope(env.Id, *body);
}

// Fills the envelope only when the whole record was read.
template <typename Env>
Result<size_t> unpackEnvelope(Env& env, std::span<const uint8_t> record, uint16_t want, std::string_view family) {
    // The record includes its own CRC, so an intact one leaves 0. An empty record also passes this
    // test and then fails on reading the id.
    if (crc16Arc(record) != 0) return ErrConfigCRC();
    Reader r(record);
    auto id = r.ReadUint16();
    if (!id) return id.error();
    if (*id != want) return unknownId(family);
    // The body lies between id and CRC; a record shorter than four bytes has none.
    auto bodyBytes = record.size() < 4 ? std::span<const uint8_t>{} : record.subspan(2, record.size() - 4);
    // A separate body takes the data, so the envelope keeps its old contents if anything below
    // fails.
    typename decltype(env.Config)::value_type body;
    IoResult u = body.Unpack(bodyBytes);
    if (u.err) return u.err;
    // Bytes left between the last field and the CRC mean that the layout was not understood, so
    // the record is refused even though its CRC matched.
    if (u.n < bodyBytes.size()) return errorf("could not parse all {} config data", family);
    env.Config = std::move(body);
    // An empty body has already failed in Unpack, so the record has more than four bytes here and
    // both indexes exist.
    env.Checksum = static_cast<uint16_t>(record[record.size() - 2] | (record[record.size() - 1] << 8));
    env.Id = *id;
    return record.size();
}

}  // namespace

// ---- User configuration

Result<std::vector<uint8_t>> UserConfig2::Pack() const {
    // The fields carry no tags, so their order and widths must stay in step with Unpack below.
    Writer w;
    w.Reset(100);
    w.WriteUint32(packConfigDate(ChangeDate));
    w.WriteUint32(0);
    if (Error e = w.WritePString(Name)) return e;
    // This zero is the length byte of an empty text, which Unpack reads as `reservedText`. Content
    // found there, or in the reserved number, is dropped on reading and comes back as zero when
    // packed again.
    w.WriteUint8(0);
    if (Error e = w.WritePString(User)) return e;
    if (Error e = packChannelTexts(w, ChannelConfig)) return e;
    packFloats(w, ChannelConfig, &UserConfig2ChannelConfig::ConversionFactors, kUserFactors);
    if (Error e = w.WritePString(Description)) return e;
    return w.Bytes();
}

IoResult UserConfig2::Unpack(std::span<const uint8_t> body) {
    Reader r(body);
    auto fail = [&](const Error& e) { return IoResult{r.Pos(), e}; };
    UserConfig2 c;
    // After a first error the field reader skips the remaining reads, so one check can cover a run
    // of fields. The check must come before the channel helpers, which read from `r` directly and
    // would not see that error.
    FieldReader f{r, {}};
    uint32_t date = 0, reserved = 0;
    std::string reservedText;
    f.u(date);
    f.u(reserved);
    f.s(c.Name);
    f.s(reservedText);
    f.s(c.User);
    if (f.err) return fail(f.err);
    c.ChangeDate = unpackConfigDate(date);
    auto& m = c.ChannelConfig.emplace();
    if (Error e = unpackChannelTexts(r, m)) return fail(e);
    if (Error e = unpackFloats(r, m, &UserConfig2ChannelConfig::ConversionFactors, kUserFactors)) return fail(e);
    // The description is last but not optional: its length byte must be present even for an empty
    // text, or the read ends with EOF.
    f.s(c.Description);
    if (f.err) return fail(f.err);
    *this = std::move(c);
    return {r.Pos(), {}};
}

Result<std::vector<uint8_t>> UserConfig::Pack() const { return packEnvelope(*this, kUserConfigId, "user"); }

Result<size_t> UserConfig::Unpack(std::span<const uint8_t> record) {
    return unpackEnvelope(*this, record, kUserConfigId, "user");
}

// ---- Calibration configuration

namespace {

// Fields 1 to 14, the part the signature covers; sets the signed bytes.
Error packSigned(CalibrationConfig1& c, Writer& w) {
    // Starts the writer afresh, so its contents are exactly the signed fields. Pack then appends
    // the signature to the same writer.
    w.Reset(100);
    w.WriteUint32(packConfigDate(c.ChangeDate));
    w.WriteUint32(0);
    if (Error e = w.WritePString(c.Name)) return e;
    if (Error e = w.WritePString(c.Calibrator)) return e;
    w.WriteUint32(packConfigDate(c.Validity));
    if (Error e = packChannelTexts(w, c.ChannelConfig)) return e;
    packFloats(w, c.ChannelConfig, &CalibrationConfig1ChannelConfig::ConversionFactors, kCalFactors);
    packFloats(w, c.ChannelConfig, &CalibrationConfig1ChannelConfig::CalibrationRange, kCalRange);
    if (Error e = w.WritePString(c.Description)) return e;
    // The signed bytes open with two id bytes, low byte first, followed by the packed fields. The
    // signature's type, length and value and the record's CRC are left out. They are replaced only
    // after every field has packed.
    c.Signature.SignedBytes = {static_cast<uint8_t>(kCalibrationConfigId), 0};
    c.Signature.SignedBytes.insert(c.Signature.SignedBytes.end(), w.Bytes().begin(), w.Bytes().end());
    return {};
}

}  // namespace

// Not const, because packing refreshes the signed bytes. It writes the signature as it stands and
// does not compute one: after a field changes, Sign has to run first, or the stored value still
// belongs to the earlier contents.
Result<std::vector<uint8_t>> CalibrationConfig1::Pack() {
    Writer w;
    if (Error e = packSigned(*this, w)) return e;
    // The length is one byte; a longer value cannot be stored.
    if (Signature.Value.size() > 255)
        return errorf("signature too long ({} bytes, at most 255)", Signature.Value.size());
    w.WriteUint8(Signature.Type);
    w.WriteUint8(static_cast<uint8_t>(Signature.Value.size()));
    w.Write(Signature.Value);
    return w.Bytes();
}

IoResult CalibrationConfig1::Unpack(std::span<const uint8_t> body) {
    Reader r(body);
    auto fail = [&](const Error& e) { return IoResult{r.Pos(), e}; };
    CalibrationConfig1 c;
    FieldReader f{r, {}};
    uint32_t date = 0, reserved = 0, validity = 0;
    f.u(date);
    f.u(reserved);
    f.s(c.Name);
    f.s(c.Calibrator);
    f.u(validity);
    if (f.err) return fail(f.err);
    c.ChangeDate = unpackConfigDate(date);
    c.Validity = unpackConfigDate(validity);
    auto& m = c.ChannelConfig.emplace();
    if (Error e = unpackChannelTexts(r, m)) return fail(e);
    if (Error e = unpackFloats(r, m, &CalibrationConfig1ChannelConfig::ConversionFactors, kCalFactors)) return fail(e);
    if (Error e = unpackFloats(r, m, &CalibrationConfig1ChannelConfig::CalibrationRange, kCalRange)) return fail(e);
    f.s(c.Description);
    if (f.err) return fail(f.err);
    // The signature covers the bytes as they came, not a new encoding of them.
    c.Signature.SignedBytes = {static_cast<uint8_t>(kCalibrationConfigId), 0};
    // The reader stands just after the description here, so its position marks the end of the
    // signed part. This must be taken before the signature fields are read.
    c.Signature.SignedBytes.insert(c.Signature.SignedBytes.end(), body.begin(),
                                   body.begin() + static_cast<std::ptrdiff_t>(r.Pos()));
    uint8_t len = 0;
    f.u(c.Signature.Type);
    f.u(len);
    if (f.err) return fail(f.err);
    // Without this test, a zero length at the end of the body would ask Read for data where none
    // is left and fail with EOF.
    if (len != 0) {
        c.Signature.Value.resize(len);
        IoResult got = r.Read(c.Signature.Value);
        if (got.err) return fail(got.err);
        // Read may deliver less than the declared length, and the value then shrinks to match: a
        // length of 64 with 40 bytes left gives a 40-byte value.
        c.Signature.Value.resize(got.n);
    }
    *this = std::move(c);
    return {r.Pos(), {}};
}

Error CalibrationConfig1::Sign(const CalibrationSigner& signer) {
    // Only the signed part is packed: the signature it replaces may be one that
    // could not be stored at all.
    Writer w;
    if (Error e = packSigned(*this, w)) return e;
    // The signer gets the bytes just refreshed from the current fields. If it fails, the old type
    // and value stay, though the signed bytes are already the new ones.
    auto sig = signer(Signature.SignedBytes);
    if (!sig) return sig.error();
    Signature.Type = sig->first;
    Signature.Value = std::move(sig->second);
    return {};
}

// Judges the signed bytes as the last Unpack, Pack or Sign left them; a field changed since then
// has no effect on the answer.
bool CalibrationConfig1::Verify(const CalibrationVerifier& verifier) const {
    return verifier(Signature.Type, Signature.Value, Signature.SignedBytes);
}

Result<std::vector<uint8_t>> CalibrationConfig::Pack() { return packEnvelope(*this, kCalibrationConfigId, "calibration"); }

Result<size_t> CalibrationConfig::Unpack(std::span<const uint8_t> record) {
    return unpackEnvelope(*this, record, kCalibrationConfigId, "calibration");
}

// ---- JSON

namespace {

using json::Json;
using namespace jsonfields;

json::Json dateJson(const ConfigTime& t) { return text::formatRfc3339Utc(t); }

// A missing or null date counts as success and leaves `out` unchanged, so the caller's default
// remains.
Error getDate(const Json& obj, const char* key, ConfigTime& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return typeError(*it, key, "time");
    auto t = text::parseRfc3339Wide(it->get_ref<const std::string&>());
    if (!t) return errorf("parsing time {}: not an RFC 3339 date and time", json::excerpt(*it));
    out = *t;
    return {};
}

template <typename Ch>
Json channelsJson(const ChannelTable<Ch>& table) {
    // An absent table becomes null and an empty one {}, a difference that getChannels restores on
    // reading.
    if (!table) return nullptr;
    // Table keys are written sorted as text: "10" comes before "2".
    std::map<std::string, const Ch*> byText;
    // Holds pointers into the table to avoid copying channels; they are used only before this
    // function returns.
    for (const auto& [nb, ch] : *table) byText[std::to_string(nb)] = &ch;
    Json j = Json::object();
    for (const auto& [key, ch] : byText) j[key] = *ch;
    return j;
}

// Fills a channel table from "channel_config"; `one` reads one channel.
template <typename Ch, typename F>
Error getChannels(const Json& obj, ChannelTable<Ch>& out, F one) {
    auto it = obj.find("channel_config");
    // A missing key keeps the table as it is, whereas an explicit null removes it.
    if (it == obj.end()) return {};
    if (it->is_null()) {
        out.reset();
        return {};
    }
    if (!it->is_object()) return typeError(*it, "channel_config", "object");
    // Replaces any earlier table with an empty one, so the channels read are not merged with old
    // entries.
    auto& m = out.emplace();
    for (const auto& [key, val] : it->items()) {
        auto nb = channelKey(key);
        if (!nb) return nb.error();
        Ch ch;
        // A null channel is still added, with its default values.
        if (!val.is_null()) {
            if (!val.is_object()) return typeError(val, "channel_config", "object");
            if (Error e = one(val, ch)) return e;
        }
        m[*nb] = std::move(ch);
    }
    return {};
}

// Reads the members common to both channel kinds; the callers add their own float groups
// afterwards. The first bad member ends the reading.
template <typename Ch>
Error getChannelTexts(const Json& j, Ch& ch) {
    if (Error e = getBool(j, "active", ch.Active)) return e;
    if (Error e = getString(j, "symbol", ch.Symbol)) return e;
    if (Error e = getString(j, "name", ch.Name)) return e;
    if (Error e = getString(j, "unit", ch.Unit)) return e;
    return getDisplayAccuracy(j, "display_accuracy", ch.DisplayAccuracy);
}

// Each pair names a member and the float it fills, so one routine serves groups of two and of four
// values.
Error getFloatGroup(const Json& obj, const char* key, std::initializer_list<std::pair<const char*, float*>> fields) {
    auto o = getObject(obj, key);
    if (!o) return o.error();
    // No group in the object is not an error; its floats keep their present values.
    if (!*o) return {};
    for (const auto& [name, dst] : fields)
        if (Error e = getFloat(**o, name, *dst)) return e;
    return {};
}

Error userChannelFromJson(const Json& j, UserConfig2ChannelConfig& ch) {
    if (Error e = getChannelTexts(j, ch)) return e;
    auto& cf = ch.ConversionFactors;
    return getFloatGroup(j, "conversion_factors", {{"a0", &cf.A0}, {"a1", &cf.A1}});
}

Error calChannelFromJson(const Json& j, CalibrationConfig1ChannelConfig& ch) {
    if (Error e = getChannelTexts(j, ch)) return e;
    auto& cf = ch.ConversionFactors;
    if (Error e = getFloatGroup(j, "conversion_factors", {{"a0", &cf.A0}, {"a1", &cf.A1}, {"a2", &cf.A2}, {"a3", &cf.A3}}))
        return e;
    auto& cr = ch.CalibrationRange;
    return getFloatGroup(j, "calibration_range", {{"start", &cr.Start}, {"end", &cr.End}});
}

// Builds the body from defaults, so members missing from the document do not inherit values from
// an earlier configuration.
Result<UserConfig2> userBodyFromJson(const Json& j) {
    UserConfig2 c;
    if (Error e = getDate(j, "change_date", c.ChangeDate)) return e;
    if (Error e = getString(j, "name", c.Name)) return e;
    if (Error e = getString(j, "user", c.User)) return e;
    if (Error e = getChannels(j, c.ChannelConfig, userChannelFromJson)) return e;
    if (Error e = getString(j, "description", c.Description)) return e;
    return c;
}

// Reads the signature's type and value but not the bytes it covers, as those have no JSON form.
// They are formed from the fields by a later Pack or Sign, and one of these has to run before
// Verify can judge the fields.
Result<CalibrationConfig1> calBodyFromJson(const Json& j) {
    CalibrationConfig1 c;
    if (Error e = getDate(j, "change_date", c.ChangeDate)) return e;
    if (Error e = getString(j, "name", c.Name)) return e;
    if (Error e = getString(j, "calibrator", c.Calibrator)) return e;
    if (Error e = getDate(j, "validity", c.Validity)) return e;
    if (Error e = getChannels(j, c.ChannelConfig, calChannelFromJson)) return e;
    if (Error e = getString(j, "description", c.Description)) return e;
    auto sig = getObject(j, "signature");
    if (!sig) return sig.error();
    if (*sig) {
        if (Error e = getUint(**sig, "type", c.Signature.Type)) return e;
        auto v = (*sig)->find("value");
        // A null value is treated like a missing one, which matches how an empty signature is
        // written.
        if (v != (*sig)->end() && !v->is_null()) {
            if (!v->is_string()) return typeError(*v, "value", "[]uint8");
            auto bytes = json::unbase64(v->get_ref<const std::string&>());
            if (!bytes) return bytes.error();
            c.Signature.Value = std::move(*bytes);
        }
    }
    return c;
}

// Both envelopes read alike: the id first, then the body of that id.
template <typename Body, typename F>
Error envelopeFromJson(const Json& j, uint16_t want, uint16_t& id, std::optional<Body>& config, std::string_view family,
                       F body) {
    if (!j.is_object()) return documentTypeError(j, fmt::format("{} config", family));
    // The id goes straight into the envelope, so a later failure leaves it changed while the
    // configuration stays as it was. The byte reader differs: it sets the id last.
    if (Error e = getUint(j, "id", id)) return e;
    if (id != want) return unknownId(family);
    auto c = j.find("config");
    // The body is required here, so an envelope without one can be written as JSON but not read
    // back.
    if (c == j.end() || c->is_null()) return errorf("could not parse {} config with id '{}'", family, want);
    if (!c->is_object()) return typeError(*c, "config", "object");
    auto b = body(*c);
    if (!b) return b.error();
    // The checksum is not touched: it describes a record read from bytes, and packing computes a
    // new CRC instead of using it.
    config = std::move(*b);
    return {};
}

}  // namespace

Error UserConfig::fromJson(const Json& j) {
    return envelopeFromJson(j, kUserConfigId, Id, Config, "user", userBodyFromJson);
}

Error UserConfig::UnmarshalJSON(std::string_view text) {
    auto j = parse(text, json::Floats::Float32);  // every fraction is a float32 field
    if (!j) return j.error();
    return fromJson(*j);
}

Error CalibrationConfig::fromJson(const Json& j) {
    return envelopeFromJson(j, kCalibrationConfigId, Id, Config, "calibration", calBodyFromJson);
}

Error CalibrationConfig::UnmarshalJSON(std::string_view text) {
    auto j = parse(text, json::Floats::Float32);  // every fraction is a float32 field
    if (!j) return j.error();
    return fromJson(*j);
}

namespace {

// Writes null for a missing body so that the key is present either way. The checksum is not part
// of the JSON form.
template <typename Env>
void envelopeJson(Json& j, const Env& v) {
    j = Json::object();
    j["id"] = v.Id;
    if (v.Config)
        j["config"] = *v.Config;
    else
        j["config"] = nullptr;
}

// Starts `j` as a new object, so callers must run this before adding their own members, or those
// would be lost.
template <typename Ch>
void channelTextsJson(Json& j, const Ch& v) {
    j = Json::object();
    j["active"] = v.Active;
    j["symbol"] = v.Symbol;
    j["name"] = v.Name;
    j["unit"] = v.Unit;
    j["display_accuracy"] = v.DisplayAccuracy;
}

}  // namespace

void to_json(Json& j, const UserConfig2ChannelConfig& v) {
    channelTextsJson(j, v);
    // A braced list of name and value pairs becomes a JSON object, not an array; the names must
    // match those in userChannelFromJson.
    j["conversion_factors"] = {{"a0", json::float32(v.ConversionFactors.A0)},
                               {"a1", json::float32(v.ConversionFactors.A1)}};
}

// The reserved number and text of the byte form have no member here, as they are not kept in the
// struct.
void to_json(Json& j, const UserConfig2& v) {
    j = Json::object();
    j["change_date"] = dateJson(v.ChangeDate);
    j["name"] = v.Name;
    j["user"] = v.User;
    j["channel_config"] = channelsJson(v.ChannelConfig);
    j["description"] = v.Description;
}

void to_json(Json& j, const UserConfig& v) { envelopeJson(j, v); }

void to_json(Json& j, const CalibrationConfig1ChannelConfig& v) {
    channelTextsJson(j, v);
    const auto& cf = v.ConversionFactors;
    j["conversion_factors"] = {{"a0", json::float32(cf.A0)},
                               {"a1", json::float32(cf.A1)},
                               {"a2", json::float32(cf.A2)},
                               {"a3", json::float32(cf.A3)}};
    j["calibration_range"] = {{"start", json::float32(v.CalibrationRange.Start)},
                              {"end", json::float32(v.CalibrationRange.End)}};
}

// An empty value is written as null and not as an empty string. The signed bytes are left out.
void to_json(Json& j, const CalibrationConfig1Signature& v) {
    j = Json::object();
    j["type"] = v.Type;
    if (v.Value.empty())
        j["value"] = nullptr;
    else
        j["value"] = json::base64(v.Value);
}

// The member names must match those in calBodyFromJson, which would treat a renamed date or
// signature as missing instead of reporting it.
void to_json(Json& j, const CalibrationConfig1& v) {
    j = Json::object();
    j["change_date"] = dateJson(v.ChangeDate);
    j["name"] = v.Name;
    j["calibrator"] = v.Calibrator;
    j["validity"] = dateJson(v.Validity);
    j["channel_config"] = channelsJson(v.ChannelConfig);
    j["description"] = v.Description;
    j["signature"] = v.Signature;
}

void to_json(Json& j, const CalibrationConfig& v) { envelopeJson(j, v); }

}  // namespace orva::protocol
