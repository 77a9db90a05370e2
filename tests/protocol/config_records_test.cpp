// Configuration records: binary layout, envelope checks, dates, signatures and JSON forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/json.h"
#include "protocol/bytes.h"
#include "protocol/config_records.h"

namespace orva::protocol {
namespace {

using namespace testing;
using json::Json;

// Seconds since 1970 of a few dates.
constexpr int64_t k2024 = 1704164645;  // 2024-01-02T03:04:05Z

// Nanoseconds default to zero, so a test has to ask for a fraction, as in at(k2024, 900'000'000)
// for 0.9 s past the second.
ConfigTime at(int64_t unixSec, int64_t nsec = 0) { return ConfigTime{unixSec, nsec}; }

// A whole record: id, body, CRC low byte first.
Bytes record(uint16_t id, const Bytes& body) {
    // The CRC runs over the id as well as the body, so changing either one means building the
    // record again. Tests pass altered bodies through here to get past the CRC check and reach the
    // code behind it.
    Bytes r = cat({le16(id), body});
    uint16_t crc = crc16Arc(r);
    return cat({r, le16(crc)});
}

// Channels 2 and 10 sort differently as numbers (2, 10) and as text ("10", "2"). The binary tests
// rely on the first order and the JSON test on the second, so other channel numbers could hide a
// mix-up.
UserConfig sampleUser() {
    UserConfig u;
    u.Id = 2;
    UserConfig2 c;
    // The 0.9 s fraction shows up in JSON but is lost in the binary form, which stores whole
    // seconds. Comparisons after unpacking therefore expect at(k2024).
    c.ChangeDate = at(k2024, 900'000'000);
    c.Name = "hall";
    c.User = "mia";
    c.Description = "north wall";
    auto& m = c.ChannelConfig.emplace();
    // The format text is left empty here. Unpacking fills it from the digits, so a record read
    // back has "%0.2f" where this sample has "".
    m[10] = {true, "T", "Temperature", "°C", {2, 1, ""}, {-0.5f, 1.25f}};
    m[2] = {false, "RH", "Humidity", "%", {1, 2, ""}, {0.0f, 1.0f}};
    u.Config = c;
    return u;
}

// Unsigned as returned: the signature stays at type 0 with no bytes until a test calls Sign. Each
// channel carries four conversion factors and a calibration range, against two factors and no
// range in the user form.
CalibrationConfig sampleCal() {
    CalibrationConfig c;
    c.Id = 101;
    CalibrationConfig1 b;
    b.ChangeDate = at(k2024);
    b.Name = "cal";
    b.Calibrator = "lab 3";
    b.Validity = at(k2024 + 365 * 86400);
    auto& m = b.ChannelConfig.emplace();
    m[0] = {true, "p", "Pressure", "hPa", {1, 1, ""}, {1.5f, 0.99f, 1e-4f, -2e-7f}, {800.0f, 1100.0f}};
    m[3] = {true, "T", "Temperature", "°C", {2, 1, ""}, {0.1f, 1.0f, 0.0f, 0.0f}, {-40.0f, 85.0f}};
    b.Description = "yearly";
    c.Config = b;
    return c;
}

// The private key is 64 bytes, the seed in bytes 0 to 31 and the public key in bytes 32 to 63. It
// is parsed once, on the first call, and the returned reference stays valid for the rest of the
// run.
const Ed25519PrivateKey& testKey() {
    // RFC 8032 test 1: seed, then the public key.
    static const Ed25519PrivateKey k = [] {
        const char* hex =
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
        Ed25519PrivateKey out{};
        // Two hex digits make one byte: i = 1 reads the characters at 2 and 3. The two literals
        // join into one string of 128 digits, enough for 64 bytes.
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
        return out;
    }();
    return k;
}

// Copies the stored second half and derives nothing from the seed. A test can therefore get a
// wrong public key by changing byte 32 or later of a private key.
Ed25519PublicKey publicOf(const Ed25519PrivateKey& k) {
    Ed25519PublicKey p{};
    std::copy(k.begin() + 32, k.end(), p.begin());
    return p;
}

// ---- CRC and dates

TEST(ConfigCrc, CheckValueAndResidue) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc16Arc(Bytes(digits.begin(), digits.end())), 0xBB3D);
    // With no input the CRC stays at its starting value, 0. A starting value of 0xFFFF would show
    // here.
    EXPECT_EQ(crc16Arc(Bytes{}), 0);
    // Appended low byte first, the CRC over the whole is 0.
    EXPECT_EQ(crc16Arc(record(2, {1, 2, 3, 4, 5})), 0);
}

