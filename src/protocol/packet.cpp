// Packet wire forms, CRC-8 table, status texts and the bus's fixed errors.
#include "protocol/packet.h"

#include <fmt/format.h>

#include <algorithm>

namespace orva::protocol {

namespace {

// Converts packets between structs and wire bytes, and guards them with a table-driven CRC-8. Both
// Pack methods write the header, payload and checksum; RxPkgFromData and TxPkgFromData reverse
// this and test the checksum through the same table. In the second byte, bits 0 to 4 hold the
// command or status, bit 5 marks a payload and bits 6 and 7 hold the sequence number. Pack and the
// parsers store the checksum in the packet, where String finds it.
constexpr std::array<uint8_t, 256> makeCrc8Table() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        // Eight shifts, highest bit first, folding in 0x2F whenever a set bit falls out. For i = 1
        // the bit reaches 0x80 after seven shifts and the eighth leaves 0x2F, so t[1] is 0x2F.
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80) ? static_cast<uint8_t>((c << 1) ^ 0x2F) : static_cast<uint8_t>(c << 1);
        t[static_cast<size_t>(i)] = c;
    }
    return t;
}

}  // namespace

const std::array<uint8_t, 256> kCrc8Table = makeCrc8Table();

// Works on the raw register, without start value or final XOR, so a packet can be fed in pieces
// with the same result as in one run. Empty data leaves the register unchanged.
uint8_t crc8Update(uint8_t reg, std::span<const uint8_t> data) {
    for (uint8_t b : data) reg = kCrc8Table[reg ^ b];
    return reg;
}

// Feeding this checksum back into the raw register cancels everything but kCrc8XorOut. The
// parsers' test therefore needs kCrc8Residue to equal kCrc8Table[kCrc8XorOut]; change these
// constants together.
uint8_t crc8(std::span<const uint8_t> data) { return static_cast<uint8_t>(crc8Update(kCrc8Init, data) ^ kCrc8XorOut); }

// An unknown command gives an empty name, which String prints as "()" after the number.
std::string_view cmdName(uint8_t cmd) {
    switch (cmd) {
        case kCmdDiscover: return "Discover";
        case kCmdAssignAddress: return "Assign Address";
        case kCmdStatus: return "Status";
        case kCmdDescription: return "Description";
        case kCmdCapabilities: return "Capabilities";
        case kCmdVersion: return "Version";
        case kCmdReset: return "Reset";
        case kCmdSettings: return "Settings";
        case kCmdReadCurrentData: return "ReadCurrentData";
        case kCmdReadNewData: return "ReadNewData";
        case kCmdReadLastData: return "ReadLastData";
        case kCmdTrigger: return "Trigger";
        case kCmdBootloader: return "Bootloader";
        case kCmdUserConfig: return "UserConfig";
        case kCmdCalibConfig: return "CalibConfig";
        case kCmdLastRsp: return "LastRsp";
        default: return "";
    }
}

// Each of these errors is a function-local static, built on first use, so it can be used during
// static initialisation elsewhere.
const Error& ErrCommand() {
    static const Error e = Error::make("command error");
    return e;
}
const Error& ErrPackage() {
    static const Error e = Error::make("package error");
    return e;
}
const Error& ErrCRC() {
    static const Error e = Error::make("CRC error");
    return e;
}
const Error& ErrSequence() {
    static const Error e = Error::make("sequence number error");
    return e;
}
const Error& ErrDisconnected() {
    static const Error e = Error::make("disconnected");
    return e;
}
const Error& ErrResponseSize() {
    static const Error e = Error::make("error in response size");
    return e;
}

std::string_view OrvaBusStatus::String() const {
    switch (code()) {
        case kStatusOk: return "Ok";
        case kStatusOkPor: return "Ok (Por)";
        case kStatusOkWe: return "Ok (We)";
        case kStatusNotReady: return "Not ready";
        case kStatusCmdError: return "Cmd error";
        case kStatusPkgError: return "Pkg error";
        case kStatusCrcError: return "CRC error";
        default: return "";
    }
}

// "Not ready" yields no error here, which lets transferWaitUntilReady test for it separately and
// keep polling.
orva::Error OrvaBusStatus::Error() const {
    switch (code()) {
        case kStatusCmdError: return ErrCommand();
        case kStatusPkgError: return ErrPackage();
        case kStatusCrcError: return ErrCRC();
        default: return {};
    }
}

// Decimal values separated by spaces, "[1 2 3]", or "[]" when empty. OrvaTxPkg::String relies on
// the closing bracket being the last character.
std::string bytesText(std::span<const uint8_t> data) {
    std::string s = "[";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) s += ' ';
        s += fmt::format("{}", data[i]);
    }
    s += ']';
    return s;
}

