// The bus session: numbered, checked exchanges with one sensor over a transport, and its commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "protocol/bootloader.h"
#include "protocol/bus.h"
#include "protocol/codec.h"
#include "protocol/config_records.h"
#include "protocol/config_transfer.h"
#include "protocol/identification.h"
#include "protocol/measurement.h"
#include "protocol/packet.h"
#include "protocol/status_events.h"

namespace orva::protocol {

class Orvabus;

// Makes a session on `bus`: registers the close callback that fires
// Disconnected, then calls the transport's Open. No packet is exchanged.
std::shared_ptr<Orvabus> CreateOrvabus(std::shared_ptr<protocol::Bus> bus);

// Waits `d` unless the session's transport closes first (ErrDisconnected) or the
// context is cancelled first (its error).
Error sleepDisconnect(const Context& ctx, Orvabus& bus, Duration d);

// The polling period of transferWaitUntilReady.
inline constexpr std::chrono::milliseconds kNotReadyPollPeriod{200};

// A session may be used from several threads at once: the transport serialises
// exchanges, and the sequence counter is advanced atomically.
class Orvabus {
public:
    // The device address put into every request.
    const uint8_t Addr = 1;

    explicit Orvabus(std::shared_ptr<protocol::Bus> bus);
    Orvabus(const Orvabus&) = delete;
    Orvabus& operator=(const Orvabus&) = delete;

    const std::shared_ptr<protocol::Bus>& Bus() const { return bus_; }
    std::string Path() const { return bus_->Path(); }
    void Disconnect() const { bus_->Close(); }
    bool IsConnected() const { return bus_->IsOpen(); }
    // Fired once when the transport closes; never reset.
    const Event& Disconnected() const { return disconnected_; }

    void SetProtoVersion(uint8_t v) { pVers_.store(v, std::memory_order_relaxed); }
    uint8_t ProtoVersion() const { return pVers_.load(std::memory_order_relaxed); }

    // ---- Exchanges.

    // Numbers `req` with the next sequence number (1, 2, 3, 0, ...), exchanges
    // it and checks the echoed number (ErrSequence with the response when it
    // differs). Transport errors come back unchanged. The status is not examined.
    RxResult transfer(OrvaTxPkg& req);
    // Reads a long object in chunks: each request carries prefix, the 16-bit
    // offset and suffix; each answer a 16-bit count of the bytes left from that
    // offset and a chunk. Requests go to the transport unnumbered.
    Result<std::vector<uint8_t>> transferMultiple(uint8_t cmd, std::span<const uint8_t> prefix, uint16_t offset,
                                                  std::span<const uint8_t> suffix);
    // Exchanges `req`, then, while the sensor answers "Not ready", waits 200 ms
    // and asks for the last response again (LastRsp). Error statuses 13/14/15
    // come back as errors with the response.
    RxResult transferWaitUntilReady(const Context& ctx, OrvaTxPkg& req);

    // ---- Identification and reset.

    Result<protocol::Discover> Discover(const std::vector<SubCmdProvider>& subCmds = {});
    Result<protocol::Description> Description();
    Result<protocol::CapabilitiesClass> CapabilitiesClass(uint8_t cls);
    // No record and no error for extension numbers other than 1.
    Result<std::optional<protocol::CapabilitiesClassExtension>> CapabilitiesClassExtension(uint8_t ext);
    // The response status is not examined.
    Error Reset(uint32_t serial, uint8_t code);

    // ---- Measurement.

    Error Trigger(const std::vector<SubCmdProvider>& subCmds = {});
    // `noSubCmd` false (every use in this program) sends the one-byte payload 0x01.
    Result<protocol::ReadCurrentData> ReadCurrentData(bool noSubCmd = false);
    // The samples for `nbChannels` channels and whether more are waiting.
    Result<std::pair<protocol::ReadNewData, bool>> ReadNewData(uint8_t nbChannels);

    // ---- Status event buffer.