// Packed dates are whole seconds since 2000-01-01 in 32 unsigned bits, reduced modulo 2^32. The
// span is first limited to what int64 nanoseconds can hold, about 9223372036 s either way. The
// zero date thus becomes -9223372036, and adding 3 * 2^32 gives 3661529852, which is 0xDA3E82FC.
// Reading that back yields a date in 2116, so packing does not preserve dates outside 2000 to
// 2136.
TEST(ConfigDate, PackAndUnpack) {
    struct Case {
        const char* what;
        ConfigTime t;
        uint32_t packed;
        const char* readBack;
    };
    // The double rounding depends on magnitude: near 757479845 s neighbouring doubles lie about
    // 1.2e-7 s apart, so a date 1 ns short of the next second lands on it. The last date and the
    // second before the epoch share 0xFFFFFFFF, and unpacking cannot tell them apart.
    const Case cases[] = {
        {"epoch", at(kConfigEpoch), 0, "2000-01-01T00:00:00Z"},
        {"fraction dropped", at(k2024, 900'000'000), static_cast<uint32_t>(k2024 - kConfigEpoch), "2024-01-02T03:04:05Z"},
        // Seconds as a double: a fraction this close to the next second becomes it.
        {"fraction rounds in the double", at(k2024, 999'999'999), static_cast<uint32_t>(k2024 - kConfigEpoch + 1),
         "2024-01-02T03:04:06Z"},
        {"last date", at(kConfigEpoch + 0xFFFFFFFFll), 0xFFFFFFFF, "2136-02-07T06:28:15Z"},
        {"before the epoch wraps", at(kConfigEpoch - 1), 0xFFFFFFFF, "2136-02-07T06:28:15Z"},
        {"zero date saturates", ConfigTime{}, 0xDA3E82FC, "2116-01-11T19:37:32Z"},
        {"far future saturates", at(253402300799), static_cast<uint32_t>(9223372036ll), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(packConfigDate(c.t), c.packed);
        // A null readBack limits the case to packing.
        if (c.readBack) {
            EXPECT_EQ(text::formatRfc3339Utc(unpackConfigDate(c.packed)), c.readBack);
        }
    }
}

// ---- User configuration: binary form

TEST(UserConfigRecord, NoChannelsLayout) {
    // An absent channel map is written as a count of 0, with no lists after it. In the expected
    // body the first {0} is the empty string between name and user, and the second is that count.
    UserConfig u;
    u.Id = 2;
    u.Config = UserConfig2{at(k2024), "n", "u", std::nullopt, "d"};
    auto r = u.Pack();
    ASSERT_TRUE(r.ok()) << r.error().message();
    Bytes body = cat({le32(static_cast<uint32_t>(k2024 - kConfigEpoch)), le32(0), pstr("n"), {0}, pstr("u"), {0}, pstr("d")});
    EXPECT_EQ(*r, record(2, body));
    EXPECT_EQ(crc16Arc(*r), 0);
}

// Unpack reports the whole record as consumed, including the two id bytes and the two CRC bytes,
// and keeps the received CRC in Checksum.
TEST(UserConfigRecord, RoundTripKeepsEverythingButTheFraction) {
    UserConfig u = sampleUser();
    auto packed = u.Pack();
    ASSERT_TRUE(packed.ok());
    UserConfig back;
    auto n = back.Unpack(*packed);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, packed->size());
    EXPECT_EQ(back.Id, 2);
    // The CRC is stored low byte first, so the last byte of the record is the high one. The shift
    // binds tighter than the OR, which makes this low | (high << 8).
    EXPECT_EQ(back.Checksum, static_cast<uint16_t>((*packed)[packed->size() - 2] | (*packed)[packed->size() - 1] << 8));
    const auto& b = *back.Config;
    EXPECT_EQ(b.ChangeDate, at(k2024));
    EXPECT_EQ(b.Name, "hall");
    EXPECT_EQ(b.User, "mia");
    EXPECT_EQ(b.Description, "north wall");
    ASSERT_EQ(b.ChannelConfig->size(), 2u);
    const auto& t = b.ChannelConfig->at(10);
    EXPECT_TRUE(t.Active);
    EXPECT_EQ(t.Symbol, "T");
    EXPECT_EQ(t.Unit, "°C");
    EXPECT_EQ(t.DisplayAccuracy.Digits, 2);
    EXPECT_EQ(t.DisplayAccuracy.Mode, 1);
    // This text is not in the record. It is built from the digits, here 2.
    EXPECT_EQ(t.DisplayAccuracy.Fmt, "%0.2f");
    EXPECT_EQ(t.ConversionFactors.A0, -0.5f);
    EXPECT_EQ(t.ConversionFactors.A1, 1.25f);
    EXPECT_FALSE(b.ChannelConfig->at(2).Active);
    EXPECT_EQ(b.ChannelConfig->at(2).DisplayAccuracy.Mode, 2);
    // Packing again gives the same bytes.
    EXPECT_EQ(*back.Pack(), *packed);
}

