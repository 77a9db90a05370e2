// Session exchanges and the request decoders, against crafted answers of a scripted transport.
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/logger.h"
#include "protocol/codec.h"
#include "protocol/orvabus.h"
#include "protocol/bytes.h"
#include "protocol/fake_bus.h"

namespace orva::protocol {
namespace {

using namespace testing;

using Session = FakeSession;

// ---- Session

TEST(Orvabus, CreateRegistersCloseAndOpensWithoutExchange) {
    Session s;
    EXPECT_EQ(s.fake->opens, 1);
    EXPECT_TRUE(s.fake->sent.empty());
    EXPECT_TRUE(s.bus->IsConnected());
    EXPECT_EQ(s.bus->Path(), "fake0");
    EXPECT_FALSE(s.bus->Disconnected().fired());
    s.bus->Disconnect();
    EXPECT_TRUE(s.bus->Disconnected().fired());
    EXPECT_FALSE(s.bus->IsConnected());
    // After a disconnect the path is empty, but the protocol version can still be set and read.
    EXPECT_EQ(s.bus->Path(), "");
    s.bus->SetProtoVersion(2);
    EXPECT_EQ(s.bus->ProtoVersion(), 2);
}

// Nine requests take the two-bit sequence number round twice. Numbering starts at 1, and 0 first
// comes up after 3.
TEST(Orvabus, SequenceNumbersCycleFromOne) {
    Session s;
    for (int i = 0; i < 9; ++i) s.fake->answerOk({});
    std::vector<uint8_t> seqs;
    for (int i = 0; i < 9; ++i) {
        OrvaTxPkg req{1, kCmdDiscover, {}};
        RxResult r = s.bus->transfer(req);
        EXPECT_FALSE(r.Err);
        // transfer writes the number into the caller's package, so it is read from req after the
        // call.
        seqs.push_back(req.Seq);
    }
    EXPECT_EQ(seqs, (Bytes{1, 2, 3, 0, 1, 2, 3, 0, 1}));
    // The first request of a session packs to 01 41 67.
    Bytes first = s.fake->sent[0].Pack();
    EXPECT_EQ(first, (Bytes{0x01, 0x41, 0x67}));
}

TEST(Orvabus, SequenceMismatchAndTransportErrors) {
    Session s;
    s.fake->answerStep([](const OrvaTxPkg& req) {
        OrvaRxPkg p;
        p.Addr = 1;
        // The mask keeps the wrong number in the two-bit range: a request with 3 gets 0.
        p.Seq = static_cast<uint8_t>((req.Seq + 1) & 3);
        return RxResult{p, {}};
    });
    OrvaTxPkg req{1, kCmdTrigger, {}};
    RxResult r = s.bus->transfer(req);
    EXPECT_EQ(r.Err, ErrSequence());
    EXPECT_TRUE(r.Pkg);

    // The transport's own error comes back unchanged.
    OrvaTxPkg req2{1, kCmdTrigger, {}};
    // Nothing is scripted for this request, so the fake transport reports a receive timeout.
    r = s.bus->transfer(req2);
    EXPECT_EQ(r.Err.message(), "rx timeout");
    // Statuses are left to the caller.
    s.fake->answer(kStatusCmdError, {});
    OrvaTxPkg req3{1, kCmdTrigger, {}};
    r = s.bus->transfer(req3);
    // A command error in the status is not a transfer error; callers of transfer have to look at
    // the package status themselves.
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Pkg->Status, kStatusCmdError);
}

TEST(Orvabus, SequenceAdvancesAtomicallyAcrossThreads) {
    Session s;
    constexpr int kThreads = 4, kEach = 200;
    for (int i = 0; i < kThreads * kEach; ++i) s.fake->answerOk({});
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                OrvaTxPkg req{1, kCmdTrigger, {}};
                EXPECT_FALSE(s.bus->transfer(req).Err);
            }
        });
    // The counts below read the shared list of sent packages, so the threads have to be finished
    // first.
    for (auto& t : ts) t.join();
    int count[4] = {};
    for (const auto& p : s.fake->sent) ++count[p.Seq];
    // No number lost or given twice: the counter went round exactly 200 times.
    for (int c : count) EXPECT_EQ(c, kThreads * kEach / 4);
}

TEST(Orvabus, TransferMultipleReadsChunks) {
    Session s;
    Bytes obj(100);
    for (size_t i = 0; i < obj.size(); ++i) obj[i] = static_cast<uint8_t>(i);
    // The count in an answer covers the bytes still due including its own chunk: 100 with 56 sent,
    // then 44 with 44, after which nothing is due and the read ends.
    s.fake->answerChunk(100, Bytes(obj.begin(), obj.begin() + 56));
    s.fake->answerChunk(44, Bytes(obj.begin() + 56, obj.end()));
    const uint8_t prefix[] = {0x02, 0x01};
    const uint8_t suffix[] = {0x09};
    auto got = s.bus->transferMultiple(kCmdCapabilities, prefix, 0, suffix);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, obj);
    ASSERT_EQ(s.fake->sent.size(), 2u);
    // Prefix, 16-bit little-endian offset, suffix. The offset is the number of bytes already
    // received: 0, then 56.
    EXPECT_EQ(s.fake->sent[0].Data, (Bytes{0x02, 0x01, 0, 0, 0x09}));
    EXPECT_EQ(s.fake->sent[1].Data, (Bytes{0x02, 0x01, 56, 0, 0x09}));
    // Unnumbered requests.
    EXPECT_EQ(s.fake->sent[0].Seq, 0);
    EXPECT_EQ(s.fake->sent[1].Seq, 0);
}