    // The whole event buffer, in the order received. Ends when a response reports
    // no more events, and also when a response reports more but the next request
    // would repeat an earlier one (no event added, or the last event's stamp was a
    // start stamp already): the events read so far are returned.
    Result<std::vector<StatusEvent>> ReadStatusEvents();

    // ---- Bootloader (the sensor must be in bootloader mode).

    // Send an object in chunks from the position of `src` on: begin with `size`
    // (its low 32 bits), data requests of up to 55 bytes at their offsets, end.
    // `progress` (may be empty) gets the bytes accepted so far. The context is
    // looked at before each data request and during the end phase's waits; a
    // cancellation returns its error unwrapped. Failures read
    // ".Begin: ...", ".Data: ..." or ".End: ...".
    Error BootloaderWriteDesc(const Context& ctx, Reader& src, int64_t size, const BlProgress& progress);
    // The same for the image; "Ok_Wait" pauses 500 ms, "Image_Received" ends
    // the data requests early, "Error_Validation" is ".Data: hash validation failed".
    Error BootloaderWriteImage(const Context& ctx, Reader& src, int64_t size, const BlProgress& progress);
    // A one-byte operation; success on "Ok" or on one of `accepted`.
    Error BootloaderSimpleCmd(BlCmd cmd, std::initializer_list<uint16_t> accepted);
    Error BootloaderApplyUpdate() { return BootloaderSimpleCmd(kBlCmdApply, {kBlOk}); }
    Error BootloaderLeave() { return BootloaderSimpleCmd(kBlCmdLeave, {kBlOkWait}); }

    // ---- Configuration records (Start, Data..., End; the session is busy throughout).

    // Sends the unlock password when an option gives one.
    Result<UserConfig> ReadUserConfig(const std::vector<ConfigOpt>& opts = {});
    Error WriteUserConfig(const UserConfig& cfg, const std::vector<ConfigOpt>& opts = {});
    // The calibration record is read without password; options are not used.
    Result<CalibrationConfig> ReadCalibrationConfig(const std::vector<ConfigOpt>& opts = {});
    Error WriteCalibrationConfig(CalibrationConfig& cfg, const std::vector<ConfigOpt>& opts = {});

private:
    Error bootloaderWrite(const Context& ctx, uint8_t target, Reader& src, int64_t size, const BlProgress& progress);
    OrvaTxPkg request(uint8_t cmd, std::vector<uint8_t> data = {}) const;
    // A single numbered exchange with the status test applied.
    RxResult transferChecked(OrvaTxPkg& req);
    // One request of ReadStatusEvents; appends to `out`, returns the more flag.
    Result<bool> readStatusEventsOnce(TimePoint ref, uint32_t start, std::vector<StatusEvent>& out);
    // One configuration request: the reply's payload after the phase checks.
    // Its password hash, if any, is hidden in the request's text form.
    Result<std::vector<uint8_t>> configRequest(uint8_t cmd, std::string_view phase, std::vector<uint8_t> payload,
                                               size_t minReply);
    // A whole read: Start (with the unlock hash when not empty), Data until the
    // announced length, `unpack` of the bytes (or `makeEmpty` for an empty record
    // of id `knownId`), End.
    Error readConfig(uint8_t cmd, const std::vector<uint8_t>& unlock, uint16_t knownId,
                     const std::function<Error(std::span<const uint8_t>)>& unpack, const std::function<void()>& makeEmpty);
    Error writeConfig(uint8_t cmd, uint16_t id, const std::vector<uint8_t>& record, const ConfigOpts& o);

    std::shared_ptr<protocol::Bus> bus_;
    std::atomic<uint32_t> seqNb_{0};
    std::atomic<uint8_t> pVers_{0};
    Event disconnected_;
};

// An object longer than the 16-bit offset space cannot be read in chunks.
inline constexpr size_t kMaxMultipleSize = 0x10000;

}  // namespace orva::protocol
