// Payload codec: little-endian reads with short-read rules, PStrings, the compact dictionary, the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "protocol/codec.h"

namespace orva::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Reader, FixedWidthValues) {
    struct Row {
        Bytes in;
        int width;  // 2, 4 or 0 for float
        uint32_t want;
        size_t pos;
        bool eof;
    };
    const Row rows[] = {
        {{0x34, 0x12}, 2, 0x1234, 2, false},
        {{0x78, 0x56, 0x34, 0x12}, 4, 0x12345678, 4, false},
        {{0x78, 0x56, 0x34, 0x12, 0x99}, 4, 0x12345678, 4, false},
        // Short reads: the bytes left are the low-order bytes.
        {{0x01, 0x02}, 4, 0x0201, 2, false},
        {{0x7F}, 2, 0x7F, 1, false},
        {{0xAA, 0xBB, 0xCC}, 4, 0xCCBBAA, 3, false},
        {{}, 2, 0, 0, true},
        {{}, 4, 0, 0, true},
    };
    for (const auto& r : rows) {
        Reader rd(r.in);
        // Stays 0 when the read fails, which is the value the end-of-data rows expect.
        uint32_t got = 0;
        Error err;
        if (r.width == 2) {
            auto v = rd.ReadUint16();
            err = v.error();
            if (v) got = *v;
        } else {
            auto v = rd.ReadUint32();
            err = v.error();
            if (v) got = *v;
        }
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(rd.Pos(), r.pos);
        if (r.eof)
            EXPECT_EQ(err, ErrEOF());
        else
            EXPECT_FALSE(err);
    }
    Bytes one{0x00, 0x00, 0x80, 0x3F};
    Reader f(one);
    EXPECT_EQ(*f.ReadFloat32(), 1.0f);
    // The first read used up the four bytes, so nothing is left for a second float.
    EXPECT_EQ(f.ReadFloat32().error(), ErrEOF());
    EXPECT_EQ(ErrEOF().message(), "EOF");
}

// A read that finds some of its bytes succeeds with them; end of data is reported once nothing at
// all is left.
TEST(Reader, ShortReadThenEndOfData) {
    Bytes b{0x01, 0x02};
    Reader rd(b);
    auto v = rd.ReadUint32();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 0x0201u);
    EXPECT_EQ(rd.ReadUint8().error(), ErrEOF());
    EXPECT_EQ(rd.Len(), 0u);
}

