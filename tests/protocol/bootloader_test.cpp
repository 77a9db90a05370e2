// Bootloader operations of the session against a scripted bootloader: chunks, statuses, waits and cancellation.
#include <gtest/gtest.h>

#include <numeric>

#include "base/context.h"
#include "protocol/fake_bus.h"
#include "protocol/orvabus.h"

namespace orva::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FakeBus;

using Session = testing::FakeSession;

// Fills n bytes counting up from 1 and wrapping through 255 to 0, so byte i is (i + 1) mod 256.
// Neighbouring 55-byte chunks therefore differ, and a chunk sent from the wrong offset shows when
// it is compared with the source.
Bytes object(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{1});
    return b;
}

// A bootloader answer: packet status Ok, the 16-bit bootloader status.
void bl(FakeBus& f, uint16_t status) { f.answerOk({static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)}); }

// Reads the little-endian chunk offset that follows the sub-command byte of a data request. The
// indexing is unchecked, so the package must hold at least five data bytes.
uint32_t offsetOf(const OrvaTxPkg& p) {
    return static_cast<uint32_t>(p.Data[1] | p.Data[2] << 8 | p.Data[3] << 16 | p.Data[4] << 24);
}

struct Written {
    Error err;
    std::vector<int64_t> progress;
};

// Runs one image or description write and collects its result. The declared size is the real
// object size here; a test that needs the two to differ calls the session directly. The callback
// refers to the local result, so it must not be called after this function returns.
Written write(Session& s, bool image, const Bytes& obj, const Context& ctx = Context::background()) {
    Written w;
    Reader src(obj);
    auto cb = [&](int64_t pos) { w.progress.push_back(pos); };
    w.err = image ? s.bus->BootloaderWriteImage(ctx, src, static_cast<int64_t>(obj.size()), cb)
                  : s.bus->BootloaderWriteDesc(ctx, src, static_cast<int64_t>(obj.size()), cb);
    return w;
}

TEST(BlStatus, NamesAndUnknownCodes) {
    // The rows without a name probe the edges: 0 below the first code, 7 in the gap after 6, 157
    // just past 156, and the largest 16-bit value.
    const std::pair<uint16_t, std::string_view> rows[] = {
        {1, "Ok"},          {5, "Ok_Received"},           {6, "Ok_Wait"},           {10, "Image_Received"},
        {50, "Error"},      {71, "Error_Selected_Desc_Type"}, {113, "Error_Length"}, {131, "Error_Validation"},
        {156, "Error_Version"}, {0, "Unknown status"},    {7, "Unknown status"},    {157, "Unknown status"},
        {0xFFFF, "Unknown status"},
    };
    for (const auto& [code, name] : rows) EXPECT_EQ(BlStatus(code).String(), name) << code;
    EXPECT_EQ(fmt::format("{} ({})", BlStatus(52), BlStatus(52)), "Error_Cmd (Error_Cmd)");
}