// A channel's values are not stored together: the record holds all headers, then all symbols, then
// all names, and so on, with a channel's two factors side by side. A header is the channel number
// in the low seven bits plus 0x80 if active, so channel 10 becomes 0x8A. An accuracy byte is mode
// << 3 | digits: mode 2 with 1 digit gives 0x11.
TEST(UserConfigRecord, ListsAreGroupedInAscendingChannelOrder) {
    auto packed = sampleUser().Pack();
    ASSERT_TRUE(packed.ok());
    // After date, reserved, name, empty string and user: count, headers (2 then 10),
    // symbols, names, units, accuracies, factors, description.
    Bytes expectTail = cat({{2, 0x02, 0x80 | 10},
                            pstr("RH"), pstr("T"),
                            pstr("Humidity"), pstr("Temperature"),
                            pstr("%"), pstr("°C"),
                            {(2 << 3) | 1, (1 << 3) | 2},
                            f32(0.0f), f32(1.0f), f32(-0.5f), f32(1.25f),
                            pstr("north wall")});
    // Strips the id and the CRC, two bytes each, leaving the body.
    Bytes body(packed->begin() + 2, packed->end() - 2);
    // Has to stop the test on failure: with a body shorter than the tail, the iterator below would
    // point before its start.
    ASSERT_GT(body.size(), expectTail.size());
    EXPECT_EQ(Bytes(body.end() - static_cast<std::ptrdiff_t>(expectTail.size()), body.end()), expectTail);
}

// The order of the headers does not steer the lists. Headers 5, 2 are followed by lists read as 2,
// 5, so "five?" goes to channel 2 and the factor pair (5, 6) to channel 5. The active bit is part
// of the header itself and stays with the number it came with.
TEST(UserConfigRecord, HeadersInDescendingOrderStillMapListsToAscendingChannels) {
    Bytes body = cat({le32(0), le32(0), pstr(""), pstr(""), pstr(""),
                      {2, 0x80 | 5, 2},
                      pstr("five?"), pstr("two?"),  // first symbol belongs to channel 2
                      pstr("n2"), pstr("n5"), pstr("u2"), pstr("u5"),
                      {1, 2},
                      f32(1), f32(2), f32(5), f32(6),
                      pstr("")});
    UserConfig u;
    ASSERT_TRUE(u.Unpack(record(2, body)).ok());
    const auto& m = *u.Config->ChannelConfig;
    EXPECT_EQ(m.at(2).Symbol, "five?");
    EXPECT_EQ(m.at(5).Symbol, "two?");
    EXPECT_EQ(m.at(2).Name, "n2");
    EXPECT_FALSE(m.at(2).Active);
    EXPECT_TRUE(m.at(5).Active);
    EXPECT_EQ(m.at(5).ConversionFactors.A0, 5);
}

TEST(UserConfigRecord, Failures) {
    const Bytes good = *sampleUser().Pack();
    Bytes body(good.begin() + 2, good.end() - 2);
    Bytes extra = body;
    extra.push_back(0);
    // Fixed-width fields and texts cut short are taken as far as they go; a
    // read that starts at the end fails: here the description.
    Bytes shortBody(body.begin(), body.end() - 11);
    struct Case {
        const char* what;
        Bytes rec;
        std::string err;
    };
    // The records built by record() have a correct CRC, so these errors come from the checks after
    // it. The single zero byte passes too, as its CRC is 0, and then fails on the id. In the
    // duplicate case 3 and 0x83 are the same channel, differing in the active bit.
    const Case cases[] = {
        {"empty record", {}, "EOF"},
        {"one zero byte", {0}, "unknown user config id"},
        {"other id", record(101, body), "unknown user config id"},
        {"byte too many", record(2, extra), "could not parse all user config data"},
        {"body cut short", record(2, shortBody), "EOF"},
        {"id and CRC only", record(2, {}), "EOF"},
        {"duplicate channel", record(2, cat({le32(0), le32(0), {0, 0, 0, 2, 3, 0x83}})),
         "duplicate channel number 3 in configuration record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserConfig u;
        // A value no case contains, so that a write to Id before the failure would be noticed.
        u.Id = 77;
        auto r = u.Unpack(c.rec);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.err);
        // A failed unpack leaves the envelope as it was.
        EXPECT_EQ(u.Id, 77);
        EXPECT_FALSE(u.Config);
    }
}

// The CRC is checked before the id. Flipping 0x40 in byte 0 turns id 2 into 0x42, yet the error is
// the CRC one and not the unknown id. The loop covers the id and the stored CRC as well as the
// body.
TEST(UserConfigRecord, AnyWrongByteFailsTheCrcFirst) {
    const Bytes good = *sampleUser().Pack();
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x40;
        UserConfig u;
        auto r = u.Unpack(bad);
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_TRUE(r.error() == ErrConfigCRC()) << i << ": " << r.error().message();
    }
}

// The body parser takes bytes without id or CRC and counts what it consumed even on failure. Here
// that is 4 for the date, 4 reserved and 4 for "abc" with its length byte: 12. The next read
// starts at the end and gives EOF.
TEST(UserConfigRecord, BodyUnpackReportsThePositionReached) {
    Bytes body = cat({le32(0), le32(0), pstr("abc")});
    UserConfig2 c;
    IoResult r = c.Unpack(body);
    EXPECT_EQ(r.err, ErrEOF());
    EXPECT_EQ(r.n, body.size());
}

