// Bootloader operations of the bus session: object transfers in chunks, apply and leave.
#include <algorithm>
#include <array>
#include <utility>

#include "protocol/orvabus.h"

namespace orva::protocol {

namespace {

constexpr std::array<std::pair<uint16_t, std::string_view>, 26> kBlStatusNames{{
    {1, "Ok"},
    {5, "Ok_Received"},
    {6, "Ok_Wait"},
    {10, "Image_Received"},
    {50, "Error"},
    {51, "Error_Internal"},
    {52, "Error_Cmd"},
    {70, "Error_Selected_Desc"},
    {71, "Error_Selected_Desc_Type"},
    {90, "Error_In_Desc"},
    {91, "Error_In_Desc_Cmd"},
    {110, "Error_No_Space"},
    {111, "Error_Sequence"},
    {112, "Error_Size"},
    {113, "Error_Length"},
    {130, "Error_Signature"},
    {131, "Error_Validation"},
    {132, "Error_Plausibility"},
    {133, "Error_Post_Validation"},
    {150, "Error_SerialNumber"},
    {151, "Error_SwNumber"},
    {152, "Error_PrintNumber"},
    {153, "Error_HwConfig"},
    {154, "Error_No_Application"},
    {155, "Error_Uid"},
    {156, "Error_Version"},
}};

// The pause the image transfer takes when the bootloader asks to wait.
constexpr std::chrono::milliseconds kBlWaitPause{500};

// The error of an answer whose packet status is not a success: the status's own
// error for 13/14/15, else the status text (such as "Not ready").
Error statusError(const OrvaRxPkg& p) {
    if (Error e = p.Error()) return e;
    if (!p.Status.String().empty()) return Error::make(std::string(p.Status.String()));
    return errorf("status {}", p.Status.code());
}

Error unexpected(std::string_view phase, BlStatus st) {
    return errorf("{}unexpected status received: {} ({})", phase, st, st);
}

// One exchange of a begin or data request: the exchange error, the packet
// status or the missing bootloader status, each under `phase`.
Result<BlStatus> exchange(Orvabus& bus, std::string_view phase, std::vector<uint8_t> payload) {
    OrvaTxPkg req;
    req.Addr = bus.Addr;
    req.Cmd = kCmdBootloader;
    req.Data = std::move(payload);
    RxResult r = bus.transfer(req);
    if (r.Err) return wrapf(r.Err, "{}: {}", phase, r.Err);
    if (!r.Pkg->IsOk()) {
        Error e = statusError(*r.Pkg);
        return wrapf(e, "{}: rx: {}", phase, e);
    }
    Reader rd(r.Pkg->Data);
    auto st = rd.ReadUint16();
    if (!st) return wrapf(st.error(), "{}: read status: {}", phase, st.error());
    return BlStatus(*st);
}

}  // namespace

std::string_view BlStatus::String() const {
    auto it = std::lower_bound(kBlStatusNames.begin(), kBlStatusNames.end(), value,
                               [](const auto& e, uint16_t v) { return e.first < v; });
    if (it == kBlStatusNames.end() || it->first != value) return "Unknown status";
    return it->second;
}

Error Orvabus::BootloaderWriteDesc(const Context& ctx, Reader& src, int64_t size, const BlProgress& progress) {
    return bootloaderWrite(ctx, kBlTargetDescription, src, size, progress);
}

Error Orvabus::BootloaderWriteImage(const Context& ctx, Reader& src, int64_t size, const BlProgress& progress) {
    return bootloaderWrite(ctx, kBlTargetImage, src, size, progress);
}

Error Orvabus::bootloaderWrite(const Context& ctx, uint8_t target, Reader& src, int64_t size,
                               const BlProgress& progress) {
    const bool image = target == kBlTargetImage;
    auto report = [&] {
        if (progress) progress(static_cast<int64_t>(src.Pos()));
    };

    // Begin.
    {
        Writer w;
        w.WriteUint8(kBlCmdBegin);
        w.WriteUint8(target);
        w.WriteUint32(static_cast<uint32_t>(size));
        auto st = exchange(*this, ".Begin", w.Bytes());
        if (!st) return st.error();
        if (*st != kBlOk) return unexpected(".Begin: ", *st);
    }

    // Data, one chunk per request; a short chunk (also an empty one) is the last.
    for (;;) {
        if (ctx.cancelled()) return ctx.err();
        Writer w;
        w.WriteUint8(kBlCmdData);
        w.WriteUint32(static_cast<uint32_t>(src.Pos()));
        IoResult n = w.WriteFrom(src, kBlChunkSize);
        auto st = exchange(*this, ".Data", w.Bytes());
        if (!st) return st.error();
        if (*st == kBlOkReceived) {
            report();
        } else if (image && *st == kBlOkWait) {
            // The bootloader is busy (writing flash); the next data step sees a cancellation.
            (void)sleepDisconnect(ctx, *this, kBlWaitPause);
        } else if (image && *st == kBlImageReceived) {
            report();
            break;
        } else if (image && *st == kBlErrorValidation) {
            return Error::make(".Data: hash validation failed");
        } else {
            return unexpected(".Data: ", *st);
        }
        if (n.n != kBlChunkSize) break;
    }

    // End, polling while the bootloader is not ready.
    OrvaTxPkg req;
    req.Addr = Addr;
    req.Cmd = kCmdBootloader;
    req.Data = {kBlCmdEnd};
    RxResult r = transferWaitUntilReady(ctx, req);
    if (r.Err) return wrapf(r.Err, ".End: wait until ready: {}", r.Err);
    Reader rd(r.Pkg->Data);
    auto st = rd.ReadUint16();
    BlStatus status;
    if (st) {
        status = *st;
    } else if (!image) {
        return wrapf(st.error(), ".End: read status: {}", st.error());
    }
    if (status != kBlOk) return unexpected(".End: ", status);
    return {};
}

Error Orvabus::BootloaderSimpleCmd(BlCmd cmd, std::initializer_list<uint16_t> accepted) {
    OrvaTxPkg req;
    req.Addr = Addr;
    req.Cmd = kCmdBootloader;
    req.Data = {cmd};
    RxResult r = transferWaitUntilReady(Context::background(), req);
    if (r.Err) return wrapf(r.Err, "wait until ready: {}", r.Err);
    Reader rd(r.Pkg->Data);
    auto st = rd.ReadUint16();
    if (!st) return wrapf(st.error(), "read status: {}", st.error());
    BlStatus status(*st);
    if (status == kBlOk || std::find(accepted.begin(), accepted.end(), status.value) != accepted.end()) return {};
    return unexpected("", status);
}

}  // namespace orva::protocol
