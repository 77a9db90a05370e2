// Shared pieces of the fuzz targets: a cursor over the fuzzer's bytes, a transport
// that answers every request from them, and a check that stops the run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "link/orvabus_usb.h"
#include "protocol/bus.h"
#include "protocol/packet.h"

// Every target defines this; libFuzzer calls it once per input, the replay
// driver once per corpus file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orva::fuzz {

// A property every input must keep; a broken one ends the run like a crash so
// that the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// Takes the fuzzer's bytes front to back; reads past the end give zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : rest_(data, size) {}

    bool empty() const { return rest_.empty(); }
    size_t size() const { return rest_.size(); }
    uint8_t byte() {
        if (rest_.empty()) return 0;
        uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    // Up to `n` bytes.
    std::span<const uint8_t> take(size_t n) {
        n = std::min(n, rest_.size());
        auto s = rest_.first(n);
        rest_ = rest_.subspan(n);
        return s;
    }
    std::span<const uint8_t> rest() {
        auto s = rest_;
        rest_ = {};
        return s;
    }

private:
    std::span<const uint8_t> rest_;
};

// A sensor whose every answer comes from the fuzzer. Each request takes one
// answer from the input; the first byte says what kind:
//   0x00-0x7F  a well-formed answer: status = low five bits, then a length byte
//              (modulo 61) and that many payload bytes, sent with the request's
//              sequence number in a zero-padded 64-byte report;
//   0x80-0xBF  the sensor is unplugged: the transport closes;
//   0xC0-0xFF  a raw report: a length byte (modulo 65) and that many bytes,
//              decoded as they come (any address, sequence, length or checksum).
// When the input is used up the sensor stays silent ("rx timeout"). Decoded
// answers reach the session as the HID link hands them over: a failed checksum
// keeps the record, any other decoding error comes without one.
class FuzzBus final : public protocol::Bus {
public:
    explicit FuzzBus(Input& in) : in_(in) {}

    void Close() override {
        if (!open_) return;
        open_ = false;
        if (onClose_) onClose_();
    }
    bool IsOpen() override { return open_; }
    void OnClose(std::function<void()> cb) override { onClose_ = std::move(cb); }
    void Open() override {}
    std::string Path() override { return open_ ? "/dev/hidraw-fuzz" : ""; }

    protocol::RxResult Transfer(protocol::OrvaTxPkg& req) override {
        ++exchanges;
        req.Ts = std::chrono::system_clock::now();
        req.Pack();
        if (!open_) return {std::nullopt, link::ErrHidClosed()};
        if (in_.empty()) return {std::nullopt, link::ErrRxTimeout()};
        uint8_t h = in_.byte();
        std::vector<uint8_t> report;
        if (h < 0x80) {
            protocol::OrvaRxPkg p;
            p.Addr = req.Addr;
            p.Status = static_cast<uint8_t>(h & 0x1F);
            p.Seq = req.Seq;
            auto data = in_.take(in_.byte() % 61);
            p.Data.assign(data.begin(), data.end());
            report = p.Pack();
            report.resize(link::kInputReportSize, 0);
        } else if (h < 0xC0) {
            Close();
            return {std::nullopt, link::ErrHidClosed()};
        } else {
            auto raw = in_.take(in_.byte() % 65);
            report.assign(raw.begin(), raw.end());
        }
        protocol::RxResult d = protocol::RxPkgFromData(report);
        if (d.Err && d.Err != protocol::ErrCRC())
            return {std::nullopt, wrapf(d.Err, "rx error: {}", d.Err.message())};
        if (!d.Pkg) return {std::nullopt, link::ErrRx()};
        return {std::move(*d.Pkg), {}};
    }

    int exchanges = 0;

private:
    Input& in_;
    bool open_ = true;
    std::function<void()> onClose_;
};

}  // namespace orva::fuzz
