// The simulated sensor's firmware: power-up and power-down of its parts, taking requests apart,
// dispatching each to the part that answers it, and the answers of identification.
#include "sim/sensor.h"

#include <algorithm>

#include "base/logger.h"
#include "sim/wire.h"

namespace orva::sim {

using namespace wire;

namespace {

// The reset code that restarts the sensor into its bootloader.
constexpr uint8_t kResetCodeBootloader = 10;

// Hashes the bytes of `a` and then `b` as one run, so an empty `b` leaves the hash of `a` alone.
// The multiplication wraps at 32 bits, as FNV-1a wants.
uint32_t fnv1a(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    uint32_t h = 2166136261u;
    for (auto s : {a, b})
        for (uint8_t c : s) h = (h ^ c) * 16777619u;
    return h;
}

// Part `offset` of a multi-part object: the count of bytes left from the offset, then up to one chunk.
std::vector<uint8_t> part(const std::vector<uint8_t>& blob, uint16_t offset) {
    // The comparison comes first because size_t is unsigned: an offset past the end would wrap to
    // a huge count. For a blob of 100 bytes, offset 90 leaves 10, and offset 100 or 200 leaves 0,
    // which answers with the count alone.
    size_t left = offset < blob.size() ? blob.size() - offset : 0;
    size_t n = std::min(left, kChunkSize);
    Out o;
    // This is the count before the cut to one chunk, so the host sees from it whether to ask again
    // at a higher offset.
    o.u16(static_cast<uint16_t>(left));
    if (n > 0) o.raw(std::span(blob).subspan(offset, n));
    return std::move(o).bytes();
}

}  // namespace

// `cfg_` is initialised first because the clock and the parts are built from it; the argument has
// been moved from by then. The capability blobs and their hash are built here once and not changed
// later.
SimSensor::SimSensor(SensorConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock ? cfg_.clock : steadyClock()),
      state_(cfg_.stateDir, cfg_.serial),
      power_(cfg_.poweredAllAlong),
      signal_(cfg_),
      events_(cfg_),
      readings_(cfg_),
      samples_(cfg_),
      records_(cfg_),
      bootloader_(cfg_) {
    Out c;
    c.u8(1);  // layout of the class-2 capabilities
    c.u8(cfg_.sampleRate ? 1 : 0);  // extension class
    c.u8(static_cast<uint8_t>(cfg_.channels.size()));
    c.u16(cfg_.leadTimeMs).u16(cfg_.conversionTimeMs).u16(cfg_.pauseTimeMs);
    c.f32(cfg_.idleCurrent).f32(cfg_.cycleCurrentWarm).f32(cfg_.cycleCurrentCold);
    c.text(cfg_.model);
    // Channel texts go out column by column: first the symbols of all channels, then the names,
    // then the units, so a reader needs the channel count written above.
    for (auto& ch : cfg_.channels) c.text(ch.symbol);
    for (auto& ch : cfg_.channels) c.text(ch.name);
    for (auto& ch : cfg_.channels) c.text(ch.unit);
    // Digits take bits 0 to 2 and the mode bits 3 and 4: mode 2 with 3 digits gives 2 << 3 | 3 =
    // 0x13. Higher bits of either value are cut off.
    for (auto& ch : cfg_.channels) c.u8(static_cast<uint8_t>(((ch.mode & 3) << 3) | (ch.digits & 7)));
    capsBlob_ = std::move(c).bytes();
    // Without a sample rate the blob stays empty, and capabilities() takes that as the sign to
    // refuse the extension class.
    if (cfg_.sampleRate) extBlob_ = Out().u8(1).f32(*cfg_.sampleRate).bytes();  // extension class 1, layout 1
    uint32_t h = fnv1a(capsBlob_, extBlob_);
    // Low byte first: a hash of 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) capsHash_[i] = static_cast<uint8_t>(h >> (8 * i));
}

Result<std::shared_ptr<SimSensor>> SimSensor::create(SensorConfig cfg) {
    if (auto err = validate(cfg)) return wrapf(err, "sensor {}: {}", cfg.serial, err.message());
    return std::make_shared<SimSensor>(std::move(cfg));
}

// Version and product name follow the firmware that shows on the bus, so the identity can differ
// after a restart. The application's version is read only when the bootloader is not showing,
// which relies on an application being installed then.
link::DeviceInfo SimSensor::identity() const {
    link::DeviceInfo d;
    d.VendorID = link::kOrvaVendorId;
    d.ProductID = link::kOrvaProductId;
    std::lock_guard lk(m_);
    const bool boot = bootloader_.showsBootloader();
    const uint16_t major = boot ? cfg_.firmware.blMajor : bootloader_.application()->swMajor;
    const uint16_t minor = boot ? cfg_.firmware.blMinor : bootloader_.application()->swMinor;
    // One byte each, major on top: version 1.20 becomes 0x0114.
    d.Release = static_cast<uint16_t>((major & 0xFF) << 8 | (minor & 0xFF));
    d.Serial = fmt::format("{}", cfg_.serial);
    d.Manufacturer = cfg_.manufacturer;
    d.Product = boot ? cfg_.bootloader.product : cfg_.product;
    d.UsagePage = 0xFF00;
    d.Usage = 0x01;
    d.Interface = 0;
    d.BusType = 1;  // USB
    return d;
}

// ---- Power.

Error SimSensor::powerUp() {
    std::lock_guard lk(m_);
    if (power_.powered()) return {};
    std::optional<StoredSensor> stored;
    // A state file that can't be read ends the power-up here, before `power_` is switched on, so
    // the sensor stays off and a later call tries again.
    if (auto err = loadLocked(stored)) return err;
    bootloader_.powerUp();
    auto now = clock_->now();
    // Read before the power-up and goOnRunning() get to the clock, since the signal's restart
    // value below needs the old reading.
    const uint64_t stoodAt = power_.clock().standing();
    const bool goOn = power_.powerUp(now, stored && stored->running);
    events_.powerUp();
    readings_.powerUp(now);
    samples_.powerUp();
    records_.powerUp();
    // Neither an answer nor a deferral outlives a power-up, so a LastRsp sent first gets a command
    // error. Injected answers are not cleared and still wait for their request.
    lastAnswer_.reset();
    deferNext_.reset();
    deferredUntil_.reset();
    // The same seed and boot count give the same restart value. A sensor that goes on adds its old
    // clock reading, which sets it apart from a plain power-up with that count. The sum may wrap.
    signal_.restart(cfg_.seed * 0x9E3779B97F4A7C15ull + power_.bootCount() + (goOn ? stoodAt : 0), now);
    if (goOn) {
        goOnRunning(*stored, now);
        advance(now);  // state changes that came due while no simulation ran
        saveLocked();
        return {};
    }
    // A fresh start has a measured reading with counter 0 at once, passed as unflagged even though
    // a warm-up may be running.
    readings_.restore(measure(now), 0, false);
    events_.boot(now, power_.clock());
    saveLocked();
    return {};
}

// A sensor that stayed powered between two simulations: its clock went on for
// the wall time in between, and what was under way (warm-up, recovery from a bus
// error, autonomous mode) goes on where it would be now.
void SimSensor::goOnRunning(const StoredSensor& s, Clock::time_point now) {
    // The caller must have checked that `s.running` is set; powerUp() comes here only when
    // `power_` agreed to go on.
    const RunningState& r = *s.running;
    auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wallNow().time_since_epoch()).count();
    // A wall clock set back counts as no time away: saved at 10000 ms, a start at 12500 gives 2500
    // and one at 9000 gives 0.
    auto awayMs = static_cast<uint64_t>(std::max<int64_t>(0, wallMs - s.savedAtMs));
    // The clock moves on first, because restoring the events reads it, and the flag of the
    // restored reading needs both the power-on time and the events.
    power_.goOn(awayMs, r.powerOnClock);
    events_.goOn(r.sensorState, r.pending, r.errorUntilClock, power_.clock());
    if (r.autonomous && cfg_.sampleRate) {
        // The samples taken in between are not kept: sampling starts over now.
        samples_.start(now);
    }
    readings_.restore(measure(now), r.counter, flaggedAt(now));
}

