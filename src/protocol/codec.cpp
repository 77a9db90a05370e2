// Payload codec: the read cursor, the write buffer and the compact dictionary parser.
#include "protocol/codec.h"

#include <bit>
#include <cstring>

namespace orva::protocol {

// Turns payload bytes into typed values and back: Reader moves a position over borrowed bytes, and
// Writer appends to a vector it owns. The fixed-width reads go through readLE, so they share its
// handling of short data. The two sides have matching bulk operations: WriteFrom fills the buffer
// from a source, and WriteTo drains the reader into a sink. Operations that move the position
// forget the last rune start, except ReadRune, which records it, so UnreadRune works only while no
// other move has followed ReadRune.
const Error& ErrEOF() {
    static const Error e = Error::make("EOF");
    return e;
}

Result<uint64_t> Reader::readLE(size_t width) {
    prevRune_ = -1;
    size_t left = Len();
    if (left == 0) return ErrEOF();
    size_t take = left < width ? left : width;
    uint64_t v = 0;
    // The first byte lands in the low bits: a 4-byte read with only 01 02 03 left gives 0x00030201
    // and consumes three bytes.
    for (size_t i = 0; i < take; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += take;
    return v;
}

Result<uint8_t> Reader::ReadUint8() {
    auto r = readLE(1);
    if (!r) return r.error();
    return static_cast<uint8_t>(*r);
}

Result<uint16_t> Reader::ReadUint16() {
    auto r = readLE(2);
    if (!r) return r.error();
    return static_cast<uint16_t>(*r);
}

Result<uint32_t> Reader::ReadUint32() {
    auto r = readLE(4);
    if (!r) return r.error();
    return static_cast<uint32_t>(*r);
}

Result<float> Reader::ReadFloat32() {
    auto r = readLE(4);
    if (!r) return r.error();
    return std::bit_cast<float>(static_cast<uint32_t>(*r));
}

Result<std::string> Reader::ReadPString() {
    auto n = ReadUint8();
    if (!n) return n.error();
    // A zero length needs no data after it, so an empty text may be the last thing in the payload.
    if (*n == 0) return std::string();
    size_t left = Len();
    if (left == 0) return ErrEOF();
    std::string s(*n, '\0');
    size_t take = left < *n ? left : *n;
    std::memcpy(s.data(), data_.data() + pos_, take);
    pos_ += take;
    return s;
}

// The key byte holds the entry number in its upper five bits and a size code in the lower three.
// `size` counts the whole entry from the key byte on, so `start` can step from entry to entry
// without regard to the handlers.
Error Reader::CompactDictParser(const DictHandlers& handlers) {
    prevRune_ = -1;
    size_t start = pos_;
    for (;;) {
        auto key = ReadUint8();
        if (!key) return {};
        uint8_t keyNb = static_cast<uint8_t>(*key >> 3);
        unsigned s = *key & 0x07u;
        size_t size = 0;
        if (s == 7) {
            auto n = ReadUint8();
            if (!n) return {};
            size = static_cast<size_t>(*n) + 2;
        } else if (s == 0) {
            size = 2;
        } else {
            // Codes 1 to 6 mean twice the code in data bytes, plus the key: 0x12 is key 2 with
            // code 2, so 4 data bytes and a size of 5.
            size = 2 * static_cast<size_t>(s) + 1;
        }
        if (auto h = handlers.find(keyNb); h != handlers.end() && h->second) {
            if (Error err = h->second(*this)) return err;
        }
        prevRune_ = -1;
        start += size;
        // The declared end may lie past the data; Len() is then 0, and the next key read ends the
        // loop with success.
        pos_ = start;
    }
}

IoResult Reader::Read(std::span<uint8_t> buf) {
    prevRune_ = -1;
    if (Len() == 0) return {0, ErrEOF()};
    size_t n = std::min(buf.size(), Len());
    // An empty buffer may have no storage at all: copy nothing.
    if (n != 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
}

IoResult Reader::ReadAt(std::span<uint8_t> buf, int64_t off) const {
    if (off < 0) return {0, Error::make("Reader.ReadAt: negative offset")};
    auto o = static_cast<size_t>(off);
    if (o >= data_.size()) return {0, ErrEOF()};
    size_t n = std::min(buf.size(), data_.size() - o);
    if (n != 0) std::memcpy(buf.data(), data_.data() + o, n);
    // Unlike Read, a partly filled buffer returns both its count and EOF.
    if (n < buf.size()) return {n, ErrEOF()};
    return {n, {}};
}

Result<Reader::Rune> Reader::ReadRune() {
    if (Len() == 0) {
        prevRune_ = -1;
        return ErrEOF();
    }
    prevRune_ = static_cast<std::ptrdiff_t>(pos_);
    const uint8_t* p = data_.data() + pos_;
    size_t left = Len();
    uint8_t b0 = p[0];
    Rune bad{0xFFFD, 1};
    // The bound is tested before the byte, so a sequence cut off by the end of the data counts as
    // invalid.
    auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    Rune r = bad;
    if (b0 < 0x80) {
        r = {b0, 1};
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        r = {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        char32_t c = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        // Rejects overlong forms and surrogates: ED A0 80 decodes to 0xD800, so the result stays
        // U+FFFD and only the first byte is consumed.
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) r = {c, 3};
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        char32_t c = static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                           (p[3] & 0x3F));
        if (c >= 0x10000 && c <= 0x10FFFF) r = {c, 4};
    }
    pos_ += r.size;
    return r;
}

Error Reader::UnreadByte() {
    if (pos_ == 0) return Error::make("Reader.UnreadByte: at beginning of data");
    prevRune_ = -1;
    // A position past the end (after Seek) steps back from where it is.
    --pos_;
    return {};
}

Error Reader::UnreadRune() {
    if (pos_ == 0) return Error::make("Reader.UnreadRune: at beginning of data");
    if (prevRune_ < 0) return Error::make("Reader.UnreadRune: previous operation was not ReadRune");
    pos_ = static_cast<size_t>(prevRune_);
    prevRune_ = -1;
    return {};
}

// A position past the end is accepted; later reads then find nothing left. A failed seek leaves
// the position as it was.
Result<int64_t> Reader::Seek(int64_t offset, int whence) {
    prevRune_ = -1;
    int64_t base = 0;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = static_cast<int64_t>(pos_); break;
        case 2: base = static_cast<int64_t>(data_.size()); break;
        default: return Error::make("Reader.Seek: invalid whence");
    }
    int64_t abs = base + offset;
    if (abs < 0) return Error::make("Reader.Seek: negative position");
    pos_ = static_cast<size_t>(abs);
    return abs;
}

void Reader::Reset(std::span<const uint8_t> data) {
    data_ = data;
    pos_ = 0;
    prevRune_ = -1;
}

IoResult Reader::WriteTo(ByteSink& sink) {
    prevRune_ = -1;
    if (Len() == 0) return {0, {}};
    auto rest = data_.subspan(pos_);
    IoResult r = sink.Write(rest);
    // Checked before the position moves, so an impossible count from the sink cannot push it past
    // the data.
    if (r.n > rest.size()) return {r.n, Error::make("Reader.WriteTo: invalid Write count")};
    pos_ += r.n;
    if (!r.err && r.n != rest.size()) return {r.n, Error::make("short write")};
    return r;
}

void Writer::Reset(size_t capacity) {
    buf_.clear();
    buf_.shrink_to_fit();
    buf_.reserve(capacity);
}

IoResult Writer::Write(std::span<const uint8_t> data) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {data.size(), {}};
}

void Writer::WriteUint16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
}

void Writer::WriteUint32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::WriteFloat32(float v) { WriteUint32(std::bit_cast<uint32_t>(v)); }

Error Writer::WritePString(std::string_view s) {
    if (s.size() > 255) return Error::make("string too long");
    buf_.push_back(static_cast<uint8_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
    return {};
}

IoResult Writer::WriteFrom(ByteSource& src, size_t n) {
    // A separate buffer lets the payload grow only by the bytes delivered, not by the n requested.
    std::vector<uint8_t> scratch(n);
    IoResult r = src.Read(scratch);
    size_t got = std::min(r.n, n);
    buf_.insert(buf_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(got));
    return {got, r.err};
}

}  // namespace orva::protocol