TEST(Orvabus, TransferMultipleFailures) {
    struct Row {
        const char* name;
        std::function<void(FakeBus&)> script;
        const Error* err;  // nullptr: success
        Bytes want;
    };
    // An error status, or an answer without a full count or without its chunk, fails the read, and
    // what came before is dropped. Not ready ends the read with success and whatever came earlier.
    // A count of 0 still delivers the byte sent with it.
    const Row rows[] = {
        {"command error", [](FakeBus& f) { f.answer(kStatusCmdError, {}); }, &ErrCommand(), {}},
        {"package error", [](FakeBus& f) { f.answer(kStatusPkgError, {}); }, &ErrPackage(), {}},
        {"crc error", [](FakeBus& f) { f.answer(kStatusCrcError, {}); }, &ErrCRC(), {}},
        {"not ready gives nothing", [](FakeBus& f) { f.answer(kStatusNotReady, {1, 2, 3}); }, nullptr, {}},
        {"answer without count", [](FakeBus& f) { f.answerOk({0x05}); }, &ErrPackage(), {}},
        {"empty answer", [](FakeBus& f) { f.answerOk({}); }, &ErrPackage(), {}},
        {"second part fails",
         [](FakeBus& f) {
             // Four bytes due and two sent, so a second request follows and meets the next answer.
             f.answerChunk(4, {1, 2});
             f.answer(kStatusCmdError, {});
         },
         &ErrCommand(), {}},
        {"second part not ready keeps the first",
         [](FakeBus& f) {
             f.answerChunk(4, {1, 2});
             f.answer(kStatusNotReady, {});
         },
         nullptr, {1, 2}},
        {"count but no chunk", [](FakeBus& f) { f.answerChunk(4, {}); }, &ErrPackage(), {}},
        {"count zero", [](FakeBus& f) { f.answerChunk(0, {7}); }, nullptr, {7}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Session s;
        r.script(*s.fake);
        const uint8_t prefix[] = {0x00};
        auto got = s.bus->transferMultiple(kCmdDescription, prefix, 0, {});
        if (r.err) {
            EXPECT_EQ(got.error(), *r.err) << got.error().message();
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, r.want);
        }
    }
    // A transport error ends the read.
    Session s;
    const uint8_t prefix[] = {0x00};
    EXPECT_EQ(s.bus->transferMultiple(kCmdDescription, prefix, 0, {}).error().message(), "rx timeout");
}

TEST(Orvabus, TransferMultipleStopsASensorThatNeverFinishes) {
    Session s;
    // Every answer claims 1000 more bytes and sends 50: the offsets would wrap.
    for (int i = 0; i < 2000; ++i) s.fake->answerChunk(1000, Bytes(50, 1));
    const uint8_t prefix[] = {0x00};
    auto got = s.bus->transferMultiple(kCmdDescription, prefix, 0, {});
    EXPECT_EQ(got.error(), ErrPackage());
    // With 50 bytes per answer a 16-bit offset runs out after about 1311 requests. The 2000
    // scripted answers outlast that, so the error comes from the limit and not from an empty
    // script.
    EXPECT_LE(s.fake->sent.size(), 0x10000u / 50 + 1);
}

TEST(Orvabus, TransferWaitUntilReadyPolls) {
    Session s;
    s.fake->answer(kStatusNotReady, {});
    s.fake->answer(kStatusNotReady, {});
    s.fake->answerOk({42});
    OrvaTxPkg req{1, kCmdBootloader, {0x05}};
    RxResult r = s.bus->transferWaitUntilReady(Context::background(), req);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Pkg->Data, Bytes{42});
    ASSERT_EQ(s.fake->sent.size(), 3u);
    // The command itself goes out once; the polls are last-response requests without data, and
    // they take new sequence numbers.
    EXPECT_EQ(s.fake->sent[0].Cmd, kCmdBootloader);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(s.fake->sent[i].Cmd, kCmdLastRsp);
        EXPECT_TRUE(s.fake->sent[i].Data.empty());
        EXPECT_EQ(s.fake->sent[i].Seq, (s.fake->sent[i - 1].Seq + 1) & 3);
    }
    // At least the poll period lies between the polls.
    EXPECT_GE(s.fake->sent[2].Ts - s.fake->sent[1].Ts, std::chrono::milliseconds(190));
}

TEST(Orvabus, TransferWaitUntilReadyErrors) {
    {
        Session s;
        // The error status arrives in answer to the poll and not to the first request; the package
        // is returned with it.
        s.fake->answer(kStatusNotReady, {});
        s.fake->answer(kStatusPkgError, {});
        OrvaTxPkg req{1, kCmdBootloader, {}};
        RxResult r = s.bus->transferWaitUntilReady(Context::background(), req);
        EXPECT_EQ(r.Err, ErrPackage());
        EXPECT_TRUE(r.Pkg);
    }
    {
        Session s;
        s.fake->answer(3, {});  // neither success nor error
        OrvaTxPkg req{1, kCmdBootloader, {}};
        RxResult r = s.bus->transferWaitUntilReady(Context::background(), req);
        // Status 3 ends the wait without an error, leaving its meaning to the caller.
        EXPECT_FALSE(r.Err);
    }
    {
        // Cancelled while waiting.
        Session s;
        s.fake->answer(kStatusNotReady, {});
        auto [ctx, cancel] = withCancel(Context::background());
        cancel();
        OrvaTxPkg req{1, kCmdBootloader, {}};
        RxResult r = s.bus->transferWaitUntilReady(ctx, req);
        EXPECT_EQ(r.Err, ErrCanceled());
        EXPECT_FALSE(r.Pkg);
    }
    {
        // The link closes while waiting.
        Session s;
        s.fake->answer(kStatusNotReady, {});
        // Would answer a poll with an empty result. The sent count of 1 below shows that it is not
        // reached.
        s.fake->answerStep([&](const OrvaTxPkg&) { return RxResult{}; });
        std::thread closer([&] {
            // The delay puts the close into the pause between the first answer and the first poll,
            // which is the wait under test.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            s.bus->Disconnect();
        });
        OrvaTxPkg req{1, kCmdBootloader, {}};
        RxResult r = s.bus->transferWaitUntilReady(Context::background(), req);
        // The thread uses the local session, so it has to end before the session is destroyed.
        closer.join();
        EXPECT_EQ(r.Err, ErrDisconnected());
        EXPECT_EQ(s.fake->sent.size(), 1u);
    }
}