// The save must come before `state_` is detached, as saveLocked() writes nothing once the state
// file refuses writes. The power stays on, so the running part is stored too. A second call saves
// nothing.
void SimSensor::detach() {
    std::lock_guard lk(m_);
    if (power_.powered() && !state_.detached()) {
        advance(clock_->now());
        saveLocked();
    }
    state_.detach();
}

// Brings the sensor up to the present first, so that whatever came due before the power went is
// still recorded. The save follows the power-down and so leaves out the running part, unlike in
// detach().
void SimSensor::powerDown() {
    std::lock_guard lk(m_);
    if (!power_.powered()) return;
    auto now = clock_->now();
    advance(now);
    events_.powerDown();
    power_.powerDown(now);
    saveLocked();
}

// ---- Time, events and measuring.

void SimSensor::advance(Clock::time_point now) {
    // Events go first because the flag of a finished conversion depends on the failures they hold.
    // Only a change there writes the state file; finished conversions and new samples alone do
    // not.
    const bool changed = events_.advance(now, power_.clock());
    completeConversion(now);
    samples_.sampleUntil(now, power_.clock(), signal_, power_.powerOnAt());
    if (changed) saveLocked();
}

std::vector<float> SimSensor::measure(Clock::time_point t) { return signal_.measure(t, power_.powerOnAt()); }

