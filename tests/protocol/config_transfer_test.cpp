// The configuration transfer against a scripted transport: phases, pieces, statuses, retries and errors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/bytes.h"
#include "protocol/config_records.h"
#include "protocol/config_transfer.h"
#include "protocol/fake_bus.h"
#include "protocol/orvabus.h"

namespace orva::protocol {
namespace {

using namespace testing;

// A test scripts the replies in the order the requests will come, runs a transfer on bus and then
// checks what fake->sent recorded. Too few replies show up as "rx timeout", and replies left over
// stay in the script for the next transfer on the same Session.
struct Session : FakeSession {
    // The write End's waits, counted instead of slept.
    int sleeps = 0;
    // The lambda holds this Session's address, so the option may only be used while that Session
    // lives, and each Session needs its own to get its own count.
    ConfigOpt noSleep = WithConfigOptSleep([this](Duration) { ++sleeps; });

    // Answers with the configuration status and more bytes.
    void reply(uint8_t status, Bytes more = {}) {
        // The configuration status is the first payload byte inside a packet whose own status is
        // Ok. The two levels fail separately: a refused transfer still arrives as a good packet.
        Bytes d{status};
        d.insert(d.end(), more.begin(), more.end());
        fake->answerOk(d);
    }
    // Returns a copy of request i's payload. at() throws when fewer requests were sent, so a
    // missing request fails the test instead of reading past the end.
    Bytes payload(size_t i) const { return fake->sent.at(i).Data; }
};

// Ten different values, so the packet text can be searched for the exact run of numbers and a
// shortened or reordered password would not compare equal.
const Bytes kHash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// A user record of exactly `size` bytes (at least 17): an empty record with a name.
UserConfig userOfSize(size_t size) {
    // The record takes 17 bytes without a name and each name character adds one, so size 20 gives
    // the name "nnn". Below 17 the subtraction wraps around to a huge length.
    UserConfig u;
    u.Id = 2;
    UserConfig2 c;
    c.ChangeDate = ConfigTime{kConfigEpoch, 0};
    c.Name = std::string(size - 17, 'n');
    u.Config = c;
    return u;
}

// Answers a read of `rec` in pieces of `piece` bytes.
void serveRead(Session& s, uint16_t id, const Bytes& rec, size_t piece) {
    // The Start reply announces id and length ahead of the record. The length is cast to 16 bits,
    // so rec must not exceed 65535 bytes.
    s.reply(kConfigOk, cat({le16(id), le16(static_cast<uint16_t>(rec.size()))}));
    // Queues one reply per piece, the last one shorter: 70 bytes in pieces of 30 give 30, 30 and
    // 10. An empty record queues none, leaving just the Start and End replies. piece must not be
    // 0, or the loop would not advance.
    for (size_t off = 0; off < rec.size(); off += piece)
        s.reply(kConfigOk, Bytes(rec.begin() + static_cast<std::ptrdiff_t>(off),
                                 rec.begin() + static_cast<std::ptrdiff_t>(std::min(rec.size(), off + piece))));
    s.reply(kConfigOk);
}

// ---- Reading

TEST(ConfigRead, UserRecordInPiecesThenEnd) {
    Session s;
    UserConfig u = userOfSize(70);
    const Bytes rec = *u.Pack();
    // The 30-byte pieces are shorter than the 57 used elsewhere, which shows that the reader moves
    // its offset by what it received: 0, 30, 60, and at 70 it stops and sends End.
    serveRead(s, 2, rec, 30);
    auto r = s.bus->ReadUserConfig();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Comparing the packed bytes covers the whole record, not just selected fields.
    EXPECT_EQ(*r->Pack(), rec);
    ASSERT_EQ(s.fake->sent.size(), 5u);
    for (const auto& p : s.fake->sent) EXPECT_EQ(p.Cmd, kCmdUserConfig);
    EXPECT_EQ(s.payload(0), Bytes{4});
    EXPECT_EQ(s.payload(1), (Bytes{5, 0, 0}));
    EXPECT_EQ(s.payload(2), (Bytes{5, 30, 0}));
    EXPECT_EQ(s.payload(3), (Bytes{5, 60, 0}));
    EXPECT_EQ(s.payload(4), Bytes{6});
}

TEST(ConfigRead, UnlockPasswordGoesWithTheUserStartOnlyAndIsHiddenInText) {
    Session s;
    // 20 bytes fit one piece of 57, so this read uses requests 0 to 2 and the calibration read
    // below starts at request 3.
    serveRead(s, 2, *userOfSize(20).Pack(), 57);
    ASSERT_TRUE(s.bus->ReadUserConfig({WithConfigOptUnlockPassword(kHash)}).ok());
    EXPECT_EQ(s.payload(0), cat({{4}, kHash}));
    const std::string text = s.fake->sent[0].String();
    EXPECT_NE(text.find("data: [4 <10 bytes hidden>], crc: <hidden>"), std::string::npos) << text;

    serveRead(s, 101, {}, 57);
    // The calibration read accepts a password option, yet its Start payload stays the single byte
    // 4.
    auto c = s.bus->ReadCalibrationConfig({WithConfigOptPassword(kHash)});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(s.fake->sent[3].Cmd, kCmdCalibConfig);
    EXPECT_EQ(s.payload(3), Bytes{4});
}

TEST(ConfigRead, EmptyRecordHasTheAnnouncedIdAndStillEnds) {
    Session s;
    // A length of 0 means no Data request at all: End follows Start directly, and the result takes
    // its id from the Start reply because there are no record bytes to hold one.
    serveRead(s, 101, {}, 57);
    auto c = s.bus->ReadCalibrationConfig();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Id, 101);
    ASSERT_TRUE(c->Config);
    ASSERT_EQ(s.fake->sent.size(), 2u);
    EXPECT_EQ(s.payload(1), Bytes{6});

