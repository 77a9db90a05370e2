// The simulated sensor's own wire code, pinned to byte strings written by hand
// from the protocol's rules (not produced by the program's packet encoder).
#include <string_view>

#include <gtest/gtest.h>

#include "sim/sensor.h"
#include "sim/wire.h"

namespace orva::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// A 64-byte output report as the bus hands it to the device: the packet, then zeros.
Bytes padded(Bytes b) {
    b.resize(kReportSize, 0);
    return b;
}

TEST(SimWire, Crc8HasTheCheckValueOfCrc8Autosar) {
    std::string_view digits = "123456789";
    EXPECT_EQ(wire::crc8({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()}), 0xDF);
    EXPECT_EQ(wire::crc8(Bytes{}), 0x00);  // 0xFF run over nothing, XOR 0xFF
    EXPECT_EQ(wire::crc8(Bytes{0x01, 0x41}), 0x67);
}

struct RequestCase {
    const char* name;
    Bytes packet;
    wire::Fault fault;
    uint8_t cmd;
    uint8_t seq;
    Bytes data;
};

class SimWireRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SimWireRequest, IsTakenApartByTheRules) {
    const auto& c = GetParam();
    auto got = wire::decodeRequest(padded(c.packet));
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.req.addr, 0x01);
    EXPECT_EQ(got.req.cmd, c.cmd);
    EXPECT_EQ(got.req.seq, c.seq);
    if (c.fault == wire::Fault::None) {
        EXPECT_EQ(got.req.data, c.data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SimWireRequest,
    ::testing::Values(
        // Discover, sequence 1, no data: no length byte, the checksum follows the command byte.
        RequestCase{"discover", {0x01, 0x41, 0x67}, wire::Fault::None, 1, 1, {}},
        // Reset, sequence 2, one data byte: data flag 0x20, length 1.
        RequestCase{"one_data_byte", {0x01, 0xA7, 0x01, 0x0A, 0x4F}, wire::Fault::None, 7, 2, {0x0A}},
        RequestCase{"sequence_3", {0x01, 0xC1, 0x84}, wire::Fault::None, 1, 3, {}},
        // Checksum of CRC-8/SMBUS (polynomial 0x07, register from 0) instead.
        RequestCase{"other_crc", {0x01, 0x41, 0xD5}, wire::Fault::Checksum, 1, 1, {}},
        // Data sent without the data flag: the length byte is taken for the checksum.
        RequestCase{"data_without_flag", {0x01, 0x87, 0x01, 0x0A, 0x4F}, wire::Fault::Checksum, 7, 2, {}},
        // A length of 61 puts the checksum past the 64-byte report.
        RequestCase{"length_past_report", {0x01, 0x61, 0x3D}, wire::Fault::Truncated, 1, 1, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SimWire, AnswersCarryTheLengthByteAlwaysAndTheChecksumLast) {
    EXPECT_EQ(wire::encodeAnswer(1, 0, 1, {}), (Bytes{0x01, 0x40, 0x00, 0x0C}));
    EXPECT_EQ(wire::encodeAnswer(1, 0, 3, {}), (Bytes{0x01, 0xC0, 0x00, 0x0B}));
    EXPECT_EQ(wire::encodeAnswer(1, 15, 1, {}), (Bytes{0x01, 0x4F, 0x00, 0x48}));
    EXPECT_EQ(wire::encodeAnswer(1, 0, 1, Bytes{0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02}),
              (Bytes{0x01, 0x60, 0x06, 0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02, 0xFB}));
}

TEST(SimWire, PayloadPrimitivesAreLittleEndian) {
    auto b = wire::Out().u16(0x1234).u32(0x12345678).f32(1.0f).text("AB").bytes();
    EXPECT_EQ(b, (Bytes{0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F, 0x02, 0x41, 0x42}));
    // Compact-dictionary entries: key number << 3 | size code (0: one byte, 1-6: 2s bytes, 7: length byte).
    EXPECT_EQ(wire::Out().entry(1, Bytes{0x03}).bytes(), (Bytes{0x08, 0x03}));
    EXPECT_EQ(wire::Out().entry(2, Bytes(12, 0xAA)).bytes()[0], 0x16);
    auto odd = wire::Out().entry(4, Bytes(11, 0xBB)).bytes();
    EXPECT_EQ(odd.size(), 13u);
    EXPECT_EQ(odd[0], 0x27);
    EXPECT_EQ(odd[1], 11);
}

// The whole road through the virtual bus: raw output reports in, raw input reports out.
class SimWireOnTheBus : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = SimSensor::create(climateSensor(123456789));  // serial 0x075BCD15
        ASSERT_TRUE(s.ok());
        ASSERT_FALSE(bus.plug(*s, "/dev/hidraw3"));
        ASSERT_FALSE(bus.setLatency("/dev/hidraw3", Duration::zero()));
        dev = std::move(bus.openPath("/dev/hidraw3")).value();
    }
    Bytes answer(Bytes packet) {
        packet.insert(packet.begin(), 0x00);  // report number
        EXPECT_FALSE(dev->write(packet));
        Bytes in(64);
        auto n = dev->read(in, 2000);
        EXPECT_TRUE(n.ok() && *n == 64u);
        return in;
    }
    VirtualBus bus;
    std::unique_ptr<link::HidDevice> dev;
};

TEST_F(SimWireOnTheBus, SensorAnswersDiscoverInAPaddedReport) {
    EXPECT_EQ(answer({0x01, 0x41, 0x67}),
              padded({0x01, 0x60, 0x06, 0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02, 0xFB}));
    EXPECT_EQ(answer({0x01, 0xC1, 0x84}),
              padded({0x01, 0xE0, 0x06, 0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02, 0x78}));
}

TEST_F(SimWireOnTheBus, SensorRefusesBrokenPacketsEchoingTheSequence) {
    EXPECT_EQ(answer({0x01, 0x41, 0xD5}), padded({0x01, 0x4F, 0x00, 0x48}));              // CRC error
    EXPECT_EQ(answer({0x01, 0x87, 0x01, 0x0A, 0x4F}), padded({0x01, 0x8F, 0x00, 0xDB}));  // CRC error
    EXPECT_EQ(answer({0x01, 0x61, 0x3D}), padded({0x01, 0x4E, 0x00, 0xA1}));              // package error
}

}  // namespace
}  // namespace orva::sim
