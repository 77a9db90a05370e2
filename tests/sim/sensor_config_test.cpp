// The simulated sensor's configuration store: factory records, the Start/Data/End
// exchanges with their refusals, locks, the time to store, and what survives a restart.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "device/password_hash.h"
#include "protocol/config_records.h"
#include "protocol/config_transfer.h"
#include "sim/config_record.h"
#include "sim/scenario.h"
#include "sim/sensor.h"
#include "sim_helpers.h"
#include "support/temp_dir.h"

namespace orva::sim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Both records are handled by the same exchange and differ only in the command byte. The first
// payload byte picks the step: 1, 2, 3 are Start, Data and End of a write, 4, 5, 6 those of a
// read.
constexpr uint8_t kUser = protocol::kCmdUserConfig;
constexpr uint8_t kCal = protocol::kCmdCalibConfig;

// Low byte first, as ids, lengths and offsets go over the wire; bits above the lower 16 are
// dropped.
Bytes le16(size_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// Joins the fields of a request in the order given. An empty part adds nothing, which is how an
// optional unlock hash is left out.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Tests call plug() first, then talk to the sensor through ask() and the helpers built on it. The
// state directory and the clock belong to the fixture and not to one sensor, so a second plug() in
// the same test acts as a restart on the stored state.
class SensorConfigTest : public ::testing::Test {
public:
    void SetUp() override {
        dir = test::makeTempDir("orva-sim-config");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // The bus lets go of its sensor before the state files under it are removed.
        bus.reset();
        fs::remove_all(dir);
    }

    // A climate sensor (state in the test's directory, on the test's clock) on a fresh bus.
    std::shared_ptr<SimSensor> plug(SensorConfig cfg = climateSensor(100234)) {
        // Set even for a configuration the test supplies, so no sensor keeps its state elsewhere
        // or runs on real time.
        cfg.stateDir = dir.string();
        cfg.clock = clock;
        auto s = *SimSensor::create(cfg);
        // Replacing the bus drops the previous one together with whatever was plugged there, so
        // the same path is free again on each call.
        bus = std::make_unique<VirtualBus>();
        EXPECT_FALSE(bus->plug(s, "/dev/hidraw3"));
        EXPECT_FALSE(bus->setLatency("/dev/hidraw3", 0ms));
        dev = bus->openPath("/dev/hidraw3").value();
        return s;
    }

    // One request; the packet status and the payload of the answer.
    std::pair<uint8_t, Bytes> ask(uint8_t cmd, Bytes data) {
        // Both conditions matter: a packet may be there and still come with an error. Without a
        // packet the status is 0xFF, so the caller goes on with a value that matches no expected
        // one.
        auto rx = testing::exchange(*dev, testing::request(cmd, std::move(data)));
        EXPECT_TRUE(rx.Pkg && !rx.Err) << rx.Err.message();
        if (!rx.Pkg) return {0xFF, {}};
        return {rx.Pkg->Status.code(), rx.Pkg->Data};
    }
    // The configuration status of one request (0xFF for an answer without one).
    uint8_t cfgStatus(uint8_t cmd, Bytes data) {
        // Two layers of status: the packet status must be 0 before the first payload byte counts
        // as the configuration status. A packet error and an empty payload both end up as 0xFF
        // here; use ask() to tell them apart.
        auto [st, d] = ask(cmd, std::move(data));
        return st == 0 && !d.empty() ? d[0] : 0xFF;
    }

    // A whole read with raw requests: the record bytes.
    Bytes readRecord(uint8_t cmd, Bytes unlock = {}) {
        // The answer to a read Start has five bytes: status, id and length, the last two low byte
        // first. Anything else, a refusal included, gives an empty record.
        auto [st, start] = ask(cmd, cat({{4}, unlock}));
        EXPECT_EQ(start.size(), 5u);
        if (start.size() != 5 || start[0] != protocol::kConfigOk) return {};
        // The shift binds tighter than the OR: bytes 0x2C and 0x01 give 0x2C | 0x100, which is
        // 300.
        const size_t len = start[3] | start[4] << 8;
        Bytes rec;
        while (rec.size() < len) {
            // The number of bytes collected so far is the next offset, so pieces of differing size
            // still join without gaps.
            auto [s2, piece] = ask(cmd, cat({{5}, le16(rec.size())}));
            EXPECT_EQ(piece.at(0), protocol::kConfigOk);
            EXPECT_LE(piece.size(), 60u);
            // A piece with nothing after its status byte would leave the offset unchanged and the
            // loop would ask for it forever.
            if (piece.size() < 2) break;
            rec.insert(rec.end(), piece.begin() + 1, piece.end());
        }
        EXPECT_EQ(cfgStatus(cmd, {6}), protocol::kConfigOk);
        return rec;
    }

    // Start and Data of a write, in 57-byte pieces; the status of the first refusal or Ok.
    uint8_t sendRecord(uint8_t cmd, uint16_t id, const Bytes& rec, Bytes unlock = {}) {
        // Start announces id and total length, with the unlock hash last if there is one. End is
        // left to the caller, who chooses whether to send a lock hash and which status to expect.
        if (uint8_t st = cfgStatus(cmd, cat({{1}, le16(id), le16(rec.size()), unlock})); st != protocol::kConfigOk) return st;
        // 57 record bytes plus the step byte and two offset bytes make 60, the size readRecord()
        // also allows for an answer. A record of 150 bytes goes out at offsets 0, 57 and 114, the
        // last piece holding 36.
        for (size_t off = 0; off < rec.size(); off += 57) {
            Bytes piece(rec.begin() + static_cast<std::ptrdiff_t>(off),
                        rec.begin() + static_cast<std::ptrdiff_t>(std::min(rec.size(), off + 57)));
            if (uint8_t st = cfgStatus(cmd, cat({{2}, le16(off), piece})); st != protocol::kConfigOk) return st;
        }
        return protocol::kConfigOk;
    }

    static Bytes userRecord(const std::string& name) {
        protocol::UserConfig u;
        u.Id = 2;
        // The body is optional and has to be created before a field can be set. Pack() then seals
        // the record with a CRC in its last two bytes.
        u.Config.emplace().Name = name;
        return *u.Pack();
    }

    fs::path dir;
    // Shared by all sensors of a test; stored writes become ready when the test advances it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<VirtualBus> bus;
    std::unique_ptr<link::HidDevice> dev;
};

TEST_F(SensorConfigTest, FactoryRecordsDescribeTheChannels) {
    auto s = plug();
    protocol::UserConfig u;
    ASSERT_TRUE(u.Unpack(readRecord(kUser)).ok());
    EXPECT_EQ(u.Config->Name, "Orva Climate 3");
    ASSERT_EQ(u.Config->ChannelConfig->size(), 3u);
    // Channels are looked up by their number, counted from 0, not by their position in the record.
    EXPECT_EQ(u.Config->ChannelConfig->at(1).Symbol, "RH");
    EXPECT_EQ(u.Config->ChannelConfig->at(1).ConversionFactors.A1, 1.0f);

    protocol::CalibrationConfig c;
    const Bytes rec = readRecord(kCal);
    ASSERT_TRUE(c.Unpack(rec).ok());
    EXPECT_EQ(c.Id, 101);
    const auto& body = *c.Config;
    ASSERT_EQ(body.ChannelConfig->size(), 3u);
    EXPECT_EQ(body.ChannelConfig->at(2).Unit, "hPa");
    EXPECT_LT(body.ChannelConfig->at(0).CalibrationRange.Start, 22.5f);
    EXPECT_GT(body.ChannelConfig->at(0).CalibrationRange.End, 22.5f);
    // Two years of 365 days, 63,072,000 seconds, with no leap day counted.
    EXPECT_EQ(body.Validity.sec - body.ChangeDate.sec, 2 * 365 * 86400);
    // The signed form, not signed: type 0, length 0 just before the CRC.
    EXPECT_EQ(rec[rec.size() - 4], 0);
    EXPECT_EQ(rec[rec.size() - 3], 0);
    // The bytes read in pieces over the bus must equal the record the sensor object holds.
    EXPECT_EQ(s->configRecord(kCal), rec);
}

TEST_F(SensorConfigTest, AWriteIsStoredAfterAWhileAndLockedWithTheEndHash) {
    auto s = plug();
    const Bytes rec = userRecord(std::string(100, 'n'));  // three pieces
    // The hash depends on the password and the serial number, so the number here must be the one
    // plug() uses by default.
    const Bytes lock = device::CreatePasswordHash("pw", 100234).value();
    ASSERT_EQ(sendRecord(kUser, 2, rec), protocol::kConfigOk);
    // End is repeated unchanged to ask whether storing is done. With the clock moved by 200 ms it
    // is still busy, at 260 ms in all it is finished.
    EXPECT_EQ(cfgStatus(kUser, cat({{3}, lock})), protocol::kConfigNotReady);
    clock->advance(200ms);
    EXPECT_EQ(cfgStatus(kUser, cat({{3}, lock})), protocol::kConfigNotReady);
    clock->advance(60ms);
    EXPECT_EQ(cfgStatus(kUser, cat({{3}, lock})), protocol::kConfigOk);
    EXPECT_EQ(s->configRecord(kUser), rec);
    EXPECT_EQ(s->configLock(kUser), lock);
    // The lock does not stop a read that gives no hash at all.
    EXPECT_EQ(readRecord(kUser), rec);

    // Locked now: a write needs the hash at Start; a read that gives a wrong one is refused.
    EXPECT_EQ(cfgStatus(kUser, cat({{1}, le16(2), le16(rec.size())})), protocol::kConfigPasswordError);
    // The right password hashed for a neighbouring serial number does not open the lock.
    EXPECT_EQ(cfgStatus(kUser, cat({{1}, le16(2), le16(rec.size()), device::CreatePasswordHash("pw", 100235).value()})),
              protocol::kConfigPasswordError);
    auto [st, refused] = ask(kUser, cat({{4}, device::CreatePasswordHash("nope", 100234).value()}));
    // A refused read Start keeps the five-byte form: the status, id 2 and a length of 0.
    EXPECT_EQ(refused, (Bytes{protocol::kConfigPasswordError, 2, 0, 0, 0}));
    EXPECT_EQ(readRecord(kUser, lock), rec);
    // Written again without a lock hash at End: unlocked.
    ASSERT_EQ(sendRecord(kUser, 2, rec, lock), protocol::kConfigOk);
    EXPECT_EQ(cfgStatus(kUser, {3}), protocol::kConfigNotReady);
    clock->advance(300ms);
    EXPECT_EQ(cfgStatus(kUser, {3}), protocol::kConfigOk);
    EXPECT_TRUE(s->configLock(kUser).empty());
}

TEST_F(SensorConfigTest, RefusalsCarryTheMatchingStatus) {
    const Bytes good = userRecord("x");
    Bytes badCrc = good;
    // One flipped bit in the body, with the CRC left as it was, so the two no longer agree.
    badCrc[6] ^= 1;
    Bytes otherId = good;  // a record of id 101, sealed correctly, sent as a user record
    otherId[0] = 101;
    // The CRC covers all but its own two bytes and is stored low byte first. It has to be
    // recomputed for the changed id, or End would report the CRC and never reach the id.
    const uint16_t crc = protocol::crc16Arc(Bytes(otherId.begin(), otherId.end() - 2));
    otherId[otherId.size() - 2] = static_cast<uint8_t>(crc);
    otherId[otherId.size() - 1] = static_cast<uint8_t>(crc >> 8);
    struct Case {
        const char* what;
        std::function<uint8_t(SensorConfigTest&)> run;
        uint8_t want;
    };
    // Each case returns the status of its last request; the statuses of the steps leading up to it
    // are not checked.
    const Case cases[] = {
        {"wrong id at Start", [](SensorConfigTest& t) { return t.cfgStatus(kUser, cat({{1}, le16(101), le16(20)})); },
         protocol::kConfigIdentError},
        {"empty record", [](SensorConfigTest& t) { return t.cfgStatus(kUser, cat({{1}, le16(2), le16(0)})); },
         protocol::kConfigSizeError},
        {"record beyond the flash page",
         [](SensorConfigTest& t) { return t.cfgStatus(kCal, cat({{1}, le16(101), le16(config::kMaxRecord + 1)})); },
         protocol::kConfigSizeError},
        {"data beyond the length",
         [&](SensorConfigTest& t) {
             t.cfgStatus(kUser, cat({{1}, le16(2), le16(good.size())}));
             // Starts at the last announced byte and brings two: for a length of 20 that is 19 + 2
             // = 21, one too many.
             return t.cfgStatus(kUser, cat({{2}, le16(good.size() - 1), {1, 2}}));
         },
         protocol::kConfigSizeError},
        {"data without Start", [](SensorConfigTest& t) { return t.cfgStatus(kUser, cat({{2}, le16(0), {1}})); },
         protocol::kConfigDataError},
        {"End with bytes missing",
         [&](SensorConfigTest& t) {
             // Announces one byte more than the next request delivers, so the gap is found at End.
             t.cfgStatus(kUser, cat({{1}, le16(2), le16(good.size() + 1)}));
             t.cfgStatus(kUser, cat({{2}, le16(0), good}));
             return t.cfgStatus(kUser, {3});
         },
         protocol::kConfigSizeError},
        {"bad CRC",
         [&](SensorConfigTest& t) {
             t.sendRecord(kUser, 2, badCrc);
             return t.cfgStatus(kUser, {3});
         },
         protocol::kConfigCrcError},
        {"record of another id",
         [&](SensorConfigTest& t) {
             // Start names id 2 and is accepted; the 101 inside the record comes to light when End
             // checks the content.
             t.sendRecord(kUser, 2, otherId);
             return t.cfgStatus(kUser, {3});
         },
         protocol::kConfigIdentError},
        {"End of the other record",
         [&](SensorConfigTest& t) {
             // The open write belongs to the user record, so End on the calibration command finds
             // no write of its own.
             t.sendRecord(kUser, 2, good);
             return t.cfgStatus(kCal, {3});
         },
         protocol::kConfigDataError},
        {"read Data without Start", [](SensorConfigTest& t) { return t.cfgStatus(kCal, cat({{5}, le16(0)})); },
         protocol::kConfigDataError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sensor per case, so a transfer left open by one cannot change the outcome of the
        // next.
        auto s = plug();
        const Bytes before = s->configRecord(kUser);
        EXPECT_EQ(c.run(*this), c.want);
        EXPECT_EQ(s->configRecord(kUser), before) << "nothing stored";
    }
}

TEST_F(SensorConfigTest, MalformedRequestsArePackageErrors) {
    plug();
    // Wrong by their length alone: no step byte, a Start without length, hashes of the wrong size,
    // half an offset, and a byte too many after a read End. They fail in the packet status, before
    // any configuration status is given.
    for (const Bytes& d : {Bytes{}, Bytes{1, 2, 0}, cat({{1}, le16(2), le16(20), {1, 2, 3}}), Bytes{3, 1, 2},
                           Bytes{4, 9}, Bytes{5, 0}, Bytes{6, 0}}) {
        EXPECT_EQ(ask(kUser, d).first, protocol::kStatusPkgError) << protocol::bytesText(d);
    }
    // A step that does not exist is a command error, not a malformed packet.
    EXPECT_EQ(ask(kUser, {9}).first, protocol::kStatusCmdError);
}

TEST_F(SensorConfigTest, RecordsAndLocksSurviveARestart) {
    const Bytes rec = userRecord("kept");
    const Bytes lock = device::CreatePasswordHash("pw", 100234).value();
    {
        plug();
        ASSERT_EQ(sendRecord(kUser, 2, rec), protocol::kConfigOk);
        // The clock is not advanced after this, so the restart comes while End is still answered
        // with not ready. The record and its lock must be kept all the same.
        EXPECT_EQ(cfgStatus(kUser, cat({{3}, lock})), protocol::kConfigNotReady);
    }
    auto again = plug();
    EXPECT_EQ(again->configRecord(kUser), rec);
    EXPECT_EQ(again->configLock(kUser), lock);
    // The calibration record was never written: still the factory one, not in the file.
    EXPECT_EQ(again->configRecord(kCal), readRecord(kCal));
    // The state file is named after the serial number and holds a key for a record once it has
    // been written.
    auto doc = nlohmann::json::parse(std::ifstream(dir / "100234.json"));
    EXPECT_TRUE(doc.contains("user_config"));
    EXPECT_FALSE(doc.contains("calibration_config"));
}

TEST_F(SensorConfigTest, ScenarioGivesRecordsAndLocks) {
    // A record can be given as an object of fields or as a hex string with its raw bytes, as the
    // calibration record is here.
    auto sc = parseScenario(R"({"sensors": [{"preset": "climate", "serial": 7, "path": "/dev/hidraw3",
        "user_lock_password": "pw", "calibration_lock_password": "cal",
        "user_config": {"change_date": "2024-05-01T10:00:00Z", "name": "shelf", "user": "ann",
          "channel_config": {"3": {"active": false, "symbol": "T", "name": "Temp", "unit": "K",
            "display_accuracy": {"digits": 1, "mode": 1, "fmt": "%0.1f"}, "conversion_factors": {"a0": 273.15, "a1": 1}}},
          "description": "d"},
        "calibration_config": "6500ffff"}]})",
                            "test");
    ASSERT_TRUE(sc.ok()) << sc.error().message();
    // The parser has already packed the fields into record bytes, so they are unpacked again to be
    // checked.
    const auto& cfg = sc->sensors[0].config;
    protocol::UserConfig u;
    ASSERT_TRUE(u.Unpack(*cfg.userRecord).ok());
    EXPECT_EQ(text::formatRfc3339Utc(u.Config->ChangeDate), "2024-05-01T10:00:00Z");
    EXPECT_EQ(u.Config->User, "ann");
    EXPECT_FALSE(u.Config->ChannelConfig->at(3).Active);
    EXPECT_EQ(u.Config->ChannelConfig->at(3).ConversionFactors.A0, 273.15f);
    EXPECT_EQ(*cfg.calibrationRecord, (Bytes{0x65, 0, 0xFF, 0xFF}));
    auto s = plug(cfg);
    // The scenario holds plain passwords; the lock is their hash for this sensor's serial number,
    // 7.
    EXPECT_EQ(s->configLock(kUser), device::CreatePasswordHash("pw", 7).value());
    EXPECT_EQ(s->configLock(kCal), device::CreatePasswordHash("cal", 7).value());

    // One mistake each: an unknown key, a date one second before 2000, channel number 128, a
    // calibration field in the user record, a malformed signature value, an odd number of hex
    // digits, and a number in place of a record.
    for (const char* bad : {
             R"({"sensors": [{"user_config": {"bogus": 1}}]})",
             R"({"sensors": [{"user_config": {"change_date": "1999-12-31T23:59:59Z"}}]})",
             R"({"sensors": [{"user_config": {"channel_config": {"128": {}}}}]})",
             R"({"sensors": [{"user_config": {"validity": "2024-05-01T10:00:00Z"}}]})",
             R"({"sensors": [{"calibration_config": {"signature": {"value": "%%"}}}]})",
             R"({"sensors": [{"calibration_config": "6500f"}]})",
             R"({"sensors": [{"user_config": 5}]})",
         }) {
        auto r = parseScenario(bad, "test");
        EXPECT_FALSE(r.ok()) << bad;
    }
}

}  // namespace
}  // namespace orva::sim