    // The announced id is checked even when nothing has to be unpacked, and the error carries the
    // Data prefix although no Data request was needed.
    serveRead(s, 7, {}, 57);
    EXPECT_EQ(s.bus->ReadUserConfig().error().message(), ".Data: unsupported config id: 7");
}

TEST(ConfigRead, TheRecordsOwnIdDecides) {
    Session s;
    // Start announces 101 but the record bytes carry id 2. Once there are bytes, their id wins
    // over the announced one.
    serveRead(s, 101, *userOfSize(20).Pack(), 57);
    auto r = s.bus->ReadUserConfig();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Id, 2);
}

TEST(ConfigRead, StartFailures) {
    struct Case {
        const char* what;
        std::function<void(Session&)> script;
        std::string err;
        // Set where the error must also match a known error value through its prefix; when null,
        // the text alone is compared.
        const Error* is = nullptr;
    };
    // A read's Start reply needs 5 bytes: status, id and length. The size is checked before the
    // status, so a password error in 4 bytes is a size error and becomes "wrong password" only
    // with the fifth byte.
    const Case cases[] = {
        {"4-byte reply", [](Session& s) { s.reply(kConfigOk, {2, 0, 9}); }, ".Start: error in response size",
         &ErrResponseSize()},
        {"password error in 4 bytes", [](Session& s) { s.reply(kConfigPasswordError, {2, 0, 9}); },
         ".Start: error in response size", &ErrResponseSize()},
        {"password error", [](Session& s) { s.reply(kConfigPasswordError, {2, 0, 9, 0}); }, "wrong password",
         &ErrWrongPassword()},
        {"OkLater", [](Session& s) { s.reply(kConfigOkLater, {2, 0, 9, 0}); }, ".Start: unexpected status: 'OkLater'"},
        {"status 0", [](Session& s) { s.reply(0, {2, 0, 9, 0}); }, ".Start: unexpected status: 'unknown'"},
        {"status 12", [](Session& s) { s.reply(12, {2, 0, 9, 0}); }, ".Start: unexpected status: 'unknown'"},
        {"status 11", [](Session& s) { s.reply(11, {2, 0, 9, 0}); }, ".Start: unexpected status: 'ProgramError'"},
        {"command error", [](Session& s) { s.fake->answer(kStatusCmdError, {}); }, ".Start: rx: command error",
         &ErrCommand()},
        {"no answer", [](Session&) {}, ".Start: rx timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        c.script(s);
        auto r = s.bus->ReadUserConfig();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.err);
        if (c.is) {
            EXPECT_TRUE(is(r.error(), *c.is));
        }
        // No End after a failed Start.
        EXPECT_EQ(s.fake->sent.size(), 1u);
    }
    // is() also matches an error behind a prefix, as the size cases above show, so this check uses
    // == instead.
    Session s;
    s.reply(kConfigPasswordError, {2, 0, 9, 0});
    EXPECT_TRUE(s.bus->ReadUserConfig().error() == ErrWrongPassword()) << "returned itself, not wrapped";
}