// These limits come from the layout. A channel number shares its byte with the active bit, leaving
// 0 to 127, and a text has one length byte, leaving at most 255 bytes.
TEST(UserConfigRecord, RefusedBeforePacking) {
    UserConfig u = sampleUser();
    u.Config->ChannelConfig->emplace(128, UserConfig2ChannelConfig{});
    EXPECT_EQ(u.Pack().error().message(), "channel number 128 is out of range (0 to 127)");

    u = sampleUser();
    u.Config->User = std::string(256, 'x');
    EXPECT_EQ(u.Pack().error().message(), "string too long");

    u = sampleUser();
    u.Id = 3;
    EXPECT_EQ(u.Pack().error().message(), "unknown user config id");
    u.Id = 2;
    u.Config.reset();
    EXPECT_EQ(u.Pack().error().message(), "invalid user config");
}

// Outside bytes must never crash the unpacker: every cut and many mutations of a
// valid record, with the CRC made right again so the body parser sees them.
TEST(UserConfigRecord, DamagedRecordsGiveErrorsNotCrashes) {
    const Bytes good = *sampleUser().Pack();
    Bytes body(good.begin() + 2, good.end() - 2);
    // A fixed seed gives the same mutations on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The bound is inclusive, so cuts run from an empty body to the complete one.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        UserConfig u;
        (void)u.Unpack(record(2, Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut))));
    }
    for (int i = 0; i < 2000; ++i) {
        Bytes b = body;
        // Up to three bytes change per round, since positions may coincide and a new value may
        // equal the old one. That is why the results are ignored: some of these bodies may still
        // be valid.
        for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        UserConfig u;
        // The same damaged user body also goes to the calibration parser under id 101, where the
        // field boundaries fall elsewhere.
        CalibrationConfig c;
        (void)u.Unpack(record(2, b));
        (void)c.Unpack(record(101, b));
    }
}

// ---- Calibration configuration: binary form and signature

TEST(CalibrationRecord, LayoutValidityThenChannelsUnsignedEndsWithTwoZeros) {
    // Unlike the user form, nothing stands between name and second text, and a validity date
    // precedes the channel count. The body ends with signature type and signature length, both 0
    // when unsigned. Small distinct dates and factors make swapped fields visible.
    CalibrationConfig c;
    c.Id = 101;
    CalibrationConfig1 b;
    b.ChangeDate = at(kConfigEpoch + 1);
    b.Name = "n";
    b.Calibrator = "c";
    b.Validity = at(kConfigEpoch + 2);
    b.ChannelConfig.emplace()[1] = {true, "s", "nm", "u", {3, 1, ""}, {1, 2, 3, 4}, {5, 6}};
    b.Description = "d";
    c.Config = b;
    auto r = c.Pack();
    ASSERT_TRUE(r.ok()) << r.error().message();
    Bytes body = cat({le32(1), le32(0), pstr("n"), pstr("c"), le32(2),
                      {1, 0x81}, pstr("s"), pstr("nm"), pstr("u"), {(1 << 3) | 3},
                      f32(1), f32(2), f32(3), f32(4), f32(5), f32(6), pstr("d"),
                      {0, 0}});
    EXPECT_EQ(*r, record(101, body));
    // The signed bytes: 65 00 and the body up to the end of the description.
    Bytes signedBytes = cat({{0x65, 0x00}, Bytes(body.begin(), body.end() - 2)});
    // Pack records the signed bytes as a side effect. They include the id but leave out the
    // signature's type and length and the CRC.
    EXPECT_EQ(c.Config->Signature.SignedBytes, signedBytes);
}

TEST(CalibrationRecord, SignedRecordCarriesTypeOneAnd64Bytes) {
    CalibrationConfig c = sampleCal();
    // Sign returns an Error that tests false on success, hence ASSERT_FALSE. The number given to
    // the helper is a serial that enters the signature without being stored in the record.
    ASSERT_FALSE(c.Config->Sign(CalibrationConfig1SignaturSignType1Helper(testKey(), 123456)));
    EXPECT_EQ(c.Config->Signature.Type, 1);
    ASSERT_EQ(c.Config->Signature.Value.size(), 64u);
    auto r = c.Pack();
    ASSERT_TRUE(r.ok());
    // Counting back from the end: 2 CRC bytes, 64 signature bytes, 1 length and 1 type make 68.
    // The tail drops the CRC and keeps 66 bytes.
    Bytes tail(r->end() - 68, r->end() - 2);
    EXPECT_EQ(tail[0], 0x01);
    EXPECT_EQ(tail[1], 0x40);
    EXPECT_EQ(Bytes(tail.begin() + 2, tail.end()), c.Config->Signature.Value);
    EXPECT_TRUE(c.Config->Verify(CalibrationConfig1SignaturVerifyType1Helper(publicOf(testKey()), 123456)));
}