// A write is one begin request, data requests of up to 55 bytes, and one end request. A chunk
// shorter than 55 marks the end of the data, so 120 bytes go as 55, 55 and 10, while 110 bytes
// need a third, empty chunk.
TEST(BootloaderWrite, ChunksOffsetsAndProgress) {
    struct Row {
        size_t size;
        std::vector<uint32_t> offsets;
        std::vector<size_t> lengths;
        // Position after each accepted chunk. An empty closing chunk reports the unchanged
        // position, which is why the 110-byte row lists 110 twice.
        std::vector<int64_t> progress;
    };
    const Row rows[] = {
        {120, {0, 55, 110}, {55, 55, 10}, {55, 110, 120}},
        // A multiple of 55 ends with a data request without data bytes.
        {110, {0, 55, 110}, {55, 55, 0}, {55, 110, 110}},
        {0, {0}, {0}, {0}},
        {54, {0}, {54}, {54}},
    };
    for (bool image : {false, true}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(fmt::format("{} of {} bytes", image ? "image" : "description", r.size));
            Session s;
            bl(*s.fake, kBlOk);
            // One answer per data request, between the begin and end answers. The script is queued
            // up front, so a missing entry would surface as a receive timeout.
            for (size_t i = 0; i < r.offsets.size(); ++i) bl(*s.fake, kBlOkReceived);
            bl(*s.fake, kBlOk);
            Bytes obj = object(r.size);
            Written w = write(s, image, obj);
            ASSERT_FALSE(w.err) << w.err.message();
            EXPECT_EQ(w.progress, r.progress);
            const auto& sent = s.fake->sent;
            ASSERT_EQ(sent.size(), r.offsets.size() + 2);
            for (const auto& p : sent) EXPECT_EQ(p.Cmd, kCmdBootloader);
            // The rows stay at 120 bytes or less, so the size fits the low byte and the other
            // three size bytes are zero.
            const auto size = static_cast<uint8_t>(r.size);
            // Begin carries the sub-command, the object kind (1 description, 2 image) and the size
            // as four little-endian bytes.
            EXPECT_EQ(sent.front().Data, (Bytes{1, static_cast<uint8_t>(image ? 2 : 1), size, 0, 0, 0}));
            for (size_t i = 0; i < r.offsets.size(); ++i) {
                const auto& d = sent[i + 1].Data;
                // Without five bytes, offsetOf would read out of range and d.size() - 5 would wrap
                // round.
                ASSERT_GE(d.size(), 5u);
                EXPECT_EQ(d[0], kBlCmdData);
                EXPECT_EQ(offsetOf(sent[i + 1]), r.offsets[i]);
                EXPECT_EQ(d.size() - 5, r.lengths[i]);
                EXPECT_TRUE(std::equal(d.begin() + 5, d.end(), obj.begin() + r.offsets[i]));
            }
            EXPECT_EQ(sent.back().Data, (Bytes{kBlCmdEnd}));
        }
    }
}

TEST(BootloaderWrite, SizeSentIsTheLow32Bits) {
    Session s;
    bl(*s.fake, kBlOk);
    bl(*s.fake, kBlOkReceived);
    bl(*s.fake, kBlOk);
    // The source holds three bytes while the declared size is 2^32 + 0x01020304. The write still
    // succeeds after one short chunk: the size goes to the bootloader and is not checked against
    // the bytes read.
    Bytes obj = object(3);
    Reader src(obj);
    EXPECT_FALSE(s.bus->BootloaderWriteDesc(Context::background(), src, (int64_t{1} << 32) + 0x01020304, {}));
    EXPECT_EQ(s.fake->sent[0].Data, (Bytes{1, 1, 4, 3, 2, 1}));
}

TEST(BootloaderWrite, ImageReceivedEndsTheDataEarly) {
    Session s;
    bl(*s.fake, kBlOk);
    bl(*s.fake, kBlOkReceived);
    bl(*s.fake, kBlImageReceived);
    bl(*s.fake, kBlOk);
    Written w = write(s, true, object(300));
    ASSERT_FALSE(w.err) << w.err.message();
    // 300 bytes would take six chunks. Image_Received on the second stops the data there, yet that
    // chunk still counts as progress, and the end request follows.
    EXPECT_EQ(w.progress, (std::vector<int64_t>{55, 110}));
    ASSERT_EQ(s.fake->sent.size(), 4u);
    EXPECT_EQ(s.fake->sent[3].Data, (Bytes{kBlCmdEnd}));
}

TEST(BootloaderWrite, OkWaitPausesAndSendsTheNextChunkWithoutProgress) {
    Session s;
    bl(*s.fake, kBlOk);
    bl(*s.fake, kBlOkWait);
    bl(*s.fake, kBlOkReceived);
    bl(*s.fake, kBlOk);
    auto t0 = Clock::now();
    Written w = write(s, true, object(60));
    ASSERT_FALSE(w.err) << w.err.message();
    // A lower bound alone, so a slow machine cannot fail the test.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500));
    // The first chunk, answered Ok_Wait, reports no position and is not sent again: the next
    // request carries on at offset 55, and 60 is the sole report.
    EXPECT_EQ(w.progress, (std::vector<int64_t>{60}));
    ASSERT_EQ(s.fake->sent.size(), 4u);
    EXPECT_EQ(offsetOf(s.fake->sent[1]), 0u);
    EXPECT_EQ(offsetOf(s.fake->sent[2]), 55u);
}

