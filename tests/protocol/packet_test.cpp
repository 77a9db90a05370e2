// Packet wire forms, checksum, status texts and packet texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/packet.h"

namespace orva::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Pads a packet with zeros to the 64 bytes of a report. Input longer than that would be cut, but
// the longest packet used here, 60 data bytes plus 4, fits exactly.
Bytes report(Bytes b) {
    b.resize(64, 0);
    return b;
}

TEST(Crc8, CheckValueResidueAndTable) {
    const std::string digits = "123456789";
    // 0xDF is the expected checksum of the nine ASCII digits, so a change to the start value, the
    // table or the final step shows up here.
    EXPECT_EQ(crc8(std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0xDF);
    // Any message followed by its checksum leaves the residue in the register.
    for (Bytes msg : {Bytes{}, Bytes{0x00}, Bytes{0x01, 0x41}, Bytes{0xFF, 0xFF, 0xFF}, Bytes{1, 2, 3, 4, 5, 6, 7}}) {
        msg.push_back(crc8(msg));
        // The residue is the same for each message, the empty one included, so a receiver can run
        // the register over data and checksum together and compare with one constant.
        EXPECT_EQ(crc8Update(kCrc8Init, msg), kCrc8Residue);
    }
    EXPECT_EQ(kCrc8Table[0], 0x00);
    // Entry 1 pins the polynomial the table was built from.
    EXPECT_EQ(kCrc8Table[1], 0x2F);
}

struct PackCase {
    OrvaTxPkg pkg;
    Bytes wire;
};

TEST(OrvaTxPkg, PacksToWireBytes) {
    // The second byte packs three fields: sequence number in the top two bits, data flag 0x20,
    // command in the low five. 0x41 is sequence 1 with command 1; 0xA7 is 0x80 for sequence 2,
    // plus 0x20, plus command 7. Only with data does a length byte follow.
    const PackCase cases[] = {
        {{1, kCmdDiscover, {}, 1}, {0x01, 0x41, 0x67}},
        {{1, kCmdReset, {0x0A}, 2}, {0x01, 0xA7, 0x01, 0x0A, 0x4F}},
    };
    // Taken by value because Pack() also stores the checksum in the packet's crc field, and the
    // table is const.
    for (auto c : cases) {
        Bytes got = c.pkg.Pack();
        EXPECT_EQ(got, c.wire);
        EXPECT_EQ(c.pkg.crc, c.wire.back());
    }
    // Sizes: 3 bytes without data, n + 4 with.
    OrvaTxPkg big{1, kCmdUserConfig, Bytes(60, 0xAB), 3};
    // 60 data bytes plus address, command, length and checksum fill a 64-byte report completely.
    Bytes wire = big.Pack();
    ASSERT_EQ(wire.size(), 64u);
    EXPECT_EQ(wire[1], kCmdUserConfig | 0x20 | 0xC0);
    EXPECT_EQ(wire[2], 60);
}

TEST(RxPkgFromData, DecodesReportsWithPadding) {
    // 0x40 is sequence 1 with status 0 and no data flag. The third byte is a zero length and the
    // checksum comes fourth; the zeros after it are padding and must be ignored.
    auto r = RxPkgFromData(report({0x01, 0x40, 0x00, 0x0C}));
    ASSERT_TRUE(r.Pkg);
    EXPECT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Pkg->Addr, 1);
    EXPECT_EQ(r.Pkg->Status, 0);
    EXPECT_EQ(r.Pkg->Seq, 1);
    EXPECT_TRUE(r.Pkg->Data.empty());
    EXPECT_EQ(r.Pkg->crc, 0x0C);
    EXPECT_TRUE(r.Pkg->IsOk());

    // A damaged checksum keeps the record.
    auto bad = RxPkgFromData(report({0x01, 0x40, 0x00, 0x0D}));
    ASSERT_TRUE(bad.Pkg);
    // Pkg and Err are both set here, so having a record does not by itself mean that its checksum
    // was right.
    EXPECT_EQ(bad.Err, ErrCRC());
    EXPECT_EQ(bad.Pkg->Seq, 1);
}

