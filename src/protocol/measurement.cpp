// Measurement requests: trigger, current data and autonomous-mode sample blocks.
#include "protocol/measurement.h"

#include <fmt/format.h>

#include "base/text.h"
#include "protocol/codec.h"
#include "protocol/orvabus.h"

namespace orva::protocol {

// Builds the measurement requests and decodes their answers. The one-byte payload makers can be
// handed to Trigger as providers. Requests go through request() and transferChecked(), which
// number them, compare the echoed number and turn error statuses into errors. A Reader then walks
// the payload in wire order, so the field reads must keep their sequence. The to_json overloads
// write the decoded records out.
std::vector<uint8_t> WithTriggerSubCmdStop() { return {0x01}; }
std::vector<uint8_t> WithTriggerSubCmdNormalMode() { return {0x02}; }
std::vector<uint8_t> WithTriggerSubCmdAutonomousMode() { return {0x03}; }

// Digits run from bit 3 down to bit 0, but names start at bit 0: Flags 0x9 gives "1001
// (ConversionActive|Reserved2)". Bits above 3 are ignored.
std::string ReadCurrentData::FlagsStr() const {
    std::string digits;
    for (int b = 3; b >= 0; --b) digits += ((Flags >> b) & 1) ? '1' : '0';
    if ((Flags & 0x0F) == 0) return digits;
    static constexpr std::string_view kNames[] = {"ConversionActive", "WarningError", "Reserved1", "Reserved2"};
    std::string names;
    for (int b = 0; b < 4; ++b) {
        if (!((Flags >> b) & 1)) continue;
        if (!names.empty()) names += '|';
        names += kNames[b];
    }
    return fmt::format("{} ({})", digits, names);
}

// Only the first provider is used. With an empty list or an empty first provider the request goes
// out without payload.
Error Orvabus::Trigger(const std::vector<SubCmdProvider>& subCmds) {
    std::vector<uint8_t> payload;
    if (!subCmds.empty() && subCmds.front()) payload = subCmds.front()();
    OrvaTxPkg req = request(kCmdTrigger, std::move(payload));
    return transferChecked(req).Err;
}

Result<protocol::ReadCurrentData> Orvabus::ReadCurrentData(bool noSubCmd) {
    OrvaTxPkg req = request(kCmdReadCurrentData, noSubCmd ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x01});
    RxResult r = transferChecked(req);
    if (r.Err) return r.Err;
    const auto& data = r.Pkg->Data;
    Reader rd(data);
    auto first = rd.ReadUint8();
    if (!first) return first.error();
    protocol::ReadCurrentData out;
    // The first byte packs both fields: 0x35 gives Counter 5 and Flags 3.
    out.Counter = *first & 0x0F;
    out.Flags = static_cast<uint8_t>(*first >> 4);
    // The successful read above means size is at least 1, so the subtraction cannot wrap. Nine
    // bytes give (9 - 1) / 4 = 2 values; leftover bytes short of a whole float are dropped.
    size_t n = (data.size() - 1) / 4;
    out.Value.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto v = rd.ReadFloat32();
        if (!v) return v.error();
        out.Value.push_back(*v);
    }
    return out;
}

Result<std::pair<protocol::ReadNewData, bool>> Orvabus::ReadNewData(uint8_t nbChannels) {
    OrvaTxPkg req = request(kCmdReadNewData);
    RxResult r = transferChecked(req);
    if (r.Err) return r.Err;
    const auto& data = r.Pkg->Data;
    protocol::ReadNewData out;
    // Read from the request only after the exchange, which takes it by reference and so can stamp
    // it.
    out.Time = req.Ts;
    Reader rd(data);
    auto st = rd.ReadUint8();
    if (!st) return st.error();
    out.Status = *st;
    auto ts = rd.ReadUint32();
    if (!ts) return ts.error();
    out.Ts = *ts;
    // A block is a 16-bit stamp and one float per channel. With 3 channels it takes 14 bytes, so a
    // 33-byte answer holds (33 - 5) / 14 = 2 blocks. The caller's channel count must match the
    // sensor's, or values and stamps are split at the wrong places.
    size_t blockSize = 2 + 4 * static_cast<size_t>(nbChannels);
    size_t blocks = data.size() > 5 ? (data.size() - 5) / blockSize : 0;
    out.Data.reserve(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        ReadNewDataBlock blk;
        auto bts = rd.ReadUint16();
        if (!bts) return bts.error();
        blk.Ts = *bts;
        blk.Value.reserve(nbChannels);
        for (unsigned c = 0; c < nbChannels; ++c) {
            auto v = rd.ReadFloat32();
            if (!v) return v.error();
            blk.Value.push_back(*v);
        }
        out.Data.push_back(std::move(blk));
    }
    bool more = (out.Status & 0x01) != 0;
    return std::pair{std::move(out), more};
}

void to_json(Json& j, const ReadCurrentData& v) {
    j = Json::object();
    j["counter"] = v.Counter;
    j["flags"] = v.Flags;
    // Starting from an array keeps an empty Value as [] instead of null.
    Json vals = Json::array();
    for (float f : v.Value) vals.push_back(json::float32(f));
    j["value"] = std::move(vals);
}

void to_json(Json& j, const ReadNewDataBlock& v) {
    j = Json::object();
    j["ts"] = v.Ts;
    Json vals = Json::array();
    for (float f : v.Value) vals.push_back(json::float32(f));
    j["value"] = std::move(vals);
}

void to_json(Json& j, const ReadNewData& v) {
    j = Json::object();
    j["time"] = text::formatRfc3339(v.Time);
    j["status"] = v.Status;
    j["ts"] = v.Ts;
    Json blocks = Json::array();
    for (const auto& b : v.Data) blocks.push_back(b);
    j["data"] = std::move(blocks);
}

}  // namespace orva::protocol