TEST(CalibrationRecord, VerificationFailsForAnotherSerialOrAnyChangedByte) {
    CalibrationConfig c = sampleCal();
    ASSERT_FALSE(c.Config->Sign(CalibrationConfig1SignaturSignType1Helper(testKey(), 4242)));
    const Bytes rec = *c.Pack();
    const auto verifier = CalibrationConfig1SignaturVerifyType1Helper(publicOf(testKey()), 4242);

    CalibrationConfig back;
    ASSERT_TRUE(back.Unpack(rec).ok());
    EXPECT_TRUE(back.Config->Verify(verifier));
    EXPECT_FALSE(back.Config->Verify(CalibrationConfig1SignaturVerifyType1Helper(publicOf(testKey()), 4243)));
    Ed25519PrivateKey other = testKey();
    // Byte 32 is the first byte of the public half, which publicOf copies, so the verifier gets a
    // different key.
    other[32] ^= 1;
    EXPECT_FALSE(back.Config->Verify(CalibrationConfig1SignaturVerifyType1Helper(publicOf(other), 4242)))
        << "a wrong public key";

    // Any change among the id and fields 1 to 14 breaks it, once the CRC is made right again.
    const size_t covered = c.Config->Signature.SignedBytes.size();
    // SignedBytes begins with the two id bytes and the body does not, so signed byte i is body[i -
    // 2] and the loop starts at 2. The id stays 101, since Unpack refuses a record with another
    // one.
    for (size_t i = 2; i < covered; ++i) {
        Bytes body(rec.begin() + 2, rec.end() - 2);
        body[i - 2] ^= 0x01;
        CalibrationConfig m;
        // A flipped length byte or channel count moves the fields after it, and such a record can
        // fail to unpack. There is then nothing to verify.
        if (!m.Unpack(record(101, body)).ok()) continue;  // the change broke the layout itself
        EXPECT_FALSE(m.Config->Verify(verifier)) << "byte " << i;
    }
    // The type is not covered and not looked at.
    back.Config->Signature.Type = 9;
    EXPECT_TRUE(back.Config->Verify(verifier));
}

// Unpack keeps the signed bytes as received and does not rebuild them from the parsed fields. Pack
// replaces them. With records from elsewhere Verify therefore has to come before Pack, or a good
// signature can be rejected.
TEST(CalibrationRecord, ReceivedBytesAreVerifiedAsTheyCame) {
    // Reserved bytes that are not zero and a display-accuracy byte with high bits
    // set would both be written differently by a new pack.
    Bytes fields = cat({le32(5), {1, 2, 3, 4}, pstr("n"), pstr("c"), le32(6),
                        {1, 0x80}, pstr("s"), pstr("n"), pstr("u"), {0xE2},
                        f32(0), f32(1), f32(0), f32(0), f32(0), f32(1), pstr("")});
    Bytes signedBytes = cat({{0x65, 0}, fields});
    // The signer is called directly on handmade bytes, because CalibrationConfig1::Sign would
    // produce its own packing with zero reserved bytes. It returns the type and the signature as a
    // pair.
    auto signer = CalibrationConfig1SignaturSignType1Helper(testKey(), 77);
    auto sig = signer(signedBytes);
    ASSERT_TRUE(sig.ok());
    Bytes rec = record(101, cat({fields, {1, 64}, sig->second}));

    CalibrationConfig c;
    ASSERT_TRUE(c.Unpack(rec).ok());
    EXPECT_EQ(c.Config->Signature.SignedBytes, signedBytes);
    const auto verifier = CalibrationConfig1SignaturVerifyType1Helper(publicOf(testKey()), 77);
    EXPECT_TRUE(c.Config->Verify(verifier));
    // Packed anew, the bytes differ and so does the verdict.
    ASSERT_TRUE(c.Pack().ok());
    EXPECT_FALSE(c.Config->Verify(verifier));
}

TEST(CalibrationRecord, EmptySignatureIsNullAndNeverVerifies) {
    CalibrationConfig c = sampleCal();
    Bytes rec = *c.Pack();
    CalibrationConfig back;
    ASSERT_TRUE(back.Unpack(rec).ok());
    EXPECT_TRUE(back.Config->Signature.Value.empty());
    EXPECT_EQ(json::dump(Json(back.Config->Signature)), R"({"type":0,"value":null})");
    EXPECT_FALSE(back.Config->Verify(CalibrationConfig1SignaturVerifyType1Helper(publicOf(testKey()), 1)));
    // Neither packed nor unpacked: empty signed bytes.
    CalibrationConfig1 fresh;
    bool sawEmpty = false;
    // Verify calls the verifier even with no signature and no signed bytes, so refusing an empty
    // signature is up to the verifier, as the type 1 helper does above. The flag starts false and
    // would also reveal a callback that was not run.
    fresh.Verify([&](uint8_t, std::span<const uint8_t>, std::span<const uint8_t> b) {
        sawEmpty = b.empty();
        return true;
    });
    EXPECT_TRUE(sawEmpty);
}