TEST(RxPkgFromData, RoundTripsSensorPackets) {
    for (int status : {0, 1, 2, 5, 13, 14, 15, 0x15}) {
        for (size_t n : {0u, 1u, 5u, 60u}) {
            OrvaRxPkg p;
            p.Addr = 1;
            p.Status = static_cast<uint8_t>(status);
            // The sequence number has two bits on the wire, so it is kept below 4; these sizes
            // give 0, 1, 1 and 0.
            p.Seq = static_cast<uint8_t>(n % 4);
            for (size_t i = 0; i < n; ++i) p.Data.push_back(static_cast<uint8_t>(i * 7));
            Bytes wire = p.Pack();
            // An answer carries its length byte even without data, so the empty one takes 4 bytes
            // where an empty request takes 3.
            EXPECT_EQ(wire.size(), n + 4);
            // With 60 data bytes the packet already fills the report and there is no padding; the
            // smaller sizes are followed by zeros.
            auto r = RxPkgFromData(report(wire));
            ASSERT_TRUE(r.Pkg);
            EXPECT_FALSE(r.Err);
            EXPECT_EQ(r.Pkg->Status, status);
            EXPECT_EQ(r.Pkg->Seq, p.Seq);
            EXPECT_EQ(r.Pkg->Data, p.Data);
            EXPECT_EQ(r.Pkg->crc, p.crc);
        }
    }
}

struct ShortCase {
    const char* name;
    Bytes input;
    bool record;
    // Read only when record is true; without a record the error has to be ErrPackage.
    bool crcErr;
};

TEST(RxPkgFromData, ShortAndBrokenInputs) {
    OrvaRxPkg three;
    three.Addr = 1;
    Bytes threeWire = three.Pack();  // 01 00 00 crc: length byte present
    // Without the data flag and with 3 bytes the third byte is the checksum.
    Bytes two{0x01, 0x40};
    Bytes threeNoLen{0x01, 0x40, crc8(two)};
    // What is missing decides the result. If the header or the announced data is incomplete, there
    // is no record: a length of 3 needs 7 bytes in all and only 5 are given. If only the checksum
    // is missing, the record is kept and ErrCRC is reported.
    const ShortCase cases[] = {
        {"empty", {}, false, false},
        {"one byte", {0x01}, false, false},
        {"two bytes with data flag", {0x01, 0x60}, false, false},
        {"length beyond report", report({0x01, 0x60, 0xFF}), false, false},
        {"length beyond input", {0x01, 0x60, 0x03, 0xAA, 0xBB}, false, false},
        {"two bytes without flag", two, true, true},
        {"three bytes without flag", threeNoLen, true, false},
        {"data without checksum", {0x01, 0x60, 0x01, 0xAA}, true, true},
        {"wire form of an empty answer", threeWire, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RxPkgFromData(c.input);
        EXPECT_EQ(r.Pkg.has_value(), c.record);
        if (!c.record) {
            EXPECT_EQ(r.Err, ErrPackage());
        } else if (c.crcErr) {
            EXPECT_EQ(r.Err, ErrCRC());
        } else {
            EXPECT_FALSE(r.Err) << r.Err.message();
        }
    }
}

TEST(TxPkgFromData, DecodesRequestsAsTheSensorSeesThem) {
    OrvaTxPkg req{1, kCmdReset, {0x15, 0xCD, 0x5B, 0x07, 0x0A}, 2};
    Bytes wire = req.Pack();
    auto r = TxPkgFromData(report(wire));
    ASSERT_TRUE(r.Pkg);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Pkg->Cmd, kCmdReset);
    EXPECT_EQ(r.Pkg->Seq, 2);
    EXPECT_EQ(r.Pkg->Data, req.Data);

    OrvaTxPkg empty{1, kCmdLastRsp, {}, 3};
    auto e = TxPkgFromData(report(empty.Pack()));
    ASSERT_TRUE(e.Pkg);
    EXPECT_FALSE(e.Err);
    EXPECT_EQ(e.Pkg->Cmd, kCmdLastRsp);
    EXPECT_TRUE(e.Pkg->Data.empty());

    // Index 3 is the first data byte, after address, command and length. Header and length stay
    // intact, so the request is still decoded and only the checksum fails.
    wire[3] ^= 0x40;
    auto bad = TxPkgFromData(report(wire));
    ASSERT_TRUE(bad.Pkg);
    EXPECT_EQ(bad.Err, ErrCRC());

    // Two bytes are too short for a request, although an answer of two bytes still yields a
    // record. The next input announces 5 data bytes and holds only 2 more.
    EXPECT_EQ(TxPkgFromData(Bytes{0x01, 0x41}).Err, ErrPackage());
    EXPECT_EQ(TxPkgFromData(Bytes{0x01, 0x61, 0x05, 0x00, 0x00}).Err, ErrPackage());
}