bool SimSensor::flaggedAt(Clock::time_point t) const {
    // The end of the warm-up is exclusive: with 2 s of warm-up, a reading at 1.999 s is flagged
    // and one at exactly 2 s is not.
    const bool warming = t < power_.powerOnAt() + cfg_.warmup;
    const bool failing = events_.failingAt(t);
    return warming || failing;
}

void SimSensor::completeConversion(Clock::time_point now) {
    // Value and flag are those of the moment the conversion ended, not of the call. If it was due
    // at 150 ms and the next request comes at 400 ms, the reading is still that of 150 ms.
    if (auto end = readings_.dueBy(now)) readings_.complete(measure(*end), flaggedAt(*end));
}

// ---- Stored state.

Error SimSensor::loadLocked(std::optional<StoredSensor>& read) {
    // With no state kept, `read` stays empty and powerUp() treats the sensor as one that was off.
    if (!state_.keeps()) return {};
    auto doc = state_.read();
    if (!doc) return doc.error();
    auto sensor = state_.sensorIn(*doc);
    if (!sensor) return sensor.error();
    auto firmware = state_.firmwareIn(*doc);
    if (!firmware) return firmware.error();
    if (*firmware) bootloader_.restore((*firmware)->nextStart, std::move((*firmware)->app));
    auto records = state_.recordsIn(*doc);
    if (!records) return records.error();

    // The document is kept only after all its sections have been read without error.
    state_.keep(std::move(doc).value());
    records_.restore(std::move(records->user), std::move(records->calibration));
    power_.restore(sensor->bootCount, sensor->clock, sensor->lastResetCode);
    events_.restore(sensor->events);
    // Moved last, because the lines above still read from `sensor`.
    read = std::move(sensor).value();
    return {};
}

void SimSensor::saveLocked() {
    if (!state_.writes()) return;
    const auto now = clock_->now();
    StoredSensor s;
    s.bootCount = power_.bootCount();
    s.clock = power_.ticksNow(now);
    s.lastResetCode = power_.lastResetCode();
    s.events = events_.events();
    // Wall time, since goOnRunning() compares it in a later simulation, where a steady clock's
    // reading would mean nothing.
    s.savedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wallNow().time_since_epoch()).count();
    // A sensor that is off or away for a restart is stored without this part, so the next
    // simulation powers it up anew.
    if (power_.running()) {
        const TickClock& clock = power_.clock();
        s.running = RunningState{power_.powerOnClock(),  events_.state(),      events_.pending(clock),
                                 events_.errorUntilClock(now, clock), samples_.autonomous(), readings_.counter()};
    }
    StoredRecords recs;
    if (const auto& user = records_.slot(kCmdUserConfig); user.written) recs.user = user;
    if (const auto& cal = records_.slot(kCmdCalibConfig); cal.written) recs.calibration = cal;
    // A failed write is only logged: the request that led to it is still answered and the state in
    // memory stays in force.
    if (auto err = state_.write(cfg_.serial, s, {bootloader_.nextStart(), bootloader_.application()}, recs))
        log::logger().Warnf("sensor {}: {}", cfg_.serial, err.message());
}

// ---- Requests.

