// A scripted transport for decoder tests: answers each request with a crafted response.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "protocol/bus.h"
#include "protocol/orvabus.h"
#include "protocol/packet.h"

namespace orva::protocol::testing {

// Answers requests from a script, one step per request, and keeps what was sent.
// A request beyond the script gets "rx timeout".
class FakeBus final : public Bus {
public:
    using Step = std::function<RxResult(const OrvaTxPkg&)>;

    void Close() override {
        std::function<void()> cb;
        {
            std::lock_guard lk(m_);
            if (!open_) return;
            open_ = false;
            cb = onClose_;
        }
        if (cb) cb();
    }
    bool IsOpen() override {
        std::lock_guard lk(m_);
        return open_;
    }
    void OnClose(std::function<void()> cb) override { onClose_ = std::move(cb); }
    void Open() override { ++opens; }
    std::string Path() override { return IsOpen() ? "fake0" : ""; }
    RxResult Transfer(OrvaTxPkg& req) override {
        Step step;
        {
            std::lock_guard lk(m_);
            req.Ts = std::chrono::system_clock::now();
            req.Pack();
            sent.push_back(req);
            if (!open_) return {std::nullopt, Error::make("hid device closed")};
            if (script.empty()) {
                if (!otherwise) return {std::nullopt, Error::make("rx timeout")};
                step = otherwise;
            } else {
                step = std::move(script.front());
                script.pop_front();
            }
        }
        return step(req);
    }

    // A response with the request's sequence number, decoded from its wire form
    // in a zero-padded 64-byte report as the link does it.
    static RxResult reply(const OrvaTxPkg& req, uint8_t status, const std::vector<uint8_t>& data) {
        OrvaRxPkg p;
        p.Addr = req.Addr;
        p.Status = status;
        p.Seq = req.Seq;
        p.Data = data;
        std::vector<uint8_t> report = p.Pack();
        report.resize(64, 0);
        RxResult r = RxPkgFromData(report);
        // A checksum failure reaches the session without error.
        if (r.Err == ErrCRC()) r.Err = {};
        return r;
    }
    void answer(uint8_t status, std::vector<uint8_t> data) {
        script.push_back([status, data](const OrvaTxPkg& req) { return reply(req, status, data); });
    }
    void answerOk(std::vector<uint8_t> data) { answer(kStatusOk, std::move(data)); }
    // A chunk of a multi-part read: the 16-bit count, then the chunk.
    void answerChunk(uint16_t count, std::vector<uint8_t> chunk) {
        std::vector<uint8_t> d{static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
        d.insert(d.end(), chunk.begin(), chunk.end());
        answerOk(std::move(d));
    }
    // A whole object, in chunks of at most 56 bytes as the sensors send them.
    void answerObject(const std::vector<uint8_t>& obj) {
        size_t off = 0;
        do {
            size_t n = std::min<size_t>(56, obj.size() - off);
            answerChunk(static_cast<uint16_t>(obj.size() - off),
                        std::vector<uint8_t>(obj.begin() + static_cast<std::ptrdiff_t>(off),
                                             obj.begin() + static_cast<std::ptrdiff_t>(off + n)));
            off += n;
        } while (off < obj.size());
    }
    void answerStep(Step s) { script.push_back(std::move(s)); }

    std::vector<OrvaTxPkg> sent;
    std::deque<Step> script;
    Step otherwise;  // answers every request beyond the script, when set
    int opens = 0;

private:
    std::mutex m_;
    bool open_ = true;
    std::function<void()> onClose_;
};

// A session on a fresh scripted transport.
struct FakeSession {
    std::shared_ptr<FakeBus> fake = std::make_shared<FakeBus>();
    std::shared_ptr<Orvabus> bus = CreateOrvabus(fake);
};

}  // namespace orva::protocol::testing
