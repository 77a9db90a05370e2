// The payload cursor and the compact dictionary over any bytes, driven by a
// script of operations taken from the front of the input:
//   byte 0: number of operations (modulo 32), then one byte per operation,
//   then the payload the cursor reads.
// The cursor never reads outside the payload, its position and length agree,
// and what the writer writes reads back the same.
#include <cmath>
#include <cstring>

#include "fuzz_support.h"
#include "protocol/codec.h"

using namespace orva;
using namespace orva::protocol;
using orva::fuzz::Input;

namespace {

class Sink final : public ByteSink {
public:
    IoResult Write(std::span<const uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {data.size(), {}};
    }
    std::vector<uint8_t> bytes;
};

void checkCursor(const Reader& r) {
    FUZZ_CHECK(r.Len() <= r.Size());
    if (r.Pos() <= r.Size()) FUZZ_CHECK(r.Len() == r.Size() - r.Pos());
    else FUZZ_CHECK(r.Len() == 0);
}

// One operation on the cursor; dictionary handlers run further operations of
// the same script, so entries are read in every way the decoders might.
void step(Reader& r, uint8_t op, std::span<const uint8_t> script, size_t& next, int depth) {
    switch (op % 16) {
        case 0: (void)r.ReadUint8(); break;
        case 1: (void)r.ReadUint16(); break;
        case 2: (void)r.ReadUint32(); break;
        case 3: {
            auto f = r.ReadFloat32();
            if (f) (void)std::isnan(*f);
            break;
        }
        case 4: {
            size_t before = r.Len();
            auto s = r.ReadPString();
            if (s) FUZZ_CHECK(s->size() <= 255 && before - r.Len() <= s->size() + 1);
            break;
        }
        case 5: {
            auto rn = r.ReadRune();
            if (rn) FUZZ_CHECK(rn->size >= 1 && rn->size <= 4 && rn->r <= 0x10FFFF);
            break;
        }
        case 6: (void)r.UnreadByte(); break;
        case 7: (void)r.UnreadRune(); break;
        case 8: (void)r.Seek(static_cast<int8_t>(op) / 16, 1); break;
        case 9: (void)r.Seek(op / 16, op & 0x10 ? 2 : 0); break;
        case 10: {
            std::vector<uint8_t> buf(op / 16);
            auto got = r.Read(buf);
            FUZZ_CHECK(got.n <= buf.size());
            break;
        }
        case 11: {
            std::vector<uint8_t> buf(op / 32 + 1);
            auto got = r.ReadAt(buf, static_cast<int64_t>(r.Pos()) - 2);
            FUZZ_CHECK(got.n <= buf.size());
            break;
        }
        case 12: {
            Sink sink;
            size_t before = r.Len();
            auto got = r.WriteTo(sink);
            FUZZ_CHECK(got.n == before && sink.bytes.size() == before && r.Len() == 0);
            break;
        }
        case 13: {
            Writer w;
            auto got = w.WriteFrom(r, op / 16);
            FUZZ_CHECK(got.n <= static_cast<size_t>(op / 16) && w.Len() == got.n);
            break;
        }
        default: {
            if (depth > 3) break;
            // Every key has a handler that runs the next operation of the script.
            DictHandlers handlers;
            for (uint8_t k = 0; k < 32; ++k) {
                handlers[k] = [&, depth](Reader& e) -> Error {
                    if (next < script.size()) step(e, script[next++], script, next, depth + 1);
                    checkCursor(e);
                    return {};
                };
            }
            (void)r.CompactDictParser(handlers);
            break;
        }
    }
    checkCursor(r);
}

// Writes one value of each kind and reads them back in order.
void roundTrip(std::span<const uint8_t> bytes) {
    if (bytes.size() < 10) return;
    uint8_t u8 = bytes[0];
    uint16_t u16 = static_cast<uint16_t>(bytes[1] | bytes[2] << 8);
    uint32_t u32 = 0;
    std::memcpy(&u32, bytes.data() + 3, 4);
    std::string text(reinterpret_cast<const char*>(bytes.data()) + 7, bytes.size() - 7);
    Writer w;
    w.WriteUint8(u8);
    w.WriteUint16(u16);
    w.WriteUint32(u32);
    w.WriteFloat32(std::bit_cast<float>(u32));
    Error tooLong = w.WritePString(text);
    FUZZ_CHECK(static_cast<bool>(tooLong) == (text.size() > 255));
    Reader r(w.Bytes());
    FUZZ_CHECK(*r.ReadUint8() == u8);
    FUZZ_CHECK(*r.ReadUint16() == u16);
    FUZZ_CHECK(*r.ReadUint32() == u32);
    FUZZ_CHECK(std::bit_cast<uint32_t>(*r.ReadFloat32()) == u32);
    if (!tooLong) FUZZ_CHECK(*r.ReadPString() == text);
    FUZZ_CHECK(r.Len() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    auto script = in.take(in.byte() % 32);
    auto payload = in.rest();
    // The cursor gets its own copy so that a read past the payload is caught.
    std::vector<uint8_t> bytes(payload.begin(), payload.end());
    Reader r(bytes);
    size_t next = 0;
    while (next < script.size()) step(r, script[next++], script, next, 0);
    // Whatever the script did, a dictionary parse from the start ends.
    r.Reset(bytes);
    (void)r.CompactDictParser({});
    roundTrip(payload);
    return 0;
}
