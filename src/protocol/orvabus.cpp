// The bus session: sequence numbering, chunked reads and readiness polling.
#include "protocol/orvabus.h"

#include "protocol/codec.h"

namespace orva::protocol {

std::shared_ptr<Orvabus> CreateOrvabus(std::shared_ptr<protocol::Bus> bus) {
    auto s = std::make_shared<Orvabus>(std::move(bus));
    // The callback holds the event, not the session, so a transport that
    // outlives its session can still close safely.
    Event disconnected = s->Disconnected();
    s->Bus()->OnClose([disconnected] { disconnected.fire(); });
    s->Bus()->Open();
    return s;
}

Orvabus::Orvabus(std::shared_ptr<protocol::Bus> bus) : bus_(std::move(bus)) {}

Error sleepDisconnect(const Context& ctx, Orvabus& bus, Duration d) {
    int which = waitAny({&bus.Disconnected(), &ctx.done()}, deadlineAfter(d));
    if (which == 0) return ErrDisconnected();
    if (which == 1) return ctx.err();
    return {};
}

RxResult Orvabus::transfer(OrvaTxPkg& req) {
    // One atomic step: 2^32 is a multiple of 4, so the counter's wrap keeps the cycle.
    req.Seq = static_cast<uint8_t>((seqNb_.fetch_add(1, std::memory_order_relaxed) + 1) & 0x3);
    RxResult r = bus_->Transfer(req);
    if (r.Err) return r;
    if (!r.Pkg) return {std::nullopt, ErrPackage()};
    if (r.Pkg->Seq != req.Seq) r.Err = ErrSequence();
    return r;
}

Result<std::vector<uint8_t>> Orvabus::transferMultiple(uint8_t cmd, std::span<const uint8_t> prefix, uint16_t offset,
                                                      std::span<const uint8_t> suffix) {
    std::vector<uint8_t> out;
    for (;;) {
        Writer w;
        w.Write(prefix);
        w.WriteUint16(offset);
        w.Write(suffix);
        OrvaTxPkg req;
        req.Addr = Addr;
        req.Cmd = cmd;
        req.Data = w.Bytes();
        // Unnumbered: the chunk requests keep sequence 0 and are not checked.
        RxResult r = bus_->Transfer(req);
        if (r.Err) return r.Err;
        if (!r.Pkg) return ErrPackage();
        const OrvaRxPkg& p = *r.Pkg;
        if (!p.IsOk()) {
            if (Error e = p.Error()) return e;
            // Neither success nor error (e.g. not ready): what was read so far.
            return out;
        }
        // An answer without its count cannot be placed in the object.
        if (p.Data.size() < 2) return ErrPackage();
        size_t count = static_cast<size_t>(p.Data[0]) | static_cast<size_t>(p.Data[1]) << 8;
        size_t chunk = p.Data.size() - 2;
        out.insert(out.end(), p.Data.begin() + 2, p.Data.end());
        if (chunk >= count) return out;
        // A sensor that claims more but sends nothing, or more than the offsets
        // can address, would keep us asking forever.
        if (chunk == 0 || out.size() >= kMaxMultipleSize) return ErrPackage();
        offset = static_cast<uint16_t>(offset + chunk);
    }
}

RxResult Orvabus::transferWaitUntilReady(const Context& ctx, OrvaTxPkg& req) {
    RxResult r = transfer(req);
    while (!r.Err) {
        const OrvaRxPkg& p = *r.Pkg;
        if (p.NotReady()) {
            if (Error e = sleepDisconnect(ctx, *this, kNotReadyPollPeriod)) return {std::nullopt, e};
            OrvaTxPkg again;
            again.Addr = Addr;
            again.Cmd = kCmdLastRsp;
            r = transfer(again);
            continue;
        }
        r.Err = p.Error();
        return r;
    }
    return r;
}

OrvaTxPkg Orvabus::request(uint8_t cmd, std::vector<uint8_t> data) const {
    OrvaTxPkg req;
    req.Addr = Addr;
    req.Cmd = cmd;
    req.Data = std::move(data);
    return req;
}

RxResult Orvabus::transferChecked(OrvaTxPkg& req) {
    RxResult r = transfer(req);
    if (!r.Err) r.Err = r.Pkg->Error();
    return r;
}

}  // namespace orva::protocol