TEST(BootloaderWrite, EndPhasePollsWhileNotReady) {
    Session s;
    bl(*s.fake, kBlOk);
    bl(*s.fake, kBlOkReceived);
    // Not ready in the end phase leads to a last-response poll instead of a second end request; in
    // the begin phase the same status fails the write.
    s.fake->answer(kStatusNotReady, {});
    bl(*s.fake, kBlOk);
    Written w = write(s, false, object(10));
    ASSERT_FALSE(w.err) << w.err.message();
    ASSERT_EQ(s.fake->sent.size(), 4u);
    EXPECT_EQ(s.fake->sent[3].Cmd, kCmdLastRsp);
}

TEST(BootloaderWrite, Failures) {
    struct Row {
        const char* name;
        bool image;
        std::function<void(FakeBus&)> script;
        std::string err;
        // Sentinel expected in the error chain; null where just the text is checked.
        const Error* cause = nullptr;
        size_t sent = 0;  // requests sent in all
    };
    // Shared first step of the scripts that fail later. Those lambdas capture it by reference, so
    // it has to outlive the table.
    auto begin = [](FakeBus& f) { bl(f, kBlOk); };
    const Row rows[] = {
        {"begin exchange", false, [](FakeBus&) {}, ".Begin: rx timeout", nullptr, 1},
        {"begin command error", false, [](FakeBus& f) { f.answer(kStatusCmdError, {}); }, ".Begin: rx: command error",
         &ErrCommand(), 1},
        {"begin CRC error", true, [](FakeBus& f) { f.answer(kStatusCrcError, {}); }, ".Begin: rx: CRC error", &ErrCRC(), 1},
        {"begin not ready", false, [](FakeBus& f) { f.answer(kStatusNotReady, {}); }, ".Begin: rx: Not ready", nullptr, 1},
        {"begin without status", false, [](FakeBus& f) { f.answerOk({}); }, ".Begin: read status: EOF", &ErrEOF(), 1},
        {"begin refused", true, [](FakeBus& f) { bl(f, 52); }, ".Begin: unexpected status received: Error_Cmd (Error_Cmd)",
         nullptr, 1},
        {"begin one status byte", false, [](FakeBus& f) { f.answerOk({7}); },
         ".Begin: unexpected status received: Unknown status (Unknown status)", nullptr, 1},
        {"data exchange", false, begin, ".Data: rx timeout", nullptr, 2},
        {"data package error", true,
         [&](FakeBus& f) {
             begin(f);
             f.answer(kStatusPkgError, {});
         },
         ".Data: rx: package error", &ErrPackage(), 2},
        {"data without status", false,
         [&](FakeBus& f) {
             begin(f);
             f.answerOk({});
         },
         ".Data: read status: EOF", &ErrEOF(), 2},
        {"image validation", true,
         [&](FakeBus& f) {
             begin(f);
             // For an image this status becomes a hash failure; for a description, in the next
             // row, it is reported as an unexpected status.
             bl(f, kBlErrorValidation);
         },
         ".Data: hash validation failed", nullptr, 2},
        {"description validation", false,
         [&](FakeBus& f) {
             begin(f);
             bl(f, kBlErrorValidation);
         },
         ".Data: unexpected status received: Error_Validation (Error_Validation)", nullptr, 2},
        {"description wait is unexpected", false,
         [&](FakeBus& f) {
             begin(f);
             bl(f, kBlOkWait);
         },
         ".Data: unexpected status received: Ok_Wait (Ok_Wait)", nullptr, 2},
        {"description image received is unexpected", false,
         [&](FakeBus& f) {
             begin(f);
             bl(f, kBlImageReceived);
         },
         ".Data: unexpected status received: Image_Received (Image_Received)", nullptr, 2},
        {"end command error", true,
         [&](FakeBus& f) {
             begin(f);
             bl(f, kBlOkReceived);
             f.answer(kStatusCmdError, {});
         },
         ".End: wait until ready: command error", &ErrCommand(), 3},
        {"end description without status", false,
         [&](FakeBus& f) {
             begin(f);
             bl(f, kBlOkReceived);
             f.answerOk({});
         },
         ".End: read status: EOF", &ErrEOF(), 3},
        {"end image without status counts as 0", true,
         [&](FakeBus& f) {
             begin(f);
             bl(f, kBlOkReceived);
             f.answerOk({});
         },
         ".End: unexpected status received: Unknown status (Unknown status)", nullptr, 3},
        {"end refused", true,
         [&](FakeBus& f) {
             begin(f);
             bl(f, kBlOkReceived);
             bl(f, 111);
         },
         ".End: unexpected status received: Error_Sequence (Error_Sequence)", nullptr, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Session s;
        r.script(*s.fake);
        // Twenty bytes fit in one chunk, so the third scripted answer belongs to the end request.
        Written w = write(s, r.image, object(20));
        EXPECT_EQ(w.err.message(), r.err);
        if (r.cause) {
            EXPECT_TRUE(is(w.err, *r.cause));
        }
        // Nothing follows a failure: no end request after a failed data step.
        EXPECT_EQ(s.fake->sent.size(), r.sent);
        // The session stays usable.
        EXPECT_TRUE(s.bus->IsConnected());
    }
}

TEST(BootloaderWrite, CancelledContextStillSendsBeginThenStops) {
    Session s;
    bl(*s.fake, kBlOk);
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    // The cancelled context takes effect after the begin exchange, so one answer is scripted and
    // one request goes out.
    Written w = write(s, true, object(100), ctx);
    EXPECT_TRUE(w.err.same(ErrCanceled())) << w.err.message();
    ASSERT_EQ(s.fake->sent.size(), 1u);
    EXPECT_EQ(s.fake->sent[0].Data[0], kBlCmdBegin);
}

TEST(BootloaderWrite, CancellationDuringTheTransferIsSeenAtTheNextChunk) {
    Session s;
    bl(*s.fake, kBlOk);
    bl(*s.fake, kBlOkReceived);
    bl(*s.fake, kBlOkReceived);
    auto [ctx, cancel] = withCancel(Context::background());
    Bytes obj = object(200);
    Reader src(obj);
    Error err = s.bus->BootloaderWriteImage(ctx, src, 200, [&, c = cancel](int64_t pos) {
        // Cancelling at 110 lets the second chunk complete. Neither a third chunk nor an end
        // request is sent: begin plus two data requests make three.
        if (pos == 110) c();
    });
    EXPECT_TRUE(err.same(ErrCanceled())) << err.message();
    EXPECT_EQ(s.fake->sent.size(), 3u);
}

TEST(BootloaderSimpleCmd, AcceptedStatuses) {
    struct Row {
        const char* name;
        bool leave;
        std::function<void(FakeBus&)> script;
        std::string err;  // empty: success
    };
    // Leave accepts Ok and Ok_Wait, apply accepts Ok but not Ok_Wait. Both go through the waiting
    // exchange, hence the common "wait until ready" prefix on their exchange errors.
    const Row rows[] = {
        {"leave on Ok_Wait", true, [](FakeBus& f) { bl(f, kBlOkWait); }, ""},
        {"leave on Ok", true, [](FakeBus& f) { bl(f, kBlOk); }, ""},
        {"leave on Ok_Received", true, [](FakeBus& f) { bl(f, kBlOkReceived); },
         "unexpected status received: Ok_Received (Ok_Received)"},
        {"apply on Ok", false, [](FakeBus& f) { bl(f, kBlOk); }, ""},
        {"apply on Ok_Wait", false, [](FakeBus& f) { bl(f, kBlOkWait); }, "unexpected status received: Ok_Wait (Ok_Wait)"},
        {"apply after not ready", false,
         [](FakeBus& f) {
             f.answer(kStatusNotReady, {});
             bl(f, kBlOk);
         },
         ""},
        {"apply without status", false, [](FakeBus& f) { f.answerOk({}); }, "read status: EOF"},
        {"apply package error", false, [](FakeBus& f) { f.answer(kStatusPkgError, {}); }, "wait until ready: package error"},
        {"leave unanswered", true, [](FakeBus&) {}, "wait until ready: rx timeout"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Session s;
        r.script(*s.fake);
        Error err = r.leave ? s.bus->BootloaderLeave() : s.bus->BootloaderApplyUpdate();
        EXPECT_EQ(err.message(), r.err);
        ASSERT_FALSE(s.fake->sent.empty());
        // The first request alone is checked, because the not-ready row adds a poll after it.
        EXPECT_EQ(s.fake->sent[0].Cmd, kCmdBootloader);
        EXPECT_EQ(s.fake->sent[0].Data, (Bytes{r.leave ? kBlCmdLeave : kBlCmdApply}));
    }
}

}  // namespace
}  // namespace orva::protocol