TEST(ConfigRead, DataAndEndFailures) {
    Session s;
    s.reply(kConfigOk, cat({le16(2), le16(20)}));
    s.reply(kConfigDataError);
    EXPECT_EQ(s.bus->ReadUserConfig().error().message(), ".Data: unexpected status: 'DataError'");

    Session t;
    t.reply(kConfigOk, cat({le16(2), le16(20)}));
    // A good packet with no payload lacks even the status byte, which is a size error and not a
    // status error.
    t.fake->answerOk({});
    auto r = t.bus->ReadUserConfig();
    EXPECT_EQ(r.error().message(), ".Data: error in response size");
    EXPECT_TRUE(is(r.error(), ErrResponseSize()));

    Session u;
    Bytes rec = *userOfSize(20).Pack();
    // One flipped bit leaves length and transport intact, so the transfer itself succeeds and the
    // record's own checksum has to catch the change.
    rec[5] ^= 1;
    serveRead(u, 2, rec, 57);
    auto bad = u.bus->ReadUserConfig();
    EXPECT_EQ(bad.error().message(), ".Data: unpack: crc error in configuration");
    EXPECT_TRUE(is(bad.error(), ErrConfigCRC()));
    EXPECT_EQ(u.fake->sent.size(), 2u) << "no End after a failed Data phase";

    Session v;
    serveRead(v, 2, *userOfSize(20).Pack(), 57);
    // Swaps the final Ok for NotReady. The read reports it at once, whereas the write's End would
    // ask again; a second End here would have ended in "rx timeout".
    v.fake->script.pop_back();
    v.reply(kConfigNotReady);
    EXPECT_EQ(v.bus->ReadUserConfig().error().message(), ".End: unexpected status: 'NotReady'");
}

TEST(ConfigRead, DataRepliesWithoutDataEndTheReadAfterABoundedNumber) {
    Session s;
    s.reply(kConfigOk, cat({le16(2), le16(20)}));
    // 100 replies are far more than the limit, so it is the reader's own bound that stops the loop
    // and not an exhausted script. A reply without bytes leaves the offset at 0.
    for (int i = 0; i < 100; ++i) s.reply(kConfigOk);
    auto r = s.bus->ReadUserConfig();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), ".Data: no record data at offset 0 after 8 replies");
    EXPECT_EQ(s.fake->sent.size(), 1u + kMaxEmptyConfigReplies);
}

// ---- Writing

TEST(ConfigWrite, PiecesOf57Bytes) {
    // Sizes around the piece limit: 57 fits one piece, 58 needs a second with 1 byte, 114 fills
    // two and 115 needs a third. 17 is the record with an empty name.
    for (size_t size : {17, 57, 58, 114, 115}) {
        SCOPED_TRACE(size);
        Session s;
        UserConfig u = userOfSize(size);
        const Bytes rec = *u.Pack();
        ASSERT_EQ(rec.size(), size);
        s.reply(kConfigOk);
        // Division rounded up: (57 + 56) / 57 = 1, (58 + 56) / 57 = 2, (115 + 56) / 57 = 3.
        const size_t pieces = (size + 56) / 57;
        for (size_t i = 0; i < pieces; ++i) s.reply(kConfigOk);
        s.reply(kConfigOk);
        ASSERT_FALSE(s.bus->WriteUserConfig(u, {s.noSleep}));
        ASSERT_EQ(s.fake->sent.size(), pieces + 2);
        EXPECT_EQ(s.payload(0), cat({{1}, le16(2), le16(static_cast<uint16_t>(size))}));
        Bytes joined;
        for (size_t i = 0; i < pieces; ++i) {
            const Bytes p = s.payload(1 + i);
            EXPECT_EQ(p[0], 2);
            // The offset travels low byte first and counts record bytes, without the 3 bytes of
            // command and offset before each piece. For 115 bytes the offsets are 0, 57 and 114.
            EXPECT_EQ(p[1] | p[2] << 8, static_cast<int>(i * 57));
            EXPECT_LE(p.size(), 60u);
            joined.insert(joined.end(), p.begin() + 3, p.end());
        }
        EXPECT_EQ(joined, rec);
        EXPECT_EQ(s.payload(pieces + 1), Bytes{3});
        EXPECT_EQ(s.sleeps, 1) << "one wait before the first End";
    }
}