TEST(CalibrationRecord, Failures) {
    CalibrationConfig c = sampleCal();
    Bytes rec = *c.Pack();
    Bytes body(rec.begin() + 2, rec.end() - 2);
    struct Case {
        const char* what;
        Bytes rec;
        std::string err;
    };
    // The unsigned body ends with the type and length bytes. Dropping one or both gives EOF, so an
    // unsigned record must still carry its two zeros.
    const Case cases[] = {
        {"user id", record(2, body), "unknown calibration config id"},
        {"byte too many", record(101, cat({body, {0}})), "could not parse all calibration config data"},
        {"no signature length", record(101, Bytes(body.begin(), body.end() - 1)), "EOF"},
        {"no signature type", record(101, Bytes(body.begin(), body.end() - 2)), "EOF"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        CalibrationConfig out;
        auto r = out.Unpack(k.rec);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), k.err);
    }
    // The signature length is a single byte, so 256 is the first size that does not fit.
    c.Config->Signature.Value.assign(256, 1);
    EXPECT_EQ(c.Pack().error().message(), "signature too long (256 bytes, at most 255)");
    c.Config.reset();
    EXPECT_EQ(c.Pack().error().message(), "invalid calibration config");
    // Config is still empty here, yet the message is about the id: Pack checks the id before it
    // looks for a config.
    c.Id = 2;
    EXPECT_EQ(c.Pack().error().message(), "unknown calibration config id");
}

// Sign packs the fields first to get the bytes to sign. If that fails it returns the packing
// error, and the signer, which may be costly or have effects of its own, is not run.
TEST(CalibrationRecord, SignStopsOnPackingErrorsWithoutCallingTheSigner) {
    CalibrationConfig c = sampleCal();
    c.Config->Name = std::string(300, 'n');
    bool called = false;
    Error e = c.Config->Sign([&](std::span<const uint8_t>) -> Result<std::pair<uint8_t, std::vector<uint8_t>>> {
        called = true;
        return std::pair<uint8_t, std::vector<uint8_t>>{1, {}};
    });
    EXPECT_EQ(e.message(), "string too long");
    EXPECT_FALSE(called);
}

// The length limit applies when a whole record is packed. Sign does not trip over the old
// signature, which it is about to replace; otherwise an oversized one could not be cured by
// signing again.
TEST(CalibrationRecord, SigningReplacesASignatureTooLongToStore) {
    CalibrationConfig c = sampleCal();
    c.Config->Signature = {7, Bytes(300, 0xAB), {}};
    EXPECT_EQ(c.Pack().error().message(), "signature too long (300 bytes, at most 255)");
    ASSERT_FALSE(c.Config->Sign(CalibrationConfig1SignaturSignType1Helper(testKey(), 4242)));
    auto rec = c.Pack();
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    CalibrationConfig back;
    ASSERT_TRUE(back.Unpack(*rec).ok());
    EXPECT_EQ(back.Config->Signature.Type, 1);
    EXPECT_EQ(back.Config->Signature.Value.size(), 64u);
    EXPECT_TRUE(back.Config->Verify(CalibrationConfig1SignaturVerifyType1Helper(publicOf(testKey()), 4242)));
}

// ---- JSON forms

TEST(ConfigJson, UserDocument) {
    UserConfig u = sampleUser();
    EXPECT_EQ(json::dump(Json(u)),
              R"({"id":2,"config":{"change_date":"2024-01-02T03:04:05.9Z","name":"hall","user":"mia","channel_config":{)"
              R"("10":{"active":true,"symbol":"T","name":"Temperature","unit":"°C","display_accuracy":{"digits":2,"mode":1},"conversion_factors":{"a0":-0.5,"a1":1.25}},)"
              R"("2":{"active":false,"symbol":"RH","name":"Humidity","unit":"%","display_accuracy":{"digits":1,"mode":2},"conversion_factors":{"a0":0,"a1":1}}},)"
              R"("description":"north wall"}})");
    // An absent map is written as null and not as an empty object.
    u.Config->ChannelConfig.reset();
    u.Config->ChangeDate = ConfigTime{};
    EXPECT_EQ(json::dump(Json(u)),
              R"({"id":2,"config":{"change_date":"0001-01-01T00:00:00Z","name":"hall","user":"mia","channel_config":null,"description":"north wall"}})");
}

// The counterpart to the document above: after a trip through the binary form the fraction is gone
// and "fmt" appears, filled in by Unpack.
TEST(ConfigJson, UnpackedRecordShowsFormatAndUtcDate) {
    UserConfig u;
    ASSERT_TRUE(u.Unpack(*sampleUser().Pack()).ok());
    Json j = u;
    EXPECT_EQ(j["config"]["change_date"], "2024-01-02T03:04:05Z");
    EXPECT_EQ(json::dump(j["config"]["channel_config"]["10"]["display_accuracy"]), R"({"digits":2,"mode":1,"fmt":"%0.2f"})");
}