TEST(Orvabus, SleepDisconnect) {
    Session s;
    EXPECT_FALSE(sleepDisconnect(Context::background(), *s.bus, std::chrono::milliseconds(1)));
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    // The hour shows that the sleep returns at once: if it were waited out, the test would hang.
    EXPECT_EQ(sleepDisconnect(ctx, *s.bus, std::chrono::hours(1)), ErrCanceled());
    s.bus->Disconnect();
    EXPECT_EQ(sleepDisconnect(Context::background(), *s.bus, std::chrono::hours(1)), ErrDisconnected());
}

// ---- Identification

TEST(Discover, DecodesAndRejectsShortAnswers) {
    Session s;
    // Version, 32-bit little-endian serial, class: 15 CD 5B 07 is 0x075BCD15 = 123456789.
    s.fake->answerOk({0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02});
    auto d = s.bus->Discover();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Version, 2);
    EXPECT_EQ(d->Serial, 123456789u);
    EXPECT_EQ(d->Class, 2);
    EXPECT_TRUE(s.fake->sent[0].Data.empty());

    // Every length from 0 to 5 fails. A serial cut to one to three bytes is itself a short read
    // that succeeds; the missing class byte after it then gives the end of data.
    for (size_t n = 0; n < 6; ++n) {
        Session t;
        Bytes full{0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02};
        t.fake->answerOk(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_EQ(t.bus->Discover().error(), ErrEOF()) << n;
    }
    Session e;
    // The payload is complete, so the failure can come from the status alone.
    e.fake->answer(kStatusCmdError, {0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02});
    EXPECT_EQ(e.bus->Discover().error(), ErrCommand());
}

TEST(Discover, SubCommandProviders) {
    Session s;
    s.fake->answerOk({1, 0, 0, 0, 0, 1});
    s.fake->answerOk({1, 0, 0, 0, 0, 1});
    ASSERT_TRUE(s.bus->Discover({WithDiscoverSubCmdBootloader}));
    // Of two providers the first decides the payload; the second adds nothing to it.
    ASSERT_TRUE(s.bus->Discover({[] { return Bytes{0x07}; }, WithDiscoverSubCmdBootloader}));
    const Bytes& p = s.fake->sent[0].Data;
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], 0x01);
    EXPECT_EQ(std::string(p.begin() + 1, p.end()), std::string(ORVA_BOOTLOADER_CONFIRM));
    EXPECT_EQ(s.fake->sent[1].Data, Bytes{0x07});
}

// Start of a description answer: 12 bytes of fixed fields, then the text as a PString with its
// length byte at index 12 and seven characters, 20 bytes in total.
Bytes descriptionHead() {
    return cat({{0xEE}, le16(4), le16(1), le16(212), le16(0x0301), {0x01}, le16(0x2409), pstr("release")});
}

