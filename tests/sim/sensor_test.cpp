// The simulated sensor through raw request packets on the virtual bus: identification, measuring, events, reset.
#include "support/eventually.h"
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "sim/sensor.h"
#include "sim_helpers.h"

namespace orva::sim {
namespace {

using namespace std::chrono_literals;
namespace proto = orva::protocol;
using testing::exchange;
using testing::request;

constexpr const char* kPath = "/dev/hidraw3";

using orva::test::eventually;

// Reads two bytes, low byte first, without a bounds check: the caller makes sure that at + 1 is
// inside the data.
uint16_t le16(const std::vector<uint8_t>& d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

// A test calls start() once with its configuration and then works through ask(), directly or by
// way of the decoding helpers. Sensor time comes from the manual clock, so conversions and samples
// happen when the test advances it, while the bus itself runs in real time.
class SensorTest : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros can only be used in functions that do.
    void start(SensorConfig cfg) {
        cfg.clock = clock;
        auto s = SimSensor::create(std::move(cfg));
        ASSERT_TRUE(s.ok()) << s.error().message();
        sensor = *s;
        ASSERT_FALSE(bus.plug(sensor, kPath, "1-2.4"));
        // No simulated delay on the bus, so the many small exchanges of a test cost hardly any
        // real time.
        ASSERT_FALSE(bus.setLatency(kPath, 0ms));
        reopen();
    }
    // Also needed after a reset: the sensor leaves the bus and comes back, and the test opens the
    // path anew before it asks again.
    void reopen() {
        auto d = bus.openPath(kPath);
        ASSERT_TRUE(d.ok()) << d.error().message();
        dev = std::move(d).value();
    }

    // One exchange with the next sequence number; the answer must be intact and echo it.
    proto::OrvaRxPkg ask(uint8_t cmd, std::vector<uint8_t> data = {}) {
        // The sequence number has two bits, so it runs 1, 2, 3, 0 and round again.
        seq = static_cast<uint8_t>((seq + 1) % 4);
        auto rx = exchange(*dev, request(cmd, std::move(data), seq));
        // ASSERT cannot be used in a function that returns a value. The failure is recorded and an
        // empty packet returned, so callers must check the size before they index the data.
        if (!rx.Pkg || rx.Err) {
            ADD_FAILURE() << "command " << int(cmd) << ": " << rx.Err.message();
            return {};
        }
        EXPECT_EQ(rx.Pkg->Seq, seq);
        return *rx.Pkg;
    }

    // A multi-part read as the host does it: prefix, offset, then the rest from the new offset.
    std::vector<uint8_t> readParts(uint8_t cmd, std::vector<uint8_t> prefix, int* parts = nullptr) {
        std::vector<uint8_t> out;
        uint16_t offset = 0;
        // The bound turns an answer that never reaches its end into a test failure instead of a
        // hang.
        for (int n = 1; n < 100; ++n) {
            auto d = prefix;
            d.push_back(static_cast<uint8_t>(offset));
            d.push_back(static_cast<uint8_t>(offset >> 8));
            auto rx = ask(cmd, d);
            EXPECT_EQ(rx.Status.code(), proto::kStatusOk);
            if (rx.Data.size() < 2) return out;
            // The count is what remains from the requested offset, this chunk included. If 130
            // bytes came in chunks of 50, the counts would be 130, 80 and 30, and the third chunk,
            // as long as its count, ends the read.
            size_t count = le16(rx.Data, 0);
            std::vector<uint8_t> chunk(rx.Data.begin() + 2, rx.Data.end());
            EXPECT_LE(chunk.size(), kChunkSize);
            out.insert(out.end(), chunk.begin(), chunk.end());
            if (parts) *parts = n;
            if (chunk.size() >= count) return out;
            offset = static_cast<uint16_t>(offset + chunk.size());
        }
        ADD_FAILURE() << "multi-part read does not end";
        return out;
    }

    // Byte 0 of ReadCurrentData: counter and flags.
    std::pair<uint8_t, uint8_t> counterAndFlags() {
        auto rx = ask(proto::kCmdReadCurrentData, {0x01});
        if (rx.Data.empty()) return {0xFF, 0xFF};
        // The counter is the low half of the byte, the flags the high half: 0x35 is counter 5 with
        // flags 3. In the flags, bit 0 means a conversion is active and bit 1 a warning or error.
        // Neither half can reach the 0xFF returned for an empty answer.
        return {rx.Data[0] & 0x0F, rx.Data[0] >> 4};
    }

    // One page of the event buffer from `start`: the events and the more flag.
    std::pair<std::vector<SensorEvent>, bool> eventPage(uint32_t start) {
        // The request is subcommand 2 and a 32-bit stamp. The answer starts with a 32-bit stamp
        // and the more flag, five bytes in all, followed by the events up to the end of the
        // payload.
        proto::Writer w;
        w.WriteUint8(0x02);
        w.WriteUint32(start);
        auto rx = ask(proto::kCmdStatus, w.Bytes());
        EXPECT_EQ(rx.Status.code(), proto::kStatusOk);
        EXPECT_LE(rx.Data.size(), kMaxPayload);
        // Too short for the header: an empty page without the more flag, which also ends the loop
        // in allEvents().
        if (rx.Data.size() < 5) return {};
        proto::Reader r(rx.Data);
        (void)r.ReadUint32();
        bool more = *r.ReadUint8() != 0;
        std::vector<SensorEvent> got;
        // Each event is a 32-bit stamp followed by a dictionary with a single entry, key 1 for a
        // sensor event and key 2 for a system event.
        while (r.Len() > 0) {
            SensorEvent ev;
            ev.ts = *r.ReadUint32();
            proto::DictHandlers h;
            h[1] = [&](proto::Reader& e) {
                ev.status = *e.ReadUint8();
                // Only these two kinds carry the seven extra bytes. Reading them for another
                // status would eat into the next event.
                if (ev.status == kSensorErrorI2C || ev.status == kSensorErrorSPI) {
                    ev.err1 = *e.ReadUint16();
                    ev.err2 = *e.ReadUint32();
                    ev.res = *e.ReadUint8();
                }
                // Returned on purpose: an error from the handler stops the dictionary parser after
                // this entry and leaves the reader at the stamp of the next event. The parser
                // would otherwise take that stamp for another entry.
                return Error::make("one entry");
            };
            h[2] = [&](proto::Reader& e) {
                ev.system = true;
                ev.status = *e.ReadUint8();
                return Error::make("one entry");
            };
            // The error is the expected result here, as it shows that one of the two handlers has
            // run.
            EXPECT_TRUE(r.CompactDictParser(h));
            got.push_back(ev);
        }
        return {got, more};
    }

    // The whole event buffer as a host pages through it: from 0, then from the last stamp received.
    std::vector<SensorEvent> allEvents(int* requests = nullptr) {
        std::vector<SensorEvent> got;
        uint32_t start = 0;
        int n = 0;
        // At most 50 requests, in case the more flag never clears. The break on an empty page
        // skips the increment, so such a request is not counted.
        for (bool more = true; more && n < 50; ++n) {
            auto [page, m] = eventPage(start);
            more = m;
            if (page.empty()) break;  // nothing to ask from
            got.insert(got.end(), page.begin(), page.end());
            // The sensor answers with events later than the given stamp, so the last stamp
            // received continues the read without repeating that event.
            start = got.back().ts;
        }
        if (requests) *requests = n;
        return got;
    }

    // The measured values in channel order, after the byte with counter and flags. The number of
    // floats follows from the payload: 13 bytes are 1 + 3 * 4, three channels.
    std::vector<float> values() {
        auto rx = ask(proto::kCmdReadCurrentData, {0x01});
        proto::Reader r(rx.Data);
        (void)r.ReadUint8();
        std::vector<float> v;
        while (r.Len() >= 4) v.push_back(*r.ReadFloat32());
        return v;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared before the device handle, so the handle is destroyed first and never outlives the
    // bus it was opened on.
    VirtualBus bus;
    std::shared_ptr<SimSensor> sensor;
    std::unique_ptr<link::HidDevice> dev;
    // The number used by the last request; ask() advances it before sending, so a test starts with
    // 1.
    uint8_t seq = 0;
};

TEST_F(SensorTest, DescriptionComesInPartsAndDecodes) {
    auto cfg = climateSensor(4242);
    cfg.firmware.desc = "release candidate";
    start(cfg);
    int parts = 0;
    auto blob = readParts(proto::kCmdDescription, {0x00}, &parts);
    // With a single part the offsets in readParts() would go untested.
    EXPECT_GE(parts, 2);

    proto::Reader r(blob);
    (void)r.ReadUint8();
    // Version numbers come with the minor part first.
    EXPECT_EQ(*r.ReadUint16(), 4);       // minor
    EXPECT_EQ(*r.ReadUint16(), 1);       // major
    EXPECT_EQ(*r.ReadUint16(), 212);     // print number
    EXPECT_EQ(*r.ReadUint16(), 0x0301);  // firmware number
    EXPECT_EQ(*r.ReadUint8(), 1);
    EXPECT_EQ(*r.ReadUint16(), 0x2409);
    EXPECT_EQ(*r.ReadPString(), "release candidate");

    std::string blDesc;
    uint16_t blNumber = 0;
    std::vector<uint8_t> uid;
    uint32_t otpSerial = 0;
    proto::DictHandlers h;
    // A handler has to read its whole entry, unused fields too, since the next entry begins where
    // it stops.
    h[1] = [&](proto::Reader& e) {
        blNumber = *e.ReadUint16();
        (void)e.ReadUint16();
        (void)e.ReadUint16();
        blDesc = *e.ReadPString();
        return Error{};
    };
    h[2] = [&](proto::Reader& e) {
        // The id arrives with its least significant byte first; inserting at the front turns it
        // round.
        for (int i = 0; i < 12; ++i) uid.insert(uid.begin(), *e.ReadUint8());
        return Error{};
    };
    h[4] = [&](proto::Reader& e) {
        otpSerial = *e.ReadUint32();
        return Error{};
    };
    ASSERT_FALSE(r.CompactDictParser(h));
    EXPECT_EQ(blNumber, 0x0300);
    EXPECT_EQ(blDesc, "boot");
    ASSERT_EQ(uid.size(), 12u);
    // 4242 is 0x1092, so the last byte is 0x92 and the one before it 0x10.
    EXPECT_EQ(uid[11], 4242 & 0xFF);  // the serial closes the id, most significant byte first
    EXPECT_EQ(uid[10], 4242 >> 8);
    EXPECT_EQ(otpSerial, 4242u);
}

// One preset per row; the expected values are taken from the same configuration the sensor is
// started with.
struct CapsCase {
    const char* name;
    SensorConfig cfg;
    // Set for the sensor with a sample rate, which then also answers subcommand 3.
    bool extension;
};

class SensorCaps : public SensorTest, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(SensorCaps, CapabilitiesDescribeTheChannels) {
    const auto& c = GetParam();
    start(c.cfg);
    // Subcommand 1 gives a four-byte hash, 2 the capabilities themselves and 3 the extension.
    auto hash = ask(proto::kCmdCapabilities, {0x01});
    EXPECT_EQ(hash.Status.code(), proto::kStatusOk);
    EXPECT_EQ(hash.Data.size(), 4u);

    auto blob = readParts(proto::kCmdCapabilities, {0x02, 0x01});
    proto::Reader r(blob);
    EXPECT_EQ(*r.ReadUint8(), 1);
    EXPECT_EQ(*r.ReadUint8(), c.extension ? 1 : 0);
    uint8_t n = *r.ReadUint8();
    ASSERT_EQ(n, c.cfg.channels.size());
    EXPECT_EQ(*r.ReadUint16(), c.cfg.leadTimeMs);
    EXPECT_EQ(*r.ReadUint16(), c.cfg.conversionTimeMs);
    EXPECT_EQ(*r.ReadUint16(), c.cfg.pauseTimeMs);
    for (int i = 0; i < 3; ++i) (void)r.ReadFloat32();
    EXPECT_EQ(*r.ReadPString(), c.cfg.model);
    // The texts are stored by kind and not by channel: all symbols, then all names, then all
    // units. The member pointers walk them in that order.
    for (auto field : {&ChannelConfig::symbol, &ChannelConfig::name, &ChannelConfig::unit})
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(*r.ReadPString(), c.cfg.channels[i].*field);
    for (size_t i = 0; i < n; ++i) {
        // Digits and mode share a byte: bits 0 to 2 are the digits, bits 3 and 4 the mode. One
        // digit with mode 1 is 0x09.
        uint8_t acc = *r.ReadUint8();
        EXPECT_EQ(acc & 7, c.cfg.channels[i].digits);
        EXPECT_EQ((acc >> 3) & 3, c.cfg.channels[i].mode);
    }
    // Nothing may be left over, or a field has been added that this test does not know.
    EXPECT_EQ(r.Len(), 0u);

    if (c.extension) {
        auto ext = readParts(proto::kCmdCapabilities, {0x03, 0x01});
        proto::Reader x(ext);
        EXPECT_EQ(*x.ReadUint8(), 1);
        // The sample rate is optional and may be dereferenced here because only the row that has
        // one gets this far.
        EXPECT_EQ(*x.ReadFloat32(), *c.cfg.sampleRate);
    } else {
        // Sent by hand with offset 0, since readParts() expects the status to be ok.
        EXPECT_EQ(ask(proto::kCmdCapabilities, {0x03, 0x01, 0, 0}).Status.code(), proto::kStatusCmdError);
    }
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Presets, SensorCaps,
                         ::testing::Values(CapsCase{"climate", climateSensor(11), false},
                                           CapsCase{"vibration", vibrationSensor(12), true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SensorTest, TriggeredConversionTakesItsTimeAndHonoursThePause) {
    start(climateSensor(7));  // 350 ms conversion, 150 ms pause
    clock->advance(1s);       // past warm-up
    auto [c0, f0] = counterAndFlags();
    EXPECT_EQ(f0 & 1, 0);

    EXPECT_EQ(ask(proto::kCmdTrigger).Status.code(), proto::kStatusOk);
    auto [c1, f1] = counterAndFlags();
    // The counter moves when a conversion is complete, not when it is triggered.
    EXPECT_EQ(c1, c0);
    EXPECT_EQ(f1 & 1, 1);  // ConversionActive
    // One millisecond before the end and then exactly at it: the value is there at 350 ms, not
    // later.
    clock->advance(349ms);
    EXPECT_EQ(counterAndFlags().second & 1, 1);
    clock->advance(1ms);
    auto [c2, f2] = counterAndFlags();
    // The mask follows the four-bit counter: after 15 comes 0.
    EXPECT_EQ(c2, (c0 + 1) & 0x0F);
    EXPECT_EQ(f2, 0);

    // Straight after, the next conversion waits for the pause first.
    ask(proto::kCmdTrigger);
    // Triggered right after the previous end, so 150 ms of pause come before the 350 ms of
    // conversion. At 350 ms it is still active, at 500 ms it is done.
    clock->advance(350ms);
    EXPECT_EQ(counterAndFlags().second & 1, 1);
    clock->advance(150ms);
    EXPECT_EQ(counterAndFlags(), std::make_pair(static_cast<uint8_t>((c0 + 2) & 0x0F), uint8_t{0}));
}

TEST_F(SensorTest, CounterWrapsAtSixteen) {
    start(climateSensor(7));
    clock->advance(1s);
    auto c0 = counterAndFlags().first;
    // 17 conversions go once round the 16 values and one further, so the counter wraps whatever it
    // started from. The 500 ms per turn cover pause and conversion.
    for (int i = 0; i < 17; ++i) {
        ask(proto::kCmdTrigger);
        clock->advance(500ms);
    }
    EXPECT_EQ(counterAndFlags().first, (c0 + 17) & 0x0F);
}

TEST_F(SensorTest, ValuesAreRealisticAndVarySlowly) {
    start(climateSensor(7));
    clock->advance(1s);
    std::vector<float> prev;
    bool changed = false;
    for (int i = 0; i < 60; ++i) {
        ask(proto::kCmdTrigger);
        clock->advance(1s);
        auto v = values();
        ASSERT_EQ(v.size(), 3u);
        EXPECT_GT(v[0], 20.0f);
        EXPECT_LT(v[0], 25.0f);
        EXPECT_GT(v[1], 30.0f);
        EXPECT_LT(v[1], 60.0f);
        EXPECT_GT(v[2], 1000.0f);
        EXPECT_LT(v[2], 1030.0f);
        if (!prev.empty()) {
            // Limits the change from one reading to the next, taken a second apart. The flag below
            // it makes sure that a constant value does not pass as a slowly varying one.
            EXPECT_LT(std::fabs(v[0] - prev[0]), 0.2f);
            changed = changed || v[0] != prev[0];
        }
        prev = v;
    }
    EXPECT_TRUE(changed);
}

TEST_F(SensorTest, ReadingsDuringWarmupOrABusErrorAreFlagged) {
    auto cfg = climateSensor(7);
    cfg.warmup = 2s;
    start(cfg);
    ask(proto::kCmdTrigger);
    clock->advance(500ms);  // conversion and pause
    // Half a second after the start the two seconds of warm-up are still running. The reading is
    // complete, so only the warning bit is set.
    EXPECT_EQ(counterAndFlags().second, 0x2);  // WarningError
    clock->advance(2s);
    ask(proto::kCmdTrigger);
    clock->advance(500ms);  // conversion and pause
    EXPECT_EQ(counterAndFlags().second, 0x0);

    // The error lasts from 3 s to 4 s after the start. The first conversion below ends at 3.5 s,
    // inside it; the second is triggered at 4.5 s, after it.
    sensor->injectBusError(kSensorErrorI2C, 0x12, 0x3456, 1, 1s);
    ask(proto::kCmdTrigger);
    clock->advance(500ms);  // conversion and pause
    EXPECT_EQ(counterAndFlags().second, 0x2);
    clock->advance(1s);
    ask(proto::kCmdTrigger);
    clock->advance(500ms);  // conversion and pause
    EXPECT_EQ(counterAndFlags().second, 0x0);
}

TEST_F(SensorTest, ModeRequestsFollowTheSensorsAbilities) {
    start(climateSensor(7));
    // Mode 3 is the autonomous one, which this preset lacks; 7 is no mode at all. Both are refused
    // as command errors.
    EXPECT_EQ(ask(proto::kCmdTrigger, {0x03}).Status.code(), proto::kStatusCmdError);  // no fast mode
    EXPECT_EQ(ask(proto::kCmdTrigger, {0x02}).Status.code(), proto::kStatusOk);
    EXPECT_EQ(ask(proto::kCmdTrigger, {0x01}).Status.code(), proto::kStatusOk);
    EXPECT_EQ(ask(proto::kCmdTrigger, {0x07}).Status.code(), proto::kStatusCmdError);
    // Polling for new data outside autonomous mode is harmless: an empty answer.
    auto rx = ask(proto::kCmdReadNewData);
    EXPECT_EQ(rx.Status.code(), proto::kStatusOk);
    // The status byte and a 32-bit stamp, with no sample block behind them; bit 0, more data
    // waiting, is clear.
    ASSERT_EQ(rx.Data.size(), 5u);
    EXPECT_EQ(rx.Data[0] & 1, 0);
}

TEST_F(SensorTest, AutonomousModeDeliversStampedBlocks) {
    start(vibrationSensor(9));
    ASSERT_EQ(ask(proto::kCmdTrigger, {0x03}).Status.code(), proto::kStatusOk);
    EXPECT_EQ(sensor->mode(), SensorMode::Autonomous);
    EXPECT_EQ(ask(proto::kCmdTrigger).Status.code(), proto::kStatusCmdError);  // it samples by itself
    clock->advance(20ms);  // 20 samples at 1000 Hz

    std::vector<uint16_t> stamps;
    uint32_t lastTs = 0;
    // Twenty reads are enough even if each answer brought a single block.
    for (int i = 0; i < 20; ++i) {
        auto rx = ask(proto::kCmdReadNewData);
        ASSERT_GE(rx.Data.size(), 5u);
        // A block is a 16-bit stamp and four floats, 2 + 4 * 4 = 18 bytes, after a header of 5. An
        // answer of 59 bytes would hold (59 - 5) / 18 = 3 blocks.
        size_t blocks = (rx.Data.size() - 5) / 18;
        EXPECT_EQ((rx.Data.size() - 5) % 18, 0u);
        proto::Reader r(rx.Data);
        uint8_t st = *r.ReadUint8();
        lastTs = *r.ReadUint32();
        for (size_t b = 0; b < blocks; ++b) {
            stamps.push_back(*r.ReadUint16());
            for (int ch = 0; ch < 4; ++ch) {
                float v = *r.ReadFloat32();
                // Only this channel has an expected level; the others are read to move on to the
                // next block.
                if (ch == 2) {
                    EXPECT_NEAR(v, 9.81f, 1.0f);
                }
            }
        }
        if (!(st & 1)) break;
    }
    ASSERT_EQ(stamps.size(), 20u);
    for (size_t i = 1; i < stamps.size(); ++i) {
        // Block stamps are 16 bits wide and wrap. The cast keeps the difference right across the
        // wrap: from 65530 to 26 it gives 32.
        uint16_t step = static_cast<uint16_t>(stamps[i] - stamps[i - 1]);
        EXPECT_TRUE(step == 32 || step == 33) << step;  // 32768 ticks / 1000 samples
    }
    // The header carries the full 32-bit stamp, the blocks only its lower half, so the two are
    // compared in 16 bits.
    EXPECT_EQ(static_cast<uint16_t>(lastTs), stamps.back());  // the last sample was taken just now
    EXPECT_EQ(ask(proto::kCmdTrigger, {0x01}).Status.code(), proto::kStatusOk);
    EXPECT_EQ(sensor->mode(), SensorMode::Normal);
}

TEST_F(SensorTest, FullAutonomousBufferDropsTheOldestAndCountsThem) {
    auto cfg = vibrationSensor(9);
    cfg.bufferSamples = 100;
    start(cfg);
    ask(proto::kCmdTrigger, {0x03});
    clock->advance(250ms);  // 250 samples into room for 100
    // The buffer holds the newest 100 of the 250 samples; the other 150 are counted as lost.
    EXPECT_EQ(sensor->lostSamples(), 150u);
    EXPECT_EQ(sensor->bufferedSamples(), 100u);

    auto first = ask(proto::kCmdReadNewData);
    ASSERT_GE(first.Data.size(), 5u);
    EXPECT_EQ(first.Data[0], 0x03);  // more waiting, and samples were lost
    size_t total = (first.Data.size() - 5) / 18;
    for (int i = 0; i < 100; ++i) {
        auto rx = ask(proto::kCmdReadNewData);
        total += (rx.Data.size() - 5) / 18;
        if (!(rx.Data[0] & 1)) {
            // The loss is reported once: the last answer has neither the lost flag nor more data
            // waiting.
            EXPECT_EQ(rx.Data[0], 0x00);
            break;
        }
    }
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(sensor->producedSamples(), 250u);  // every sample taken was delivered or counted lost
    // A long time unread keeps only the newest samples and counts the rest.
    clock->advance(1h);
    // An hour at 1000 samples per second is 3,600,000. The buffer was empty before, so 100 of them
    // stay and 3,599,900 join the 150 lost earlier.
    EXPECT_EQ(sensor->lostSamples(), 150u + 3600u * 1000u - 100u);
    EXPECT_EQ(sensor->bufferedSamples(), 100u);
}

TEST_F(SensorTest, EventBufferIsReadInPagesByStamp) {
    start(climateSensor(7));
    clock->advance(1s);  // power-up, init, warm-up, ready
    for (int i = 0; i < 12; ++i) {
        // Takes the three kinds of error in turn: UART for 0, 3, 6, I2C for 1, 4, 7, SPI for 2, 5,
        // 8 and so on.
        uint8_t st = i % 3 == 0 ? kSensorErrorUART : (i % 3 == 1 ? kSensorErrorI2C : kSensorErrorSPI);
        sensor->injectBusError(st, static_cast<uint16_t>(0x100 + i), 0xABCD0000u + i, static_cast<uint8_t>(i), 10ms);
        // Longer than the 10 ms of the error, so its recovery is recorded before the next error
        // begins.
        clock->advance(20ms);
    }
    auto want = sensor->events();
    // Four events from the start, and for each of the 12 errors the error itself and the return to
    // ready.
    ASSERT_EQ(want.size(), 4u + 24u);

    int requests = 0;
    auto got = allEvents(&requests);
    EXPECT_GE(requests, 3);
    // The events decoded from the pages must equal the sensor's own list, in order and without
    // gaps or repeats.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got[0].system);
    EXPECT_EQ(got[0].status, kSystemPowerUp);
    EXPECT_EQ(got[3].status, kSensorReady);
    EXPECT_EQ(got[4].status, kSensorErrorUART);
    EXPECT_EQ(got[4].err1, 0);  // UART errors carry no data
    EXPECT_EQ(got[5].status, kSensorReady);
    EXPECT_EQ(got[6].status, kSensorErrorI2C);
    EXPECT_EQ(got[6].err1, 0x101);
    EXPECT_EQ(got[6].err2, 0xABCD0001u);
    EXPECT_EQ(got[6].res, 1);

    // Asking from the last stamp gives an empty page.
    proto::Writer w;
    w.WriteUint8(0x02);
    w.WriteUint32(got.back().ts);
    auto rx = ask(proto::kCmdStatus, w.Bytes());
    EXPECT_EQ(rx.Data.size(), 5u);
    EXPECT_EQ(rx.Data[4], 0);
}

// Events of one tick sharing their stamp, read in pages of a given size.
struct EqualStampPaging {
    const char* name;
    size_t perPage;
    std::vector<size_t> delivered;  // which events the host gets
};

class SensorEqualStamps : public SensorTest, public ::testing::WithParamInterface<EqualStampPaging> {};

TEST_P(SensorEqualStamps, ArePagedByStamp) {
    auto cfg = climateSensor(7);
    // Lets events of one tick keep the same stamp; without it stamps strictly increase, as
    // OldEventsGiveWayToNewOnes checks.
    cfg.equalStamps = true;
    cfg.eventsPerPage = GetParam().perPage;
    start(cfg);
    clock->advance(1s);
    // A duration of zero puts the error and the recovery in the same tick.
    sensor->injectBusError(kSensorErrorUART, 0, 0, 0, 0ms);  // error and recovery in one tick
    auto evs = sensor->events();
    ASSERT_EQ(evs.size(), 6u);  // power-up, init, warm-up, ready, error, ready
    EXPECT_EQ(evs[0].ts, 1u) << "power-up at tick 0 is stamped 1: stamp 0 asks for the whole buffer";
    EXPECT_EQ(evs[1].ts, evs[0].ts);
    EXPECT_EQ(evs[4].ts, static_cast<uint32_t>(kTicksPerSecond));
    EXPECT_EQ(evs[5].ts, evs[4].ts);
    std::vector<SensorEvent> want;
    for (size_t i : GetParam().delivered) want.push_back(evs[i]);
    // With one event per page the first request gives event 0, stamped 1. The next asks for stamps
    // after 1 and so passes over event 1, which shares it, to event 2. Event 5 is missed behind
    // event 4 in the same way. Pages of two hold each pair whole, and nothing is lost.
    EXPECT_EQ(allEvents(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SensorEqualStamps,
    ::testing::Values(EqualStampPaging{"pairs_whole", 2, {0, 1, 2, 3, 4, 5}},
                      // A page that ends inside a group: the next one, asked from its stamp, starts after it.
                      EqualStampPaging{"groups_split", 1, {0, 2, 3, 4}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SensorTest, InjectedAnswersReplaceTheSensorsOwnForTheNextRequestOfTheirCommand) {
    start(climateSensor(555));  // serial 0x022B
    auto own = ask(proto::kCmdDiscover);
    ASSERT_EQ(own.Data.size(), 6u);

    // Status with bit 4 set, the sensor's own payload; then back to normal.
    ASSERT_FALSE(sensor->injectAnswer({proto::kCmdDiscover, 0x11, std::nullopt, std::nullopt}));
    EXPECT_EQ(ask(proto::kCmdTrigger).Status.value, 0) << "other commands are not touched";
    auto rx = ask(proto::kCmdDiscover);
    EXPECT_EQ(rx.Status.value, 0x11);
    EXPECT_EQ(rx.Data, own.Data);
    EXPECT_EQ(ask(proto::kCmdLastRsp).Status.value, 0x11) << "the last answer as it was sent";
    EXPECT_EQ(ask(proto::kCmdDiscover).Status.value, 0);

    // A payload of its own, or the sensor's cut short; several wait in line.
    ASSERT_FALSE(sensor->injectAnswer({proto::kCmdReadCurrentData, std::nullopt, std::vector<uint8_t>{0x35, 1, 2}, std::nullopt}));
    ASSERT_FALSE(sensor->injectAnswer({proto::kCmdReadCurrentData, 2, std::nullopt, 1}));
    EXPECT_EQ(ask(proto::kCmdReadCurrentData, {0x01}).Data, (std::vector<uint8_t>{0x35, 1, 2}));
    rx = ask(proto::kCmdReadCurrentData, {0x01});
    EXPECT_EQ(rx.Status.value, 2);
    EXPECT_EQ(rx.Data.size(), 1u);
    // The line is empty again, so this is the sensor's own answer: one byte of counter and flags
    // and three floats.
    EXPECT_EQ(ask(proto::kCmdReadCurrentData, {0x01}).Data.size(), 13u);

    // A refusal is not carried out; a success is.
    ASSERT_FALSE(sensor->injectAnswer({proto::kCmdReset, 13, std::nullopt, std::nullopt}));
    // A complete reset request: the serial number 555, 0x022B, low byte first in four bytes, then
    // the reset code.
    EXPECT_EQ(ask(proto::kCmdReset, {0x2B, 0x02, 0, 0, 10}).Status.value, 13);
    EXPECT_EQ(sensor->resetCount(), 0u);
    ASSERT_FALSE(sensor->injectAnswer({proto::kCmdReset, 0x12, std::nullopt, std::nullopt}));
    EXPECT_EQ(ask(proto::kCmdReset, {0x2B, 0x02, 0, 0, 10}).Status.value, 0x12);
    // The sensor restarts now, so the rest of the test uses the sensor object and sends nothing
    // over the bus.
    EXPECT_EQ(sensor->resetCount(), 1u);

    // Out of range and therefore refused: a command of 32, a status of 32, and a payload one byte
    // over the limit.
    EXPECT_TRUE(sensor->injectAnswer({32, 0, std::nullopt, std::nullopt}));
    EXPECT_TRUE(sensor->injectAnswer({1, 32, std::nullopt, std::nullopt}));
    EXPECT_TRUE(sensor->injectAnswer({1, std::nullopt, std::vector<uint8_t>(kMaxPayload + 1), std::nullopt}));
}

TEST_F(SensorTest, EventPagesCanBeLimited) {
    auto cfg = climateSensor(7);
    cfg.eventsPerPage = 1;
    start(cfg);
    proto::Writer w;
    w.WriteUint8(0x02);
    w.WriteUint32(0);
    auto rx = ask(proto::kCmdStatus, w.Bytes());
    // The five header bytes and one system event: four bytes of stamp, one that opens its
    // dictionary entry and one of status.
    EXPECT_EQ(rx.Data.size(), 5u + 6u);
    // The more flag is set, as the start left further events behind the first.
    EXPECT_EQ(rx.Data[4], 1);
}

TEST_F(SensorTest, OldEventsGiveWayToNewOnes) {
    auto cfg = climateSensor(7);
    cfg.eventCapacity = 5;
    start(cfg);
    // Ten errors with their recoveries make 20 events for a buffer of 5, all without moving the
    // clock. The stamps must still differ, since a host continues reading from the last one.
    for (int i = 0; i < 10; ++i) sensor->injectBusError(kSensorErrorUART, 0, 0, 0, 0ms);
    auto evs = sensor->events();
    ASSERT_EQ(evs.size(), 5u);
    EXPECT_EQ(evs.back().status, kSensorReady);
    for (size_t i = 1; i < evs.size(); ++i) EXPECT_GT(evs[i].ts, evs[i - 1].ts);
}

TEST_F(SensorTest, ResetRestartsTheSensorAtTheSamePath) {
    start(climateSensor(555));
    // 0x022C is 556, one more than this sensor's serial number, so the reset is refused and the
    // sensor goes on answering.
    EXPECT_EQ(ask(proto::kCmdReset, {0x2C, 0x02, 0, 0, 10}).Status.code(), proto::kStatusCmdError);  // wrong serial
    EXPECT_EQ(sensor->resetCount(), 0u);
    EXPECT_EQ(ask(proto::kCmdDiscover).Status.code(), proto::kStatusOk);

    // Serial 555 = 0x022B, bit 31 set as a host might leave it: still this sensor.
    // (Code 10 would restart it into its bootloader.)
    auto rx = ask(proto::kCmdReset, {0x2B, 0x02, 0x00, 0x80, 3});
    EXPECT_EQ(rx.Status.code(), proto::kStatusOk);
    EXPECT_EQ(sensor->lastResetCode(), 3);
    // From now on it is silent until it is back.
    auto silent = exchange(*dev, request(proto::kCmdDiscover), 50);
    EXPECT_FALSE(silent.Pkg.has_value());

    // Leaving and returning happen in real time, not on the manual clock, so both are polled.
    // Waiting for the absence first keeps the second wait from passing on the old connection.
    EXPECT_TRUE(eventually([&] { return !bus.plugged(kPath); }));
    EXPECT_TRUE(eventually([&] { return bus.plugged(kPath); }));
    EXPECT_EQ(sensor->bootCount(), 2u);
    auto list = bus.enumerate(link::kOrvaVendorId, link::kOrvaProductId);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Path, kPath);
    EXPECT_EQ(list[0].Product, "Qz7");
    reopen();
    EXPECT_EQ(ask(proto::kCmdDiscover).Status.code(), proto::kStatusOk);
    int powerUps = 0;
    for (auto& ev : sensor->events()) powerUps += ev.system && ev.status == kSystemPowerUp;
    // The event buffer outlives the reset: the first power-up is still there next to the new one.
    EXPECT_EQ(powerUps, 2);
}

TEST_F(SensorTest, LastRspRepeatsTheLastAnswerWithTheNewSequence) {
    start(climateSensor(7));
    EXPECT_EQ(ask(proto::kCmdLastRsp).Status.code(), proto::kStatusCmdError);  // nothing to repeat yet
    auto d = ask(proto::kCmdDiscover);
    auto again = ask(proto::kCmdLastRsp);
    EXPECT_EQ(again.Status.code(), proto::kStatusOk);
    EXPECT_EQ(again.Data, d.Data);
    // A repeat does not use up the answer, and ask() checks that each one carries the sequence
    // number of its own request.
    EXPECT_EQ(ask(proto::kCmdLastRsp).Data, d.Data);
}

TEST_F(SensorTest, SlowRequestIsNotReadyUntilDone) {
    start(climateSensor(7));
    // The request is accepted but answered with not ready. The host then fetches the result with
    // LastRsp and does not send the request again; at 200 ms it is still pending, at 600 ms it is
    // there.
    sensor->deferNext(600ms);
    EXPECT_EQ(ask(proto::kCmdDiscover).Status.code(), proto::kStatusNotReady);
    clock->advance(200ms);
    EXPECT_EQ(ask(proto::kCmdLastRsp).Status.code(), proto::kStatusNotReady);
    clock->advance(400ms);
    auto rx = ask(proto::kCmdLastRsp);
    EXPECT_EQ(rx.Status.code(), proto::kStatusOk);
    EXPECT_EQ(rx.Data.size(), 6u);
}

// Requests the sensor must refuse, and how.
struct BadRequest {
    const char* name;
    std::vector<uint8_t> bytes;  // the whole packet
    int status;                  // -1: no answer at all
};

class SensorRefuses : public SensorTest, public ::testing::WithParamInterface<BadRequest> {};

// Writes the packet as raw bytes, so that a broken one reaches the sensor exactly as the row gives
// it.
TEST_P(SensorRefuses, WithTheProperStatusAndEchoedSequence) {
    const auto& c = GetParam();
    start(climateSensor(7));
    // The leading 0 is the report number that goes before the data of a written HID report. What
    // is read back starts with the packet itself.
    std::vector<uint8_t> report{0};
    report.insert(report.end(), c.bytes.begin(), c.bytes.end());
    ASSERT_FALSE(dev->write(report));
    std::vector<uint8_t> buf(64);
    // When no answer is expected the wait is short, since it runs to its end in each such case.
    auto n = dev->read(buf, c.status < 0 ? 100 : 2000);
    ASSERT_TRUE(n.ok());
    if (c.status < 0) {
        // A timeout is a successful read of zero bytes, not an error.
        EXPECT_EQ(*n, 0u);
        return;
    }
    ASSERT_EQ(*n, 64u);
    auto rx = proto::RxPkgFromData(buf);
    ASSERT_TRUE(rx.Pkg.has_value());
    EXPECT_FALSE(rx.Err);
    EXPECT_EQ(rx.Pkg->Status.code(), c.status);
    // The sequence number is in the top two bits of the second byte, and even a packet with a bad
    // checksum gets it back.
    EXPECT_EQ(rx.Pkg->Seq, c.bytes[1] >> 6);
    // The sensor still works afterwards.
    EXPECT_EQ(ask(proto::kCmdDiscover).Status.code(), proto::kStatusOk);
}

// A well-formed packet for the given address; 1 is the one the sensor answers to.
std::vector<uint8_t> packed(uint8_t cmd, std::vector<uint8_t> data, uint8_t seq, uint8_t addr = 1) {
    auto p = request(cmd, std::move(data), seq);
    p.Addr = addr;
    return p.Pack();
}

std::vector<uint8_t> badCrc() {
    auto b = packed(proto::kCmdDiscover, {}, 2);
    // XOR with a value other than zero changes the last byte whatever it was, so the checksum is
    // sure to be wrong.
    b.back() ^= 0x5A;
    return b;
}

// Content errors differ from form errors: an unknown command or subcommand is a command error,
// while a wrong length or a reset with too few bytes is a package error. A packet for another
// address gets no answer at all.
INSTANTIATE_TEST_SUITE_P(
    Requests, SensorRefuses,
    ::testing::Values(BadRequest{"checksum", badCrc(), proto::kStatusCrcError},
                      BadRequest{"unknown_command", packed(20, {}, 3), proto::kStatusCmdError},
                      BadRequest{"unsupported_command", packed(proto::kCmdVersion, {}, 1), proto::kStatusCmdError},
                      BadRequest{"length_past_report", {0x01, 0x61, 0x50, 0x00}, proto::kStatusPkgError},
                      BadRequest{"short_reset", packed(proto::kCmdReset, {1, 2}, 2), proto::kStatusPkgError},
                      BadRequest{"unknown_status_subcommand", packed(proto::kCmdStatus, {0x07}, 1),
                                 proto::kStatusCmdError},
                      BadRequest{"other_address", packed(proto::kCmdDiscover, {}, 1, 5), -1}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orva::sim
