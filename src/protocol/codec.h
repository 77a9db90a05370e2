// Payload codec: little-endian primitives, PString, compact dictionary, read cursor and write buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::protocol {

// The end-of-data error ("EOF"), one fixed value.
const Error& ErrEOF();

// Bytes moved by a read or write and the error that ended it (both may be set).
struct IoResult {
    size_t n = 0;
    Error err;
};

// Something bytes can be read from, one chunk per call.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

// Something bytes can be written to.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

class Reader;
// A compact-dictionary entry handler: gets the reader at the entry's first data byte.
using DictHandler = std::function<Error(Reader&)>;
using DictHandlers = std::map<uint8_t, DictHandler>;

// A read cursor over bytes it does not copy; the bytes must outlive it.
// Short fixed-width reads take what is left as the low-order bytes (no error);
// only a read with nothing left gives ErrEOF().
class Reader final : public ByteSource {
public:
    Reader() = default;
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}

    Result<uint8_t> ReadUint8();
    Result<uint16_t> ReadUint16();
    Result<uint32_t> ReadUint32();
    Result<float> ReadFloat32();
    // A length byte and that many bytes; a text cut short keeps its declared
    // length with zero bytes in place of the missing ones.
    Result<std::string> ReadPString();
    // Parses entries from the position to the end, calling the handler of each
    // entry's key; after an entry the position is set to the entry's declared end
    // whatever the handler read. Stops with success when a key (or length) byte
    // cannot be read; returns a handler's error unchanged, leaving the position
    // where the handler left it.
    Error CompactDictParser(const DictHandlers& handlers);
    // Bytes consumed since the start.
    size_t Pos() const { return pos_; }

    // General byte-cursor operations.
    size_t Len() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
    size_t Size() const { return data_.size(); }
    IoResult Read(std::span<uint8_t> buf) override;
    IoResult ReadAt(std::span<uint8_t> buf, int64_t off) const;
    Result<uint8_t> ReadByte() { return ReadUint8(); }
    struct Rune {
        char32_t r = 0;
        size_t size = 0;
    };
    // One UTF-8 character; an invalid sequence gives U+FFFD of size 1.
    Result<Rune> ReadRune();
    Error UnreadByte();
    Error UnreadRune();
    // whence 0: from the start, 1: from the position, 2: from the end.
    Result<int64_t> Seek(int64_t offset, int whence);
    void Reset(std::span<const uint8_t> data);
    IoResult WriteTo(ByteSink& sink);

private:
    // Fixed-width little-endian read with the short-read rule.
    Result<uint64_t> readLE(size_t width);

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    std::ptrdiff_t prevRune_ = -1;
};

// Reads fields in order, keeping the first error.
struct FieldReader {
    Reader& r;
    Error err;

    template <typename T>
    void u(T& out) {
        if (err) return;
        if constexpr (sizeof(T) == 1) {
            auto v = r.ReadUint8();
            if (!v) err = v.error(); else out = *v;
        } else if constexpr (sizeof(T) == 2) {
            auto v = r.ReadUint16();
            if (!v) err = v.error(); else out = *v;
        } else {
            auto v = r.ReadUint32();
            if (!v) err = v.error(); else out = *v;
        }
    }
    void f(float& out) {
        if (err) return;
        auto v = r.ReadFloat32();
        if (!v) err = v.error(); else out = *v;
    }
    void s(std::string& out) {
        if (err) return;
        auto v = r.ReadPString();
        if (!v) err = v.error(); else out = std::move(*v);
    }
};

// A growable buffer that is only appended to; little-endian writes.
class Writer final : public ByteSink {
public:
    void Reset(size_t capacity);
    IoResult Write(std::span<const uint8_t> data) override;
    void WriteByte(uint8_t v) { buf_.push_back(v); }
    void WriteUint8(uint8_t v) { buf_.push_back(v); }
    void WriteUint16(uint16_t v);
    void WriteUint32(uint32_t v);
    void WriteFloat32(float v);
    // One length byte and the text; "string too long" beyond 255 bytes (nothing appended).
    Error WritePString(std::string_view s);
    // Exactly one read of up to n bytes from `src`; appends what it delivered and
    // returns that count with the source's error unchanged.
    IoResult WriteFrom(ByteSource& src, size_t n);
    const std::vector<uint8_t>& Bytes() const { return buf_; }
    size_t Len() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
};

// The keys of a table keyed by channel number, in ascending order.
template <typename Map>
std::vector<uint8_t> sortedKeys(const Map& m) {
    std::vector<uint8_t> keys;
    keys.reserve(m.size());
    for (const auto& kv : m) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace orva::protocol