TEST(Description, FieldsAndDictionary) {
    Session s;
    Bytes uid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The object is 76 bytes long. The first part ends at byte 56, inside the key 4 entry (bytes
    // 49 to 61), so an entry split between two answers is covered.
    Bytes obj = cat({descriptionHead(),
                     // key 1 bootloader: s=7, length
                     {0x0F, 11}, le16(0x0300), le16(2), le16(1), pstr("boot"),
                     // key 5 unknown, s=1 (2 data bytes)
                     {0x29, 0xDE, 0xAD},
                     // key 2 uid96, s=6 (12 bytes)
                     {0x16}, uid,
                     // key 4 otp1, s=7
                     {0x27, 11}, le32(100001), le16(0x0300), le16(0x0301), le16(212), {0x01},
                     // key 3 application
                     {0x1F, 12}, le16(0x0301), le16(4), le16(1), pstr("apps!")});
    // Delivered in two parts.
    s.fake->answerChunk(static_cast<uint16_t>(obj.size()), Bytes(obj.begin(), obj.begin() + 56));
    // The second part announces the 20 bytes still due, not the size of the whole object.
    s.fake->answerChunk(static_cast<uint16_t>(obj.size() - 56), Bytes(obj.begin() + 56, obj.end()));
    auto d = s.bus->Description();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(s.fake->sent[0].Data, (Bytes{0x00, 0x00, 0x00}));
    EXPECT_EQ(d->SwMinor, 4);
    EXPECT_EQ(d->SwMajor, 1);
    EXPECT_EQ(d->PrintNumber, 212);
    EXPECT_EQ(d->SwNumber, 0x0301);
    EXPECT_EQ(d->HwConfig, 1);
    EXPECT_EQ(d->ProdData, 0x2409);
    EXPECT_EQ(d->SwDesc, "release");
    ASSERT_TRUE(d->Dict.bootloader);
    EXPECT_EQ(d->Dict.bootloader->SwNumber, 0x0300);
    EXPECT_EQ(d->Dict.bootloader->SwMinor, 2);
    EXPECT_EQ(d->Dict.bootloader->Desc, "boot");
    ASSERT_TRUE(d->Dict.uid96);
    // The identifier is stored in the reverse byte order of the answer.
    EXPECT_EQ(Bytes(d->Dict.uid96->begin(), d->Dict.uid96->end()), (Bytes{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    ASSERT_TRUE(d->Dict.otp1);
    EXPECT_EQ(d->Dict.otp1->Serial, 100001u);
    EXPECT_EQ(d->Dict.otp1->HwConfig, 1);
    ASSERT_TRUE(d->Dict.application);
    EXPECT_EQ(d->Dict.application->Desc, "apps!");
}

TEST(Description, TruncatedAnswers) {
    Bytes head = descriptionHead();
    // Every cut inside the fixed fields fails with end of data; a cut of the
    // description text itself is a short read and succeeds.
    for (size_t n = 0; n <= 12; ++n) {
        Session s;
        s.fake->answerObject(Bytes(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_EQ(s.bus->Description().error(), ErrEOF()) << n;
    }
    {
        Session s;
        s.fake->answerObject(Bytes(head.begin(), head.begin() + 14));
        auto d = s.bus->Description();
        ASSERT_TRUE(d);
        // Seven characters are announced and one is present: the rest are zero bytes. The explicit
        // length keeps the literal from ending at the first zero.
        EXPECT_EQ(d->SwDesc, std::string("r\0\0\0\0\0\0", 7));
    }
    {
        // A dictionary entry whose data is missing.
        Session s;
        // Key 1 announces 11 bytes and none follow, so its handler finds no data at all and the
        // error reaches the caller.
        s.fake->answerObject(cat({head, {0x0F, 11}}));
        EXPECT_EQ(s.bus->Description().error(), ErrEOF());
    }
    {
        // An entry claiming more than there is ends the parse.
        Session s;
        s.fake->answerObject(cat({head, {0x16, 1, 2, 3}}));
        auto d = s.bus->Description();
        ASSERT_TRUE(d) << d.error().message();
        ASSERT_TRUE(d->Dict.uid96);
        // Three of twelve bytes arrive. Because of the reversal, the first lands at index 11 and
        // the missing ones stay 0 at the low end.
        EXPECT_EQ((*d->Dict.uid96)[11], 1);
        EXPECT_EQ((*d->Dict.uid96)[0], 0);
    }
    {
        Session s;
        s.fake->answer(kStatusCrcError, {});
        EXPECT_EQ(s.bus->Description().error(), ErrCRC());
    }
}

// Builds a class 2 capabilities object. The channel data is grouped by field: first the symbols,
// then names, units and display formats, one per channel within each group. Without channel data
// the count byte still announces the channels, which leaves the object truncated unless the count
// is 0.
Bytes capsBody(uint8_t channels, bool withChannelData = true) {
    Bytes b = cat({{1, 1, channels}, le16(10), le16(350), le16(0), f32(0.5f), f32(1.5f), f32(2.5f), pstr("Orva T")});
    if (!withChannelData) return b;
    for (int i = 0; i < channels; ++i) b = cat({b, pstr("T" + std::to_string(i))});
    for (int i = 0; i < channels; ++i) b = cat({b, pstr("Temp" + std::to_string(i))});
    for (int i = 0; i < channels; ++i) b = cat({b, pstr("C")});
    // Mode 1 in bits 3 and 4, digits in the low three bits: channel 2 gets 0x0A, which is "%0.2f".
    // Channel 8 would start again at 0 digits.
    for (int i = 0; i < channels; ++i) b.push_back(static_cast<uint8_t>(0x08 | (i & 7)));
    return b;
}

TEST(CapabilitiesClass, DecodesClass2) {
    Session s;
    // Answer to the hash request, which precedes the object transfer. The first four bytes form
    // the hash and the fifth is left out.
    s.fake->answerOk({0xDE, 0xAD, 0xBE, 0xEF, 0x00});
    s.fake->answerObject(capsBody(3));
    auto c = s.bus->CapabilitiesClass(2);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(s.fake->sent[0].Data, Bytes{0x01});
    EXPECT_EQ(s.fake->sent[1].Data, (Bytes{0x02, 0x01, 0, 0}));
    EXPECT_EQ(c->Hash, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(c->Class, 2);
    const CapabilitiesClass2* v = c->GetCapabilitiesClass2();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Extension, 1);
    EXPECT_EQ(v->ConversionTime, 350);
    EXPECT_EQ(v->CycleCurrentCold, 2.5f);
    EXPECT_EQ(v->Name, "Orva T");
    ASSERT_EQ(v->Channels.size(), 3u);
    EXPECT_EQ(v->Channels.at(2).Symbol, "T2");
    EXPECT_EQ(v->Channels.at(2).Name, "Temp2");
    EXPECT_EQ(v->Channels.at(2).Unit, "C");
    EXPECT_EQ(v->Channels.at(2).DisplayAccuracy.Fmt, "%0.2f");
    EXPECT_FALSE(c->ExtClass);
}

TEST(CapabilitiesClass, EdgesAndFailures) {
    {
        // No channels: no per-channel data needed; a short hash answer gives an empty hash.
        Session s;
        s.fake->answerOk({1, 2});
        s.fake->answerObject(capsBody(0, false));
        auto c = s.bus->CapabilitiesClass(2);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_TRUE(c->Hash.empty());
        EXPECT_TRUE(c->GetCapabilitiesClass2()->Channels.empty());
    }
    {
        // Another class: both transfers, then the error.
        Session s;
        s.fake->answerOk({1, 2, 3, 4});
        s.fake->answerObject(capsBody(1));
        EXPECT_EQ(s.bus->CapabilitiesClass(3).error().message(), "unknown capability class");
        EXPECT_EQ(s.fake->sent.size(), 2u);
    }
    {
        Session s;
        s.fake->answer(kStatusCmdError, {});
        EXPECT_EQ(s.bus->CapabilitiesClass(2).error(), ErrCommand());
        // A failed hash request ends the call before the object transfer starts.
        EXPECT_EQ(s.fake->sent.size(), 1u);
    }
    // Every truncation of the class data fails cleanly: end of data, or a short read.
    Bytes body = capsBody(4);
    for (size_t n = 0; n < body.size(); ++n) {
        Session s;
        s.fake->answerOk({1, 2, 3, 4});
        s.fake->answerObject(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n)));
        auto c = s.bus->CapabilitiesClass(2);
        // Success is allowed too; when the call does fail, the error has to be end of data.
        if (!c) {
            EXPECT_EQ(c.error(), ErrEOF()) << n;
        }
    }
    {
        // Channel count 255 with nothing behind it.
        Session s;
        s.fake->answerOk({1, 2, 3, 4});
        s.fake->answerObject(capsBody(255, false));
        EXPECT_EQ(s.bus->CapabilitiesClass(2).error(), ErrEOF());
    }
}

TEST(CapabilitiesClassExtension, Class1OnlyAfterTheTransfer) {
    {
        Session s;
        s.fake->answerObject(cat({{1}, f32(1000.0f)}));
        auto e = s.bus->CapabilitiesClassExtension(1);
        ASSERT_TRUE(e) << e.error().message();
        // Two layers: the outer result tells whether the exchange worked, the inner optional
        // whether there is an extension for the class.
        ASSERT_TRUE(e->has_value());
        EXPECT_EQ((*e)->Class, 1);
        ASSERT_NE((*e)->GetExtension1(), nullptr);
        EXPECT_EQ((*e)->GetExtension1()->SampleRate, 1000.0f);
        EXPECT_EQ(s.fake->sent[0].Data, (Bytes{0x03, 0x01, 0, 0}));
    }
    {
        Session s;
        s.fake->answerObject(cat({{1}, f32(1000.0f)}));
        auto e = s.bus->CapabilitiesClassExtension(2);
        ASSERT_TRUE(e);
        // Class 2 gives an empty optional without an error, although the object was transferred
        // and its contents would fit class 1.
        EXPECT_FALSE(e->has_value());
        EXPECT_EQ(s.fake->sent.size(), 1u);
    }
    {
        Session s;
        s.fake->answerObject({1});
        EXPECT_EQ(s.bus->CapabilitiesClassExtension(1).error(), ErrEOF());
    }
}

TEST(Reset, PayloadAndStatusIgnored) {
    Session s;
    s.fake->answer(kStatusCmdError, {});
    // The command error in the answer does not fail the call; the second call, which gets no
    // answer, does fail.
    EXPECT_FALSE(s.bus->Reset(123456789, 10));
    EXPECT_EQ(s.fake->sent[0].Cmd, kCmdReset);
    // Serial number as four little-endian bytes, then the second argument as one byte: 10 is 0x0A.
    EXPECT_EQ(s.fake->sent[0].Data, (Bytes{0x15, 0xCD, 0x5B, 0x07, 0x0A}));
    EXPECT_EQ(s.bus->Reset(1, 1).message(), "rx timeout");
}

TEST(DisplayAccuracy, Formats) {
    struct Row {
        uint8_t b;
        uint8_t digits, mode;
        const char* fmt;
    };
    // Digits are bits 0 to 2, the mode bits 3 and 4: 0x13 is mode 2 with 3 digits. Mode 1 gives f,
    // mode 2 e, modes 0 and 3 g. With 0 digits the g form drops the precision ("%g") while f keeps
    // it ("%0.0f").
    const Row rows[] = {
        {0x0B, 3, 1, "%0.3f"}, {0x13, 3, 2, "%0.3e"}, {0x03, 3, 0, "%0.3g"}, {0x00, 0, 0, "%g"},
        {0x18, 0, 3, "%g"},    {0xE3, 3, 0, "%0.3g"}, {0x08, 0, 1, "%0.0f"}, {0x1F, 7, 3, "%0.7g"},
    };
    for (const auto& r : rows) {
        DisplayAccuracy d;
        const uint8_t in[] = {r.b, 0x99};
        auto n = d.Unpack(in);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 1u);
        EXPECT_EQ(d.Digits, r.digits);
        EXPECT_EQ(d.Mode, r.mode);
        EXPECT_EQ(d.Fmt, r.fmt);
        // The upper three bits are not kept: 0xE3 packs to 0x03.
        EXPECT_EQ(d.Pack(), r.b & 0x1F);
    }
    DisplayAccuracy d;
    EXPECT_EQ(d.Unpack({}).error().message(), "DisplayAccuracy: Unpack: to bew bytes");
}

// ---- Measurement

TEST(Trigger, SubCommands) {
    Session s;
    for (int i = 0; i < 4; ++i) s.fake->answerOk({});
    EXPECT_FALSE(s.bus->Trigger());
    EXPECT_FALSE(s.bus->Trigger({WithTriggerSubCmdStop}));
    EXPECT_FALSE(s.bus->Trigger({WithTriggerSubCmdNormalMode}));
    // The first sub-command wins, so the payload is {3} and the stop is not sent.
    EXPECT_FALSE(s.bus->Trigger({WithTriggerSubCmdAutonomousMode, WithTriggerSubCmdStop}));
    Bytes payloads[] = {{}, {1}, {2}, {3}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.fake->sent[i].Cmd, kCmdTrigger);
        EXPECT_EQ(s.fake->sent[i].Data, payloads[i]);
    }
    s.fake->answer(kStatusCmdError, {});
    // Unlike a reset, a trigger reports the error status of the answer.
    EXPECT_EQ(s.bus->Trigger({WithTriggerSubCmdNormalMode}), ErrCommand());
}

TEST(ReadCurrentData, CounterFlagsValues) {
    struct Row {
        Bytes data;
        size_t values;
    };
    // The first byte holds the counter in its low nibble and the flags in the high one: 0x35 is
    // counter 5, flags 3. Four-byte floats follow, and a rest of fewer than four bytes is dropped.
    const Row rows[] = {
        {cat({{0x35}, f32(1.5f), f32(-2.0f)}), 2},
        {cat({{0x35}, f32(1.5f), {0, 0, 0}}), 1},
        {{0x35}, 0},
    };
    for (const auto& r : rows) {
        Session s;
        s.fake->answerOk(r.data);
        auto v = s.bus->ReadCurrentData();
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(s.fake->sent[0].Data, Bytes{0x01});
        EXPECT_EQ(v->Counter, 5);
        EXPECT_EQ(v->Flags, 3);
        ASSERT_EQ(v->Value.size(), r.values);
        if (r.values) {
            EXPECT_EQ(v->Value[0], 1.5f);
        }
    }
    Session s;
    s.fake->answerOk({});
    EXPECT_EQ(s.bus->ReadCurrentData().error(), ErrEOF());
    s.fake->answerOk({0x00});
    // Passing true sends an empty payload in place of the default 0x01.
    ASSERT_TRUE(s.bus->ReadCurrentData(true));
    EXPECT_TRUE(s.fake->sent[1].Data.empty());
}

TEST(ReadCurrentData, FlagsStr) {
    // Four binary digits, then the names from bit 0 upwards: 5 is 0101, so bits 0 and 2 are named.
    // Zero has no bracketed part.
    const std::pair<uint8_t, const char*> rows[] = {
        {0, "0000"},
        {5, "0101 (ConversionActive|Reserved1)"},
        {3, "0011 (ConversionActive|WarningError)"},
        {8, "1000 (Reserved2)"},
        {15, "1111 (ConversionActive|WarningError|Reserved1|Reserved2)"},
    };
    for (auto [f, want] : rows) {
        ReadCurrentData d;
        d.Flags = f;
        EXPECT_EQ(d.FlagsStr(), want);
    }
}

TEST(ReadNewData, Blocks) {
    // Five bytes: a flag byte whose bit 0 means more data is waiting, and a 32-bit time stamp.
    Bytes header = cat({{0x01}, le32(0x12345678)});
    // One block is a 16-bit stamp and a float per channel: 2 + 2 * 4 = 10 bytes.
    Bytes block = cat({le16(0xBEEF), f32(1.0f), f32(2.0f)});
    struct Row {
        Bytes data;
        size_t blocks;
        bool more;
    };
    // Blocks that are not complete are dropped: 24 bytes leave 19 after the header, one block of
    // 10 and 9 bytes over. Flag bytes 1 and 3 have bit 0 set, 2 does not.
    const Row rows[] = {
        {cat({header, block}), 1, true},                       // 15 bytes
        {cat({header, block, Bytes(9, 0xFF)}), 1, true},       // 24 bytes
        {cat({header, block, block}), 2, true},
        {cat({{0x02}, le32(1)}), 0, false},
        {cat({{0x03}, le32(1), {1, 2}}), 0, true},
    };
    for (const auto& r : rows) {
        Session s;
        s.fake->answerOk(r.data);
        auto v = s.bus->ReadNewData(2);
        ASSERT_TRUE(v) << v.error().message();
        auto& [rec, more] = *v;
        EXPECT_EQ(rec.Data.size(), r.blocks);
        EXPECT_EQ(more, r.more);
        EXPECT_EQ(rec.Time, s.fake->sent[0].Ts);
        EXPECT_TRUE(s.fake->sent[0].Data.empty());
        if (r.blocks) {
            EXPECT_EQ(rec.Data[0].Ts, 0xBEEF);
            EXPECT_EQ(rec.Data[0].Value, (std::vector<float>{1.0f, 2.0f}));
        }
    }
    for (Bytes shortOne : {Bytes{}, Bytes{0x01}}) {
        Session s;
        s.fake->answerOk(shortOne);
        EXPECT_EQ(s.bus->ReadNewData(2).error(), ErrEOF());
    }
    // A header cut short is a short read, not an error.
    Session s;
    s.fake->answerOk({0x00, 0x01, 0x02});
    auto v = s.bus->ReadNewData(0);
    ASSERT_TRUE(v);
    // The flag byte, then two of the four stamp bytes: 01 02 reads as 0x0201.
    EXPECT_EQ(v->first.Ts, 0x0201u);
}

// ---- Status event buffer

Bytes evResponse(uint32_t now, uint8_t more, std::initializer_list<Bytes> events) {
    // The answer starts with the sensor's current stamp and the more byte; events follow back to
    // back, each a 32-bit stamp with its dictionary entries.
    Bytes b = cat({le32(now), {more}});
    for (const auto& e : events) b = cat({b, e});
    return b;
}

TEST(ReadStatusEvents, DecodesEvents) {
    Session s;
    // Key 1 is the sensor status and key 2 the system status. 0x08 carries the status byte alone;
    // 0x0C has eight data bytes: status, a 16-bit and a 32-bit error value and one more byte.
    s.fake->answerOk(evResponse(0x00010000, 0,
                                {cat({le32(0x8000), {0x08, 0x03}}),
                                 cat({le32(0x8000), {0x0C, 0x0C}, le16(0x1234), le32(0xCAFEBABE), {0x07}}),
                                 cat({le32(0x10000), {0x10, 0x01}}),
                                 // an unknown key is skipped, the next entry follows it
                                 cat({le32(0x10000), {0x18, 0xFF, 0x10, 0x00}})}));
    // Event times are worked out from the host clock during the call, so the call is bracketed by
    // two clock reads.
    auto before = std::chrono::system_clock::now();
    auto ev = s.bus->ReadStatusEvents();
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(ev) << ev.error().message();
    ASSERT_EQ(s.fake->sent.size(), 1u);
    EXPECT_EQ(s.fake->sent[0].Cmd, kCmdStatus);
    EXPECT_EQ(s.fake->sent[0].Data, (Bytes{0x02, 0, 0, 0, 0}));
    ASSERT_EQ(ev->size(), 4u);
    const auto& e0 = (*ev)[0];
    ASSERT_TRUE(e0.SensorStatus);
    EXPECT_FALSE(e0.SystemStatus);
    EXPECT_EQ(e0.SensorStatus->Status.String(), "Ready");
    EXPECT_EQ(e0.Ts, 0x8000u);
    // One second before the answer, on a whole millisecond.
    EXPECT_GE(e0.Time, before - std::chrono::seconds(1) - std::chrono::milliseconds(1));
    // Stamps run at 32768 per second: 0x10000 - 0x8000 is one second. The extra millisecond allows
    // for the rounding to whole milliseconds.
    EXPECT_LE(e0.Time, after - std::chrono::seconds(1) + std::chrono::milliseconds(1));
    EXPECT_EQ(e0.Time.time_since_epoch() % std::chrono::milliseconds(1), std::chrono::nanoseconds(0));
    const auto& e1 = (*ev)[1];
    EXPECT_EQ(e1.SensorStatus->Status, 12);
    EXPECT_EQ(e1.SensorStatus->Err1, 0x1234);
    EXPECT_EQ(e1.SensorStatus->Err2, 0xCAFEBABEu);
    EXPECT_EQ(e1.SensorStatus->Res, 7);
    EXPECT_EQ((*ev)[2].SystemStatus->Status.String(), "PowerUp");
    EXPECT_EQ((*ev)[3].SystemStatus->Status.String(), "Unknown");
    EXPECT_EQ((*ev)[2].Time - e0.Time, std::chrono::seconds(1));
}

TEST(ReadStatusEvents, FollowsTheMoreFlag) {
    Session s;
    s.fake->answerOk(evResponse(100, 1,
                                {cat({le32(10), {0x08, 0x01}}), cat({le32(20), {0x08, 0x02}}),
                                 cat({le32(30), {0x10, 0x01}})}));
    s.fake->answerOk(evResponse(100, 0, {cat({le32(40), {0x08, 0x03}})}));
    auto ev = s.bus->ReadStatusEvents();
    ASSERT_TRUE(ev) << ev.error().message();
    ASSERT_EQ(s.fake->sent.size(), 2u);
    // The next request starts at the last stamp received, 30, and its events are appended to the
    // first ones.
    EXPECT_EQ(s.fake->sent[1].Data, (Bytes{0x02, 30, 0, 0, 0}));
    std::vector<uint32_t> ts;
    for (const auto& e : *ev) ts.push_back(e.Ts);
    EXPECT_EQ(ts, (std::vector<uint32_t>{10, 20, 30, 40}));
}

TEST(ReadStatusEvents, EndsWhenMoreIsClaimedButNothingCame) {
    {
        // More claimed, no events at all: nothing to continue from.
        Session s;
        s.fake->answerOk(evResponse(100, 1, {}));
        auto ev = s.bus->ReadStatusEvents();
        ASSERT_TRUE(ev) << ev.error().message();
        EXPECT_TRUE(ev->empty());
        EXPECT_EQ(s.fake->sent.size(), 1u);
    }
    {
        // The second answer claims more but adds nothing: the read ends with what came.
        Session s;
        s.fake->answerOk(evResponse(100, 1, {cat({le32(10), {0x08, 0x01}})}));
        // Spare answers: a reader that went on would show up as extra requests and not as a
        // timeout.
        for (int i = 0; i < 5; ++i) s.fake->answerOk(evResponse(100, 1, {}));
        auto ev = s.bus->ReadStatusEvents();
        ASSERT_TRUE(ev) << ev.error().message();
        EXPECT_EQ(ev->size(), 1u);
        EXPECT_EQ(s.fake->sent.size(), 2u);
    }
    {
        // An answer that repeats the same last event would make the next request
        // identical to the last one.
        Session s;
        for (int i = 0; i < 5; ++i) s.fake->answerOk(evResponse(100, 1, {cat({le32(10), {0x08, 0x01}})}));
        auto ev = s.bus->ReadStatusEvents();
        ASSERT_TRUE(ev);
        // The repeated event is kept, so the same stamp appears twice; the read stops because the
        // last stamp has not moved.
        EXPECT_EQ(ev->size(), 2u);
        EXPECT_EQ(s.fake->sent.size(), 2u);
    }
    {
        // Answers that go round in circles (last stamps 10, 5, 10, ...) end too.
        Session s;
        for (int i = 0; i < 10; ++i)
            s.fake->answerOk(evResponse(100, 1, {cat({le32(i % 2 ? 5u : 10u), {0x08, 0x01}})}));
        auto ev = s.bus->ReadStatusEvents();
        ASSERT_TRUE(ev);
        // Requests start at 0, 10 and 5. The third answer ends at 10 again, and a request from
        // there would repeat the second one.
        EXPECT_EQ(ev->size(), 3u);
        EXPECT_EQ(s.fake->sent.size(), 3u);
    }
}

// The warning says what the sensor did wrong.
TEST(ReadStatusEvents, WarnsOfMoreClaimedButNotSent) {
    std::string logged;
    // The logger and the string it writes to are locals, so the installed pointer is cleared again
    // at the end of the test.
    log::Logger logger(log::kWarn, [&](std::string_view l) { logged += l; });
    log::setLogger(&logger);
    {
        Session s;
        s.fake->answerOk(evResponse(100, 1, {}));
        ASSERT_TRUE(s.bus->ReadStatusEvents());
    }
    EXPECT_EQ(logged, "WARN: status events: the sensor reports more events but sent none\n");
    logged.clear();
    {
        Session s;
        // Two equal answers of two events each: four read, last stamp 10.
        for (int i = 0; i < 2; ++i)
            s.fake->answerOk(evResponse(100, 1, {cat({le32(5), {0x08, 0x01}}), cat({le32(10), {0x08, 0x01}})}));
        ASSERT_TRUE(s.bus->ReadStatusEvents());
    }
    EXPECT_EQ(logged, "WARN: status events: the sensor reports more events but sent none after stamp 10, 4 read\n");
    log::setLogger(nullptr);
}

// A sensor that keeps sending new events with "more" set cannot keep the read
// going for ever.
TEST(ReadStatusEvents, EndsWithAnErrorPastAnyBuffersSize) {
    Session s;
    // Builds the answer from the request itself: nine new events behind the requested start, with
    // more set. The stamps keep moving forward, so the checks for a stalled stamp do not end the
    // read.
    s.fake->otherwise = [](const OrvaTxPkg& req) {
        Reader rd(req.Data);
        (void)rd.ReadUint8();
        uint32_t start = *rd.ReadUint32();
        Bytes events;
        for (uint32_t k = 1; k <= 9; ++k) events = cat({events, le32(start + k), {0x08, 0x03}});
        return FakeBus::reply(req, kStatusOk, cat({le32(start + 100), {1}, events}));
    };
    auto ev = s.bus->ReadStatusEvents();
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error(), ErrTooManyEvents());
    EXPECT_EQ(ev.error().message(),
              "event buffer: the sensor keeps reporting more events, read stopped after 65536");
    // At nine events per answer the limit of 65536 is passed by the 7282nd answer (65538 events);
    // the bound leaves one request to spare.
    EXPECT_LE(s.fake->sent.size(), kMaxStatusEvents / 9 + 2);
}

TEST(ReadStatusEvents, Failures) {
    struct Row {
        const char* name;
        uint8_t status;
        Bytes data;
        std::string text;
        const Error* is;
    };
    // A payload under the five header bytes, an error status, or a dictionary entry whose data is
    // missing fails the read. The last two rows end right after a key byte and partway through an
    // entry.
    const Row rows[] = {
        {"short payload", 0, {0x10, 0, 0, 0}, "error in response size", &ErrResponseSize()},
        {"command error", kStatusCmdError, {}, "rx: command error", &ErrCommand()},
        {"crc error", kStatusCrcError, {}, "rx: CRC error", &ErrCRC()},
        {"status byte missing", 0, evResponse(1, 0, {cat({le32(5), {0x08}})}), "compact dict parser: EOF", &ErrEOF()},
        {"error data missing", 0, evResponse(1, 0, {cat({le32(5), {0x0C, 0x0C}})}), "compact dict parser: EOF", &ErrEOF()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Session s;
        s.fake->answer(r.status, r.data);
        auto ev = s.bus->ReadStatusEvents();
        ASSERT_FALSE(ev);
        EXPECT_EQ(ev.error().message(), r.text);
        EXPECT_TRUE(is(ev.error(), *r.is));
    }
    // Events cut within or right after their time stamp end the response normally.
    for (Bytes tail : {Bytes{0x05}, Bytes{5, 0, 0}, le32(5)}) {
        Session s;
        // One whole event and then 1, 3 or 4 bytes: the whole event is kept. A complete stamp with
        // no entry behind it makes no event.
        s.fake->answerOk(cat({evResponse(16, 0, {cat({le32(1), {0x10, 0x01}})}), tail}));
        auto ev = s.bus->ReadStatusEvents();
        ASSERT_TRUE(ev) << ev.error().message();
        EXPECT_EQ(ev->size(), 1u);
    }
    Session empty;
    // Five bytes are a complete header with no events, which is a valid empty result.
    empty.fake->answerOk({0x10, 0, 0, 0, 0});
    auto ev = empty.bus->ReadStatusEvents();
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->empty());
    // A failing second request discards the list.
    Session second;
    second.fake->answerOk(evResponse(100, 1, {cat({le32(10), {0x08, 0x01}})}));
    // More is set, but no second answer is scripted. The timeout replaces the event already read.
    auto fail = second.bus->ReadStatusEvents();
    EXPECT_EQ(fail.error().message(), "rx timeout");
}

TEST(StatusTexts, Tables) {
    const std::pair<uint8_t, const char*> sensor[] = {
        {0, "Unknown"}, {1, "Init"}, {2, "Warmup"}, {3, "Ready"}, {4, "Busy"}, {5, "Closed"}, {6, "???"},
        {10, "Error"}, {11, "ErrorNotReady"}, {12, "ErrorI2C"}, {13, "ErrorUART"}, {14, "ErrorSPI"}, {15, "???"},
    };
    for (auto [c, t] : sensor) EXPECT_EQ(OrvaDeviceSensorStatus(c).String(), t);
    EXPECT_EQ(OrvaDeviceSystemStatus(0).String(), "Unknown");
    EXPECT_EQ(OrvaDeviceSystemStatus(1).String(), "PowerUp");
    EXPECT_EQ(OrvaDeviceSystemStatus(2).String(), "???");
}

}  // namespace
}  // namespace orva::protocol