TEST(Reader, PString) {
    struct Row {
        const char* name;
        Bytes in;
        std::string want;
        bool eof;
        size_t pos;
    };
    // A text cut short is padded with zero bytes to its announced length: 3 with "AB" behind it
    // gives "AB" and one zero byte. A length above 0 with no byte behind it is end of data, though
    // the length byte stays consumed (position 1).
    const Row rows[] = {
        {"empty", {0x00}, "", false, 1},
        {"whole", {0x02, 'h', 'i', 'x'}, "hi", false, 3},
        {"cut short", {0x03, 0x41, 0x42}, std::string("AB\0", 3), false, 3},
        {"length only", {0x03}, "", true, 1},
        {"nothing", {}, "", true, 0},
        {"utf-8 bytes counted", {0x03, 0xC2, 0xB0, 'C'}, "\xC2\xB0" "C", false, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Reader rd(r.in);
        auto s = rd.ReadPString();
        if (r.eof) {
            EXPECT_EQ(s.error(), ErrEOF());
        } else {
            ASSERT_TRUE(s) << s.error().message();
            EXPECT_EQ(*s, r.want);
        }
        EXPECT_EQ(rd.Pos(), r.pos);
    }
}

TEST(Writer, PrimitivesAndPString) {
    Writer w;
    w.WriteUint8(0xAB);
    w.WriteUint16(0x1234);
    w.WriteUint32(0x12345678);
    w.WriteFloat32(1.0f);
    ASSERT_FALSE(w.WritePString("ok"));
    EXPECT_EQ(w.Bytes(), (Bytes{0xAB, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F, 0x02, 'o', 'k'}));

    Writer p;
    EXPECT_FALSE(p.WritePString(std::string(255, 'x')));
    EXPECT_EQ(p.Len(), 256u);
    EXPECT_EQ(p.Bytes()[0], 255);
    // 255 is the largest length one byte can hold. The refused string leaves the writer untouched:
    // the size stays 256, one length byte plus 255 characters.
    Error e = p.WritePString(std::string(256, 'x'));
    EXPECT_EQ(e.message(), "string too long");
    EXPECT_EQ(p.Len(), 256u);

    // What the writer writes, the reader reads back.
    Reader rd(w.Bytes());
    EXPECT_EQ(*rd.ReadUint8(), 0xAB);
    EXPECT_EQ(*rd.ReadUint16(), 0x1234);
    EXPECT_EQ(*rd.ReadUint32(), 0x12345678u);
    EXPECT_EQ(*rd.ReadFloat32(), 1.0f);
    EXPECT_EQ(*rd.ReadPString(), "ok");
    EXPECT_EQ(rd.Len(), 0u);
}

// A source that delivers at most `chunk` bytes per read.
class ChunkSource final : public ByteSource {
public:
    ChunkSource(Bytes b, size_t chunk, Error atEnd) : b_(std::move(b)), chunk_(chunk), end_(std::move(atEnd)) {}
    // Hands over the end error together with the last bytes, not on a later call; a further call
    // returns 0 bytes and the error again. The position stays within the data, so the remaining
    // count cannot wrap.
    IoResult Read(std::span<uint8_t> buf) override {
        size_t n = std::min({chunk_, buf.size(), b_.size() - pos_});
        std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return {n, pos_ == b_.size() ? end_ : Error{}};
    }

private:
    Bytes b_;
    size_t chunk_, pos_ = 0;
    Error end_;
};

TEST(Writer, WriteFromReadsOnce) {
    Error done = Error::make("done");
    ChunkSource src({1, 2, 3, 4, 5}, 3, done);
    Writer w;
    // One call makes one source read even though ten bytes were asked for: 3 bytes first, then the
    // remaining 2 along with the source's error.
    IoResult r = w.WriteFrom(src, 10);
    EXPECT_EQ(r.n, 3u);
    EXPECT_FALSE(r.err);
    r = w.WriteFrom(src, 10);
    EXPECT_EQ(r.n, 2u);
    EXPECT_EQ(r.err, done);
    EXPECT_EQ(w.Bytes(), (Bytes{1, 2, 3, 4, 5}));
    w.Reset(8);
    EXPECT_EQ(w.Len(), 0u);
}

TEST(CompactDict, HandlersAndBoundaries) {
    // Key 1 (s=0, one data byte), then key 2 with s=3 (six data bytes) running past the end.
    Bytes b{0x08, 0xAA, 0x13, 0x01, 0x02};
    // The key byte holds the key in its upper five bits and a size code s in the lower three: 0x13
    // is key 2 with s = 3. Its entry has two of six data bytes, and running past the end while
    // skipping it still counts as success.
    Reader rd(b);
    std::vector<uint8_t> seen;
    Error err = rd.CompactDictParser({{1, [&](Reader& r) {
                                           seen.push_back(*r.ReadUint8());
                                           return Error{};
                                       }}});
    EXPECT_FALSE(err);
    EXPECT_EQ(seen, Bytes{0xAA});

    Reader empty{std::span<const uint8_t>{}};
    EXPECT_FALSE(empty.CompactDictParser({}));
}

TEST(CompactDict, EntrySizesFromKeyByte) {
    // Each row: a key byte (and length byte), the entry's whole size; a key-3 entry follows.
    struct Row {
        Bytes head;
        size_t size;
    };
    // Codes 0, 1, 2 and 6 stand for 1, 2, 4 and 12 data bytes. Code 7 takes the count from the
    // next byte, so 0F FF is 2 + 255 = 257 bytes.
    const Row rows[] = {
        {{0x08}, 2},        {{0x09}, 3},        {{0x0A}, 5},        {{0x0E}, 13},
        {{0x0F, 0x00}, 2},  {{0x0F, 0x05}, 7},  {{0x0F, 0xFE}, 256}, {{0x0F, 0xFF}, 257},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        Bytes b = r.head;
        b.resize(r.size, 0x55);
        b.insert(b.end(), {0x18, 0x77});  // key 3, one byte
        Reader rd(b);
        std::vector<size_t> at;
        uint8_t got = 0;
        Error err = rd.CompactDictParser({
            {1, [&](Reader& x) {
                 // This handler reads nothing, so reaching key 3 proves that the parser itself
                 // moves on by the entry size.
                 at.push_back(x.Pos());
                 return Error{};
             }},
            {3, [&](Reader& x) {
                 got = *x.ReadUint8();
                 return Error{};
             }},
        });
        EXPECT_FALSE(err);
        ASSERT_EQ(at.size(), 1u);
        EXPECT_EQ(at[0], r.head.size());  // positioned at the first data byte
        EXPECT_EQ(got, 0x77);
    }
}

TEST(CompactDict, HandlerOverreadUnknownKeysAndErrors) {
    // Key 1's handler reads past its entry; key 2 is unknown; key 3 still starts at its boundary.
    Bytes b{0x08, 0x01, 0x10, 0x02, 0x18, 0x03};
    Reader rd(b);
    std::vector<uint32_t> got;
    Error err = rd.CompactDictParser({
        {1, [&](Reader& x) {
             got.push_back(*x.ReadUint32());
             return Error{};
         }},
        {3, [&](Reader& x) {
             got.push_back(*x.ReadUint8());
             return Error{};
         }},
    });
    EXPECT_FALSE(err);
    // Key 1 reads 01 10 02 18 across its neighbours, giving 0x18021001. Afterwards the parser
    // returns to the entry boundary, so key 3 is still found.
    EXPECT_EQ(got, (std::vector<uint32_t>{0x18021001u, 3u}));

    // A handler's error stops the parse at once and leaves the position where it was.
    Error stop = Error::make("stop");
    Bytes c{0x08, 0x01, 0x08, 0x02};
    Reader rc(c);
    int calls = 0;
    err = rc.CompactDictParser({{1, [&](Reader& x) {
                                     ++calls;
                                     (void)x.ReadUint8();
                                     return stop;
                                 }}});
    EXPECT_EQ(err, stop);
    EXPECT_EQ(calls, 1);
    // One key byte and the one byte the handler read; the second key 1 entry is not reached.
    EXPECT_EQ(rc.Pos(), 2u);

    // A missing length byte ends the parse with success.
    Bytes d{0x0F};
    Reader rdd(d);
    EXPECT_FALSE(rdd.CompactDictParser({{1, [](Reader&) { return Error::make("not called"); }}}));
}

TEST(Reader, ByteCursorOperations) {
    Bytes b{'a', 0xC3, 0xA9, 'z', 0xFF};
    Reader rd(b);
    EXPECT_EQ(rd.Size(), 5u);
    auto r1 = rd.ReadRune();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->r, U'a');
    auto r2 = rd.ReadRune();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->r, U'\u00E9');
    EXPECT_EQ(r2->size, 2u);
    // The unread calls return an error, so a false result is success. Stepping back over the
    // two-byte character moves from 3 to 1.
    EXPECT_FALSE(rd.UnreadRune());
    EXPECT_EQ(rd.Pos(), 1u);
    EXPECT_TRUE(rd.UnreadRune());  // only once after a ReadRune
    (void)rd.ReadByte();
    // A byte read in between ends the chance to unread a rune, while unreading the byte still
    // works.
    EXPECT_TRUE(rd.UnreadRune());
    EXPECT_FALSE(rd.UnreadByte());
    EXPECT_EQ(rd.Pos(), 1u);

    EXPECT_EQ(*rd.Seek(-1, 2), 4);
    // 0xFF cannot start a UTF-8 sequence. It comes back as the replacement character with size 1,
    // so a caller still advances.
    auto bad = rd.ReadRune();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->r, char32_t{0xFFFD});
    EXPECT_EQ(bad->size, 1u);
    EXPECT_EQ(rd.ReadRune().error(), ErrEOF());
    // Both seeks fail: a target before the start, and the unknown origin 3 (0 is the start, 1 the
    // current position, 2 the end).
    EXPECT_TRUE(rd.Seek(-10, 1).error());
    EXPECT_TRUE(rd.Seek(0, 3).error());
    EXPECT_EQ(*rd.Seek(100, 0), 100);  // past the end is allowed
    EXPECT_EQ(rd.Len(), 0u);
    EXPECT_EQ(rd.ReadUint8().error(), ErrEOF());

    uint8_t buf[3];
    // ReadAt takes its own offset and ignores the cursor, now at 100. From 3 two bytes remain, so
    // the count and the end of data come back together.
    IoResult at = rd.ReadAt(buf, 3);
    EXPECT_EQ(at.n, 2u);
    EXPECT_EQ(at.err, ErrEOF());
    EXPECT_TRUE(rd.ReadAt(buf, -1).err);
    EXPECT_FALSE(rd.ReadAt(buf, 0).err);

    rd.Reset(b);
    EXPECT_EQ(rd.Pos(), 0u);
    EXPECT_TRUE(rd.UnreadByte());
    Writer sink;
    (void)rd.ReadUint8();
    IoResult wt = rd.WriteTo(sink);
    EXPECT_EQ(wt.n, 4u);
    EXPECT_EQ(sink.Bytes(), (Bytes{0xC3, 0xA9, 'z', 0xFF}));
    EXPECT_EQ(rd.Len(), 0u);
    IoResult rr = rd.Read(buf);
    EXPECT_EQ(rr.err, ErrEOF());
}

// A read into an empty buffer (which may have no storage) copies nothing and
// leaves the position; found by fuzzing the cursor.
TEST(Reader, ReadsIntoAnEmptyBuffer) {
    Bytes b{1, 2, 3};
    Reader rd(b);
    std::span<uint8_t> none;
    IoResult r = rd.Read(none);
    EXPECT_EQ(r.n, 0u);
    // No end of data here: unread bytes remain.
    EXPECT_FALSE(r.err);
    EXPECT_EQ(rd.Pos(), 0u);
    IoResult at = rd.ReadAt(none, 1);
    EXPECT_EQ(at.n, 0u);
    EXPECT_FALSE(at.err);
}

TEST(SortedKeys, AscendingWhateverTheTable) {
    // The hash table's iteration order is unspecified, so sorting is what makes the key order
    // repeatable.
    std::unordered_map<uint8_t, int> m{{10, 0}, {2, 0}, {0, 0}, {255, 0}};
    EXPECT_EQ(sortedKeys(m), (Bytes{0, 2, 10, 255}));
}

}  // namespace
}  // namespace orva::protocol