TEST(ConfigJson, UserRoundTripThroughText) {
    UserConfig u = sampleUser();
    u.Config->ChangeDate = at(k2024);
    UserConfig back;
    ASSERT_FALSE(back.UnmarshalJSON(json::dump(Json(u))));
    // Comparing packed bytes covers the stored fields at once, including float factors that went
    // through decimal text.
    EXPECT_EQ(*back.Pack(), *u.Pack());
    // A zero date reads back as the zero date.
    u.Config->ChangeDate = ConfigTime{};
    // The same object is read into again, so the date from the first reading has to be
    // overwritten.
    ASSERT_FALSE(back.UnmarshalJSON(json::dump(Json(u))));
    EXPECT_EQ(back.Config->ChangeDate, ConfigTime{});
}

TEST(ConfigJson, CalibrationRoundTripKeepsTheSignature) {
    CalibrationConfig c = sampleCal();
    ASSERT_FALSE(c.Config->Sign(CalibrationConfig1SignaturSignType1Helper(testKey(), 9)));
    const std::string text = json::dump(Json(c));
    EXPECT_NE(text.find(R"("calibration_range":{"start":800,"end":1100})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("signature":{"type":1,"value":")"), std::string::npos) << text;
    CalibrationConfig back;
    ASSERT_FALSE(back.UnmarshalJSON(text));
    // Packing back here also prepares the next check. JSON carries the signature's type and value
    // but not the signed bytes, which stay empty until Pack fills them. Without this call Verify
    // would have nothing to check the signature against.
    EXPECT_EQ(*back.Pack(), *c.Pack());
    EXPECT_TRUE(back.Config->Verify(CalibrationConfig1SignaturVerifyType1Helper(publicOf(testKey()), 9)));
}

TEST(ConfigJson, ReadingFailures) {
    struct Case {
        const char* text;
        std::string err;  // the start of the message
    };
    // The cases store plain pointers, so the long texts need to outlive them.
    static const std::string longDate = R"({"id":2,"config":{"change_date":")" + std::string(100000, 'y') + "\"}}";
    static const std::string longKey = R"({"id":2,"config":{"channel_config":{")" + std::string(100000, 'k') + "\":{}}}}";
    // The first case has both a wrong id and a config of the wrong type, and the id is reported:
    // it is checked before the config is read. A missing config and a null one give the same
    // error.
    const Case user[] = {
        {R"({"id":3,"config":5})", "unknown user config id"},
        {R"({"id":2})", "could not parse user config with id '2'"},
        {R"({"id":2,"config":null})", "could not parse user config with id '2'"},
        {R"({"id":2,"config":[]})", "json: cannot unmarshal array into field config of type object"},
        {R"({"id":"2"})", "json: cannot unmarshal string into field id of type uint16"},
        {R"({"id":2,"config":{"name":7}})", "json: cannot unmarshal number into field name of type string"},
        {R"({"id":2,"config":{"change_date":"yesterday"}})", "parsing time \"yesterday\""},
        {R"({"id":2,"config":{"channel_config":{"x":{}}}})", "json: invalid channel number \"x\""},
        // Values of the document are shown cut short, never whole.
        {longDate.c_str(), "parsing time \"" + std::string(36, 'y') + "...: not an RFC 3339 date and time"},
        {longKey.c_str(), "json: invalid channel number \"" + std::string(36, 'k') + "..."},
        {R"({"id":2,"config":{"channel_config":{"1":{"active":1}}}})", "json: cannot unmarshal number into field active"},
        {R"({"id":2,"config":{"channel_config":{"1":{"conversion_factors":{"a0":1e300}}}}})", "json: cannot unmarshal number into field a0"},
        {R"({"id":2,"config":{"channel_config":{"1":{"display_accuracy":{"digits":256}}}}})", "json: cannot unmarshal number into field digits"},
        {R"({"id":2,)", "parse error at line 1, column "},
        {R"([1])", "json: cannot unmarshal array into user config document of type object"},
        {R"([1,2])", "json: cannot unmarshal array into user config document of type object"},
    };
    for (const auto& c : user) {
        SCOPED_TRACE(c.text);
        UserConfig u;
        Error e = u.UnmarshalJSON(c.text);
        ASSERT_TRUE(e);
        // Compares the start of the message, as long as the expected text, so a case can leave out
        // details such as the exact column of a parse error.
        EXPECT_EQ(e.message().substr(0, c.err.size()), c.err) << e.message();
    }
    const Case cal[] = {
        {R"({"id":2})", "unknown calibration config id"},
        {R"({"id":101})", "could not parse calibration config with id '101'"},
        {R"({"id":101,"config":{"signature":{"value":"!!"}}})", "illegal base64 data at input byte 0"},
        {R"({"id":101,"config":{"validity":3}})", "json: cannot unmarshal number into field validity"},
        {R"("calibration")", "json: cannot unmarshal string into calibration config document of type object"},
    };
    for (const auto& c : cal) {
        SCOPED_TRACE(c.text);
        CalibrationConfig k;
        Error e = k.UnmarshalJSON(c.text);
        ASSERT_TRUE(e);
        EXPECT_EQ(e.message().substr(0, c.err.size()), c.err) << e.message();
    }
}