DeviceReply SimSensor::handleReport(std::span<const uint8_t> report) {
    std::lock_guard lk(m_);
    if (!power_.running() || report.size() < 2) return {};
    auto now = clock_->now();
    // Everything due by now happens before the request is looked at, so the answer shows the
    // present state, and the handlers below need not catch up themselves.
    advance(now);

    const Received in = decodeRequest(report);
    const Request& req = in.req;
    DeviceReply reply;
    Answer a;
    // Cleared for LastRsp, which must not replace the answer it repeats, and for a deferred
    // request, which stores its answer itself.
    bool remember = true;
    std::optional<InjectedAnswer> inj;
    auto put = [&] {
        if (inj) inj->applyTo(a);
    };
    // A damaged request, or one for another address, does not use up an injected answer.
    if (in.fault == Fault::None && req.addr == cfg_.address) inj = injected_.take(req.cmd);
    if (in.fault == Fault::Truncated) {
        // Damaged requests are answered before the address is compared, and that error becomes the
        // answer LastRsp repeats.
        a.status = kStatusPkgError;
    } else if (in.fault == Fault::Checksum) {
        a.status = kStatusCrcError;
    } else if (req.addr != cfg_.address) {
        return {};  // meant for another device
    } else if (req.cmd == kCmdLastRsp) {
        remember = false;
        // The end is exclusive: deferred at 1000 ms for 200 ms, a LastRsp at 1199 gets "Not ready"
        // and one at 1200 gets the answer. The answer stays stored, so asking again returns it
        // again.
        if (deferredUntil_ && now < *deferredUntil_) {
            a.status = kStatusNotReady;
        } else if (lastAnswer_) {
            a = *lastAnswer_;
            deferredUntil_.reset();
        } else {
            a.status = kStatusCmdError;
        }
        put();
    } else {
        // A request answered with a refusal has not been carried out.
        if (!inj || !inj->refuses()) a = dispatch(req.data, req.cmd, now, reply.restart);
        // Applied after the request was carried out, so an injected answer changes what the host
        // sees but not what the request did.
        put();
        // Checked after dispatch(), so a bootloader command can defer its own answer. The
        // request's work is already done; only its answer is held back.
        if (deferNext_) {
            lastAnswer_ = a;
            deferredUntil_ = now + *deferNext_;
            deferNext_.reset();
            remember = false;
            a = Answer{kStatusNotReady, {}};
        }
    }
    if (remember) {
        // Any other request during a deferral lands here too: its answer replaces the waiting one,
        // which is then lost.
        lastAnswer_ = a;
        deferredUntil_.reset();
    }
    // The sequence number is that of the present request, also when LastRsp repeats an older
    // answer.
    reply.report = encodeAnswer(cfg_.address, a.status, req.seq, a.data);
    return reply;
}

SimSensor::Answer SimSensor::dispatch(const std::vector<uint8_t>& d, uint8_t cmd, Clock::time_point now,
                                      std::optional<Restart>& restart) {
    // While the bootloader runs, measuring, status and configuration requests don't reach their
    // handlers and get a command error.
    if (bootloader_.mode() == FirmwareMode::Bootloader) return bootloaderDispatch(d, cmd, restart);
    switch (cmd) {
    case kCmdDiscover: return discover(d);
    case kCmdStatus: return status(d, now);
    case kCmdDescription: return description(d);
    case kCmdCapabilities: return capabilities(d);
    case kCmdReset: return reset(d, restart);
    case kCmdReadCurrentData: return readCurrentData(d, now);
    case kCmdReadNewData: return readNewData(d, now);
    case kCmdTrigger: return trigger(d, now);
    case kCmdUserConfig:
    case kCmdCalibConfig: return config(d, cmd, now);
    default: return {kStatusCmdError, {}};
    }
}

SimSensor::Answer SimSensor::bootloaderDispatch(const std::vector<uint8_t>& d, uint8_t cmd,
                                                std::optional<Restart>& restart) {
    switch (cmd) {
    case kCmdDiscover: return bootloader_.discover(d);
    case kCmdDescription: return description(d);
    case kCmdReset: return reset(d, restart);
    case kCmdBootloader: return bootloaderCommand(d, restart);
    default: return {kStatusCmdError, {}};
    }
}

SimSensor::Answer SimSensor::bootloaderCommand(const std::vector<uint8_t>& d, std::optional<Restart>& restart) {
    BootloaderEffects fx;
    Answer a = bootloader_.command(d, fx);
    // handleReport() looks at `deferNext_` right after this returns, so it is this command that is
    // deferred. It also overrides a deferral set from outside.
    if (fx.busy) deferNext_ = *fx.busy;
    if (fx.restart) {
        power_.leaveBus();  // answers this request, then nothing until it is back
        restart = fx.restart;
    }
    // Comes after the sensor has left the bus, so a restarting sensor is not stored as running.
    if (fx.store) saveLocked();
    return a;
}