TEST(ConfigWrite, PasswordsGoWithStartAndEndAndAreHidden) {
    Session s;
    // Differs from kHash, so the payload checks would notice if the unlock and lock passwords were
    // swapped.
    const Bytes lock{9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // A write's Start accepts OkLater and goes on to Data, while a read's Start rejects the same
    // status.
    s.reply(kConfigOkLater);
    s.reply(kConfigOk);
    s.reply(kConfigOk);
    ASSERT_FALSE(s.bus->WriteUserConfig(userOfSize(20), {WithConfigOptUnlockPassword(kHash), WithConfigOptLockPassword(lock), s.noSleep}));
    EXPECT_EQ(s.payload(0), cat({{1}, le16(2), le16(20), kHash}));
    EXPECT_EQ(s.payload(2), cat({{3}, lock}));
    for (size_t i : {0u, 2u}) {
        const std::string text = s.fake->sent[i].String();
        EXPECT_EQ(text.find("9 9 9"), std::string::npos) << text;
        EXPECT_EQ(text.find("1 2 3 4 5 6 7 8 9 10"), std::string::npos) << text;
        EXPECT_NE(text.find("<10 bytes hidden>]"), std::string::npos) << text;
    }
    // The Data request carries no password, so its text stays readable.
    EXPECT_EQ(s.fake->sent[1].String().find("hidden"), std::string::npos);
}

TEST(ConfigWrite, EndRetriesWithinTheTimeout) {
    struct Case {
        // The number of unfinished End replies before the Ok; sent is the number of End requests
        // expected, including the one that gets the Ok.
        int notReady;
        std::vector<ConfigOpt> opts;
        bool ok;
        int sent;
    };
    // (1 s + 200 ms) / 100 ms = 12 attempts with the default time-out.
    const Case cases[] = {
        {11, {}, true, 12},
        {12, {}, false, 12},
        {3, {WithConfigOptTimeout(std::chrono::milliseconds(100))}, false, 3},
        {2, {WithConfigOptTimeout(std::chrono::milliseconds(100))}, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notReady);
        Session s;
        s.reply(kConfigOk);
        s.reply(kConfigOk);
        // Rotates NotReady, OkLater and status 0, since all three mean that End must be asked
        // again. With 11 of them the twelfth request gets the Ok; with 12 the attempts run out
        // first.
        for (int i = 0; i < c.notReady; ++i) s.reply(i % 3 == 0 ? kConfigNotReady : i % 3 == 1 ? kConfigOkLater : 0);
        // Queued in the failing cases too, where it stays unread: the write gives up by its
        // attempt count and not for lack of a reply.
        s.reply(kConfigOk);
        auto opts = c.opts;
        opts.push_back(s.noSleep);
        Error e = s.bus->WriteUserConfig(userOfSize(20), opts);
        if (c.ok) {
            EXPECT_FALSE(e) << e.message();
        } else {
            EXPECT_TRUE(e == ErrTimeout()) << e.message();
        }
        // There is one wait before every End request, the first included, so waits and End
        // requests are equal in number.
        EXPECT_EQ(s.sleeps, c.sent);
        // The 2 taken off are Start and the single Data request of a 20-byte record.
        EXPECT_EQ(static_cast<int>(s.fake->sent.size()) - 2, c.sent);
    }
}

TEST(ConfigWrite, Failures) {
    struct Case {
        const char* what;
        std::function<void(Session&)> script;
        std::string err;
        // Requests up to and including the one that failed. It is 3 for every End case, so these
        // End errors are final and are not retried like NotReady.
        size_t sent;
    };
    const Case cases[] = {
        {"wrong password", [](Session& s) { s.reply(kConfigPasswordError); }, "wrong password", 1},
        {"size error", [](Session& s) { s.reply(kConfigSizeError); }, ".Start: unexpected status: 'SizeError'", 1},
        {"empty start reply", [](Session& s) { s.fake->answerOk({}); }, ".Start: error in response size", 1},
        {"data refused",
         [](Session& s) {
             s.reply(kConfigOk);
             s.reply(kConfigCrcError);
         },
         ".Data: unexpected status: 'CrcError'", 2},
        {"end refused",
         [](Session& s) {
             s.reply(kConfigOk);
             s.reply(kConfigOk);
             s.reply(kConfigIdentError);
         },
         ".End: unexpected status: 'IdentError'", 3},
        {"end package error",
         [](Session& s) {
             s.reply(kConfigOk);
             s.reply(kConfigOk);
             // Here the packet's own status reports the failure, so the message gets the "rx:"
             // part that a refused configuration status lacks.
             s.fake->answer(kStatusPkgError, {});
         },
         ".End: rx: package error", 3},
        {"end without payload",
         [](Session& s) {
             s.reply(kConfigOk);
             s.reply(kConfigOk);
             s.fake->answerOk({});
         },
         ".End: error in response size", 3},
        {"end unanswered",
         [](Session& s) {
             // Only Start and Data are answered, so End runs past the script and gets the fake's
             // "rx timeout".
             s.reply(kConfigOk);
             s.reply(kConfigOk);
         },
         ".End: rx timeout", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        c.script(s);
        Error e = s.bus->WriteUserConfig(userOfSize(20), {s.noSleep});
        EXPECT_EQ(e.message(), c.err);
        EXPECT_EQ(s.fake->sent.size(), c.sent);
    }
    Session s;
    s.reply(kConfigPasswordError);
    EXPECT_TRUE(s.bus->WriteUserConfig(userOfSize(20), {s.noSleep}) == ErrWrongPassword());
}

TEST(ConfigWrite, RecordsThatCannotTravelAreRefusedBeforeAnythingIsSent) {
    Session s;
    // 128 channels with long texts make a record beyond the 16-bit length.
    UserConfig big = userOfSize(20);
    // 128 channels times 600 text characters are 76800 bytes, above 65535 before anything else is
    // counted. The channel numbers stay within 0 to 127, so only the length can be refused.
    auto& m = big.Config->ChannelConfig.emplace();
    for (int ch = 0; ch < 128; ++ch)
        m[static_cast<uint8_t>(ch)] = {true, std::string(200, 's'), std::string(200, 'n'), std::string(200, 'u'), {}, {}};
    Error e = s.bus->WriteUserConfig(big, {s.noSleep});
    EXPECT_EQ(e.message(), fmt::format("configuration record too long ({} bytes, at most 65535)", big.Pack()->size()));

    UserConfig high = userOfSize(20);
    high.Config->ChannelConfig.emplace()[200] = {};
    EXPECT_EQ(s.bus->WriteUserConfig(high, {s.noSleep}).message(), "channel number 200 is out of range (0 to 127)");

    CalibrationConfig cal;
    cal.Id = 101;
    cal.Config.emplace().Signature.Value.assign(300, 1);
    EXPECT_EQ(s.bus->WriteCalibrationConfig(cal, {s.noSleep}).message(), "signature too long (300 bytes, at most 255)");
    // All three writes share this Session, so the one check covers them together.
    EXPECT_TRUE(s.fake->sent.empty());
}

TEST(ConfigWrite, CalibrationUsesItsCommand) {
    Session s;
    CalibrationConfig cal;
    cal.Id = 101;
    cal.Config.emplace();
    // Packed beforehand so the expected Start payload can take the length from the record itself.
    const Bytes rec = *cal.Pack();
    s.reply(kConfigOk);
    s.reply(kConfigOk);
    s.reply(kConfigOk);
    // One password option serves both ends of a calibration write: the same bytes follow Start and
    // End, where a user write has separate unlock and lock options.
    ASSERT_FALSE(s.bus->WriteCalibrationConfig(cal, {WithConfigOptPassword(kHash), s.noSleep}));
    for (const auto& p : s.fake->sent) EXPECT_EQ(p.Cmd, kCmdCalibConfig);
    EXPECT_EQ(s.payload(0), cat({{1}, le16(101), le16(static_cast<uint16_t>(rec.size())), kHash}));
    EXPECT_EQ(s.payload(2), cat({{3}, kHash}));
    for (size_t i : {0u, 2u}) {
        const std::string text = s.fake->sent[i].String();
        EXPECT_EQ(text.find("1 2 3 4 5 6 7 8 9 10"), std::string::npos) << text;
        EXPECT_NE(text.find("<10 bytes hidden>], crc: <hidden>"), std::string::npos) << text;
    }
}

// Status codes are named from 1 to 11; the checks at 0, 12 and 255 show that values on either side
// give "unknown" and not a read outside the names.
TEST(ConfigStatus, Names) {
    EXPECT_EQ(configStatusName(0), "unknown");
    EXPECT_EQ(configStatusName(1), "Ok");
    EXPECT_EQ(configStatusName(5), "PasswordError");
    EXPECT_EQ(configStatusName(9), "ValidationError");
    EXPECT_EQ(configStatusName(10), "ActivationError");
    EXPECT_EQ(configStatusName(11), "ProgramError");
    EXPECT_EQ(configStatusName(12), "unknown");
    EXPECT_EQ(configStatusName(255), "unknown");
}

}  // namespace
}  // namespace orva::protocol