// Even a format that makes no sense is accepted on reading. It cannot reach a record, because the
// accuracy byte has room for digits and mode alone.
TEST(ConfigJson, FormatIsAcceptedButOnlyDigitsAndModeArePacked) {
    UserConfig a, b;
    ASSERT_FALSE(a.UnmarshalJSON(
        R"({"id":2,"config":{"channel_config":{"1":{"display_accuracy":{"digits":3,"mode":1,"fmt":"%9.9q"}}}}})"));
    ASSERT_FALSE(b.UnmarshalJSON(R"({"id":2,"config":{"channel_config":{"1":{"display_accuracy":{"digits":3,"mode":1}}}}})"));
    EXPECT_EQ(*a.Pack(), *b.Pack());
}

TEST(ConfigJson, UnsignedCalibrationFromJsonPacksTypeAndLengthZero) {
    CalibrationConfig c;
    ASSERT_FALSE(c.UnmarshalJSON(R"({"id":101,"config":{"name":"x"}})"));
    auto r = c.Pack();
    ASSERT_TRUE(r.ok());
    // The last four bytes are type, length and the two CRC bytes, so the type is at size - 4 and
    // the length at size - 3.
    EXPECT_EQ((*r)[r->size() - 4], 0);
    EXPECT_EQ((*r)[r->size() - 3], 0);
}

TEST(ConfigJson, NestingNoRecordHasIsRefusedBeforeItIsRead) {
    // The brackets are never closed, so a parser that read on to the end would report a syntax
    // error. Getting the nesting message instead shows that the depth limit acts first.
    const std::string body = R"({"description":)" + std::string(50000, '[');
    UserConfig u;
    EXPECT_EQ(u.UnmarshalJSON(R"({"id":2,"config":)" + body).message(), "json: document nested deeper than 64 levels");
    CalibrationConfig c;
    EXPECT_EQ(c.UnmarshalJSON(R"({"id":101,"config":)" + body).message(), "json: document nested deeper than 64 levels");
}

// Going from text to float64 to float32 rounds twice and can miss the nearest float32. The text is
// 1 + 2^-24 plus about 1e-35; float64 drops the tiny rest, and the remaining tie goes to the even
// neighbour, 1. Rounding once gives 1 + 2^-23.
TEST(ConfigJson, FactorsRoundOnceFromTheTextToFloat32) {
    // Just above the midpoint between 1 and the next float32: by way of a
    // float64 it rounds to the midpoint and then down to 1.
    const std::string above = "1.00000005960464477539062500000000001";
    const float up = std::nextafter(1.0f, 2.0f);
    UserConfig u;
    ASSERT_FALSE(u.UnmarshalJSON(R"({"id":2,"config":{"channel_config":{"0":{"conversion_factors":{"a0":)" + above +
                                 R"(,"a1":16777217}}}}})"));
    EXPECT_EQ(u.Config->ChannelConfig->at(0).ConversionFactors.A0, up);
    // 16777217 is 2^24 + 1, exactly halfway between two float32 values, and the tie goes to the
    // even one, 16777216.
    EXPECT_EQ(u.Config->ChannelConfig->at(0).ConversionFactors.A1, 16777216.0f);
    CalibrationConfig c;
    ASSERT_FALSE(c.UnmarshalJSON(R"({"id":101,"config":{"channel_config":{"3":{"conversion_factors":{"a3":-)" + above +
                                 R"(},"calibration_range":{"start":1e-50,"end":3.4028235e+38}}}}})"));
    const auto& ch = c.Config->ChannelConfig->at(3);
    EXPECT_EQ(ch.ConversionFactors.A3, -up);
    // Too small for float32 is no error and gives 0. At the top, 3.4028235e+38 still rounds to the
    // largest float32, while 3.4028236e+38 lies past the point where rounding would leave the
    // range and is refused.
    EXPECT_EQ(ch.CalibrationRange.Start, 0.0f);
    EXPECT_EQ(ch.CalibrationRange.End, std::numeric_limits<float>::max());
    // Beyond float32 stays an error.
    EXPECT_EQ(c.UnmarshalJSON(R"({"id":101,"config":{"channel_config":{"3":{"calibration_range":{"end":3.4028236e+38}}}}})")
                  .message(),
              "json: cannot unmarshal number into field end of type float32");
}

}  // namespace
}  // namespace orva::protocol