SimSensor::Answer SimSensor::discover(const std::vector<uint8_t>& d) {
    // A bootloader sub-command (0x01 and its confirmation word) means nothing to the application.
    if (!d.empty() && !(d[0] == 0x01 && d.size() == 5)) return {kStatusCmdError, {}};
    return {kStatusOk, Out().u8(cfg_.protocolVersion).u32(cfg_.serial).u8(2).bytes()};  // class 2: measuring application
}

SimSensor::Answer SimSensor::description(const std::vector<uint8_t>& d) {
    // An unknown sub-command is a command error, a known one of the wrong length a package error;
    // the handlers for capabilities and status keep to the same split.
    if (d.empty() || d[0] != 0x00) return {kStatusCmdError, {}};
    if (d.size() != 3) return {kStatusPkgError, {}};
    // The offset is little-endian in bytes 1 and 2: 00 20 00 asks for the part from byte 32.
    return {kStatusOk, part(bootloader_.descriptionBlob(), le16(d, 1))};
}

SimSensor::Answer SimSensor::capabilities(const std::vector<uint8_t>& d) {
    if (d.empty()) return {kStatusCmdError, {}};
    switch (d[0]) {
    case 0x01:
        if (d.size() != 1) return {kStatusPkgError, {}};
        return {kStatusOk, {capsHash_.begin(), capsHash_.end()}};
    case 0x02:
    case 0x03: {
        if (d.size() != 4) return {kStatusPkgError, {}};
        if (d[1] != 0x01) return {kStatusCmdError, {}};
        if (d[0] == 0x03 && extBlob_.empty()) return {kStatusCmdError, {}};
        return {kStatusOk, part(d[0] == 0x02 ? capsBlob_ : extBlob_, le16(d, 2))};
    }
    default: return {kStatusCmdError, {}};
    }
}

SimSensor::Answer SimSensor::status(const std::vector<uint8_t>& d, Clock::time_point now) {
    if (d.empty() || d[0] != 0x02) return {kStatusCmdError, {}};
    if (d.size() != 5) return {kStatusPkgError, {}};
    return {kStatusOk, events_.page(le32(d, 1), now, power_.clock())};
}

SimSensor::Answer SimSensor::reset(const std::vector<uint8_t>& d, std::optional<Restart>& restart) {
    if (d.size() != 5) return {kStatusPkgError, {}};
    // The serial guards against restarting the wrong sensor; the host clears bit 31.
    if ((le32(d, 0) & 0x7FFFFFFF) != (cfg_.serial & 0x7FFFFFFF)) return {kStatusCmdError, {}};
    // Must precede saveLocked(), which writes what the bootloader starts next; otherwise a power
    // cut during the restart would lose the choice.
    if (d[4] == kResetCodeBootloader) bootloader_.restartIntoBootloader();
    power_.reset(d[4]);  // answers this request, then nothing until it is back
    saveLocked();
    restart = Restart{cfg_.restartOff, cfg_.restartDown};
    return {kStatusOk, {}};
}

SimSensor::Answer SimSensor::trigger(const std::vector<uint8_t>& d, Clock::time_point now) {
    if (d.empty()) {
        if (samples_.autonomous()) return {kStatusCmdError, {}};
        // A conversion that is already due ends within this request, so a read straight after it
        // finds the new value. The answer is the same whether or not a conversion was started.
        if (readings_.trigger(now)) completeConversion(now);
        return {kStatusOk, {}};
    }
    if (d.size() != 1) return {kStatusCmdError, {}};
    switch (d[0]) {
    case 0x01:  // stop the autonomous mode
    case 0x02:  // normal (triggered) mode
        // Stopping when nothing runs is still answered OK, but leaves the state file alone.
        if (samples_.stop()) saveLocked();
        return {kStatusOk, {}};
    case 0x03:
        if (!cfg_.sampleRate) return {kStatusCmdError, {}};
        // A triggered conversion still under way is dropped, so it can't finish in the middle of
        // autonomous mode. The save records the new mode for a simulation that goes on from here.
        readings_.cancel();
        samples_.start(now);
        saveLocked();
        return {kStatusOk, {}};
    default: return {kStatusCmdError, {}};
    }
}