TEST(OrvaBusStatus, TextsErrorsAndTests) {
    struct Row {
        uint8_t code;
        const char* text;
        // Null means that the status maps to no error, which is also the case for "Not ready" and
        // for the unnamed code 3.
        const Error* err;
        bool ok, notReady;
    };
    // Only the low four bits choose the meaning: 0x15 reads as 5, 0x1F as 15 and 0x10 as 0. Code 3
    // has no text and is neither ok, nor not ready, nor an error.
    const Row rows[] = {
        {0, "Ok", nullptr, true, false},           {1, "Ok (Por)", nullptr, true, false},
        {2, "Ok (We)", nullptr, true, false},      {3, "", nullptr, false, false},
        {5, "Not ready", nullptr, false, true},    {0x15, "Not ready", nullptr, false, true},
        {13, "Cmd error", &ErrCommand(), false, false}, {14, "Pkg error", &ErrPackage(), false, false},
        {15, "CRC error", &ErrCRC(), false, false},     {0x1F, "CRC error", &ErrCRC(), false, false},
        {0x10, "Ok", nullptr, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        OrvaBusStatus s(r.code);
        EXPECT_EQ(s.String(), r.text);
        if (r.err)
            EXPECT_EQ(s.Error(), *r.err);
        else
            EXPECT_FALSE(s.Error());
        EXPECT_EQ(s.IsOk(), r.ok);
        EXPECT_EQ(s.NotReady(), r.notReady);
    }
    EXPECT_EQ(ErrCommand().message(), "command error");
    EXPECT_EQ(ErrPackage().message(), "package error");
    EXPECT_EQ(ErrCRC().message(), "CRC error");
    EXPECT_EQ(ErrSequence().message(), "sequence number error");
    EXPECT_EQ(ErrDisconnected().message(), "disconnected");
    // The predefined errors are compared by identity, not by text: a new error with the same
    // message is not equal to ErrCRC().
    EXPECT_NE(ErrCRC(), Error::make("CRC error"));
}

TEST(PacketText, RequestsAndResponses) {
    OrvaTxPkg req{1, kCmdReset, {0x0A, 0xFF}, 2};
    // Fills in crc, which the text prints; the request below is never packed and shows 0. Address
    // 1 is left out of the text, other addresses are put in front.
    req.Pack();
    EXPECT_EQ(req.String(), fmt::format("cmd: 7 (Reset), seq: 2, len: 2, data: [10 255], crc: {}", req.crc));
    OrvaTxPkg other{3, 20, {}, 0};
    EXPECT_EQ(other.String(), "addr: 3, cmd: 20 (), seq: 0, len: 0, data: [], crc: 0");

    // 0x55 is 0x40 for sequence 1 plus status 0x15, with no data flag. The checksum is not checked
    // here, since the record is there either way. The text prints the full code, 21, but names it
    // by its low four bits.
    auto r = RxPkgFromData(report({0x01, 0x55, 0x00}));  // status 0x15, seq 1
    ASSERT_TRUE(r.Pkg);
    EXPECT_TRUE(r.Pkg->NotReady());
    EXPECT_EQ(r.Pkg->String(), "status: 21 (Not ready), seq: 1, len: 0, data: [], crc: 0");
    OrvaRxPkg fromTwo;
    fromTwo.Addr = 2;
    fromTwo.Status = 13;
    fromTwo.Data = {1};
    fromTwo.crc = 9;
    EXPECT_EQ(fromTwo.String(), "addr: 2, status: 13 (Cmd error), seq: 0, len: 1, data: [1], crc: 9");
}

TEST(CmdName, Table) {
    EXPECT_EQ(cmdName(kCmdAssignAddress), "Assign Address");
    EXPECT_EQ(cmdName(kCmdReadLastData), "ReadLastData");
    EXPECT_EQ(cmdName(kCmdCalibConfig), "CalibConfig");
    EXPECT_EQ(cmdName(kCmdLastRsp), "LastRsp");
    // Numbers without a command give an empty name, which is why command 20 above prints as "20
    // ()".
    EXPECT_EQ(cmdName(0), "");
    EXPECT_EQ(cmdName(14), "");
}

}  // namespace
}  // namespace orva::protocol