// Cmd must fit in five bits, since it is not masked and would spill into the payload flag and
// sequence. The length byte limits Data to 255 bytes.
std::vector<uint8_t> OrvaTxPkg::Pack() {
    std::vector<uint8_t> out;
    out.reserve(Data.size() + 4);
    out.push_back(Addr);
    out.push_back(static_cast<uint8_t>(Cmd | (Seq << 6)));
    if (!Data.empty()) {
        // Without payload both the flag and the length byte are left out. Command 0x02 with
        // sequence 3 and a payload becomes 0x02 | 0xC0 | 0x20 = 0xE2.
        out[1] |= 0x20;
        out.push_back(static_cast<uint8_t>(Data.size() & 0xFF));
        out.insert(out.end(), Data.begin(), Data.end());
    }
    crc = crc8(out);
    out.push_back(crc);
    return out;
}

std::string OrvaTxPkg::String() const {
    std::string data = bytesText(Data);
    std::string check = fmt::format("{}", crc);
    if (SecretTail > 0) {
        // The checksum covers the secret too: a guessed password could be tried against it.
        const size_t shown = Data.size() - std::min<size_t>(SecretTail, Data.size());
        // Six bytes with a SecretTail of 4 print as "[1 2 <4 bytes hidden>]". A tail longer than
        // Data is clamped and hides everything.
        data = bytesText(std::span<const uint8_t>(Data).first(shown));
        data.insert(data.size() - 1, fmt::format("{}<{} bytes hidden>", shown ? " " : "", Data.size() - shown));
        check = "<hidden>";
    }
    std::string body = fmt::format("cmd: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Cmd, cmdName(Cmd), Seq,
                                   Data.size(), data, check);
    if (Addr == 1) return body;
    return fmt::format("addr: {}, {}", Addr, body);
}

// Unlike a request, a response carries its length byte even when empty, giving four bytes in all.
// The flag stays clear then, and RxPkgFromData accepts that form.
std::vector<uint8_t> OrvaRxPkg::Pack() {
    std::vector<uint8_t> out;
    out.reserve(Data.size() + 4);
    out.push_back(Addr);
    out.push_back(static_cast<uint8_t>((Status.value & 0x1F) | (Data.empty() ? 0 : 0x20) | (Seq << 6)));
    out.push_back(static_cast<uint8_t>(Data.size() & 0xFF));
    out.insert(out.end(), Data.begin(), Data.end());
    crc = crc8(out);
    out.push_back(crc);
    return out;
}

std::string OrvaRxPkg::String() const {
    std::string body = fmt::format("status: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Status.value,
                                   Status.String(), Seq, Data.size(), bytesText(Data), crc);
    if (Addr == 1) return body;
    return fmt::format("addr: {}, {}", Addr, body);
}

RxResult RxPkgFromData(std::span<const uint8_t> data) {
    if (data.size() < 2) return {std::nullopt, ErrPackage()};
    uint8_t reg = crc8Update(kCrc8Init, data.first(2));
    OrvaRxPkg p;
    p.Addr = data[0];
    p.Status = static_cast<uint8_t>(data[1] & 0x1F);
    p.Seq = static_cast<uint8_t>(data[1] >> 6);
    // Four or more bytes imply a length byte even with the flag clear; three bytes without the
    // flag are address, status and checksum.
    if ((data[1] & 0x20) != 0 || data.size() >= 4) {
        if (data.size() < 3) return {std::nullopt, ErrPackage()};
        size_t n = data[2];
        reg = crc8Update(reg, data.subspan(2, 1));
        if (data.size() < n + 3) return {std::nullopt, ErrPackage()};
        auto payload = data.subspan(3, n);
        p.Data.assign(payload.begin(), payload.end());
        reg = crc8Update(reg, payload);
        // Bytes after the checksum are ignored.
        if (data.size() >= n + 4) p.crc = data[3 + n];
    } else if (data.size() == 3) {
        p.crc = data[2];
    }
    reg = kCrc8Table[reg ^ p.crc];
    // A checksum mismatch still returns the decoded packet beside the error, while a packet that
    // is too short returns none.
    if (reg != kCrc8Residue) return {std::move(p), ErrCRC()};
    return {std::move(p), {}};
}

TxResult TxPkgFromData(std::span<const uint8_t> data) {
    if (data.size() < 3) return {std::nullopt, ErrPackage()};
    OrvaTxPkg p;
    p.Addr = data[0];
    p.Cmd = static_cast<uint8_t>(data[1] & 0x1F);
    p.Seq = static_cast<uint8_t>(data[1] >> 6);
    size_t end = 2;  // index of the checksum byte
    if (data[1] & 0x20) {
        size_t n = data[2];
        // Length byte and checksum included, a payload of 2 needs 6 bytes, with the checksum at
        // index 5. The size is tested before the payload or checksum is touched.
        if (data.size() < n + 4) return {std::nullopt, ErrPackage()};
        auto payload = data.subspan(3, n);
        p.Data.assign(payload.begin(), payload.end());
        end = 3 + n;
    }
    p.crc = data[end];
    // The range includes the checksum byte itself, which is what brings an intact packet to the
    // fixed residue.
    if (crc8Update(kCrc8Init, data.first(end + 1)) != kCrc8Residue) return {std::move(p), ErrCRC()};
    return {std::move(p), {}};
}

}  // namespace orva::protocol