SimSensor::Answer SimSensor::readCurrentData(const std::vector<uint8_t>& d, Clock::time_point) {
    if (!(d.empty() || (d.size() == 1 && d[0] == 0x01))) return {kStatusCmdError, {}};
    return {kStatusOk, readings_.current(samples_.latest())};
}

SimSensor::Answer SimSensor::readNewData(const std::vector<uint8_t>& d, Clock::time_point now) {
    if (!d.empty()) return {kStatusCmdError, {}};
    return {kStatusOk, samples_.take(now, power_.clock())};
}

// ---- Configuration records: Start, Data in pieces, End.

SimSensor::Answer SimSensor::config(const std::vector<uint8_t>& d, uint8_t cmd, Clock::time_point now) {
    bool stored = false;
    Answer a = records_.request(d, cmd, now, stored);
    // The file is written only when the request reports a stored record, not for each piece of a
    // transfer.
    if (stored) saveLocked();
    return a;
}

std::vector<uint8_t> SimSensor::configRecord(uint8_t cmd) const {
    std::lock_guard lk(m_);
    return records_.slot(cmd).record;
}

std::vector<uint8_t> SimSensor::configLock(uint8_t cmd) const {
    std::lock_guard lk(m_);
    return records_.slot(cmd).lock;
}

// ---- Injected happenings and observation.

void SimSensor::injectBusError(uint8_t status, uint16_t err1, uint32_t err2, uint8_t res, Duration recover) {
    std::lock_guard lk(m_);
    if (!power_.powered()) return;
    auto now = clock_->now();
    advance(now);
    events_.busError(now, power_.clock(), status, err1, err2, res, recover);
    // The second pass handles a recovery that is due at once: with `recover` of zero the sensor
    // need not wait for the next request.
    advance(now);
    saveLocked();
}

// Holds one value, not a queue: a second call before the next request replaces the first. Even a
// zero duration makes that request answer "Not ready", with the real answer ready for the first
// LastRsp.
void SimSensor::deferNext(Duration d) {
    std::lock_guard lk(m_);
    deferNext_ = d;
}

Error SimSensor::injectAnswer(InjectedAnswer a) {
    // A refused answer is not queued, so it can't hold up those behind it.
    if (auto err = InjectedAnswers::check(a)) return err;
    std::lock_guard lk(m_);
    injected_.add(std::move(a));
    return {};
}

bool SimSensor::poweredOn() const {
    std::lock_guard lk(m_);
    return power_.powered();
}

SensorMode SimSensor::mode() const {
    std::lock_guard lk(m_);
    return samples_.mode();
}

uint32_t SimSensor::bootCount() const {
    std::lock_guard lk(m_);
    return power_.bootCount();
}

uint32_t SimSensor::resetCount() const {
    std::lock_guard lk(m_);
    return power_.resetCount();
}

std::optional<uint8_t> SimSensor::lastResetCode() const {
    std::lock_guard lk(m_);
    return power_.lastResetCode();
}

FirmwareMode SimSensor::firmwareMode() const {
    std::lock_guard lk(m_);
    return bootloader_.mode();
}

std::optional<InstalledApplication> SimSensor::application() const {
    std::lock_guard lk(m_);
    return bootloader_.application();
}

// Returns a copy, which stays valid after the lock is released. A sensor without power is not
// advanced and shows what it held when it went off.
std::vector<SensorEvent> SimSensor::events() {
    std::lock_guard lk(m_);
    if (power_.powered()) advance(clock_->now());
    return {events_.events().begin(), events_.events().end()};
}

uint64_t SimSensor::producedSamples() {
    std::lock_guard lk(m_);
    if (power_.powered()) advance(clock_->now());
    return samples_.produced();
}

uint64_t SimSensor::lostSamples() {
    std::lock_guard lk(m_);
    if (power_.powered()) advance(clock_->now());
    return samples_.lost();
}

size_t SimSensor::bufferedSamples() {
    std::lock_guard lk(m_);
    if (power_.powered()) advance(clock_->now());
    return samples_.buffered();
}

uint32_t SimSensor::ticksNow() const {
    std::lock_guard lk(m_);
    // Only the low 32 bits: a count of 4294967296 reads as 0. Unlike the counters above, this does
    // not advance the sensor.
    return static_cast<uint32_t>(power_.ticksNow(clock_->now()));
}

}  // namespace orva::sim
