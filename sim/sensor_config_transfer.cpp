// The simulated sensor's configuration records and their transfer.
#include "sim/sensor_config_transfer.h"

#include <algorithm>

#include "sim/config_record.h"

namespace orva::sim {

using namespace wire;

namespace {

std::vector<uint8_t> lockOf(const std::string& password, uint32_t serial) {
    // An empty hash stands for "no lock"; request() tests for it before it compares hashes.
    return password.empty() ? std::vector<uint8_t>{} : config::passwordHash(password, serial);
}

// Answers of the configuration commands: the configuration status first.
constexpr uint8_t kCfgOk = 1;
constexpr uint8_t kCfgNotReady = 3;
constexpr uint8_t kCfgIdentError = 4;
constexpr uint8_t kCfgPasswordError = 5;
constexpr uint8_t kCfgSizeError = 6;
constexpr uint8_t kCfgCrcError = 7;
constexpr uint8_t kCfgDataError = 8;
// Record bytes in one read answer: the status byte and 59 bytes fill a packet.
constexpr size_t kCfgReadPiece = kMaxPayload - 1;

}  // namespace

// The slots are built by member functions that read cfg_ and the two factory records, so those
// members must be declared ahead of user_ and calibration_: members are initialised in declaration
// order.
ConfigRecords::ConfigRecords(const SensorConfig& cfg)
    : cfg_(cfg),
      factoryUser_(factoryUserRecord(cfg)),
      factoryCalibration_(factoryCalibrationRecord(cfg)),
      user_(factoryUser()),
      calibration_(factoryCalibration()) {}

ConfigSlot ConfigRecords::factoryUser() const {
    // The last field is false for a factory record; request() sets it to true for one the host has
    // written.
    return {factoryUser_, lockOf(cfg_.userLockPassword, cfg_.serial), false};
}

ConfigSlot ConfigRecords::factoryCalibration() const {
    return {factoryCalibration_, lockOf(cfg_.calibrationLockPassword, cfg_.serial), false};
}

void ConfigRecords::restore(std::optional<ConfigSlot> user, std::optional<ConfigSlot> calibration) {
    // A slot that was not stored falls back to the factory record and the configured lock. A
    // transfer under way is not touched.
    user_ = user ? std::move(*user) : factoryUser();
    calibration_ = calibration ? std::move(*calibration) : factoryCalibration();
}

// Any command other than kCmdUserConfig selects the calibration record, so callers must pass one
// of the two configuration commands.
ConfigSlot& ConfigRecords::writable(uint8_t cmd) { return cmd == kCmdUserConfig ? user_ : calibration_; }
const ConfigSlot& ConfigRecords::slot(uint8_t cmd) const { return cmd == kCmdUserConfig ? user_ : calibration_; }

// Both records share the one transfer in xfer_, so an accepted Start for one abandons whatever was
// open for the other. Malformed requests get a packet status and leave the transfer alone; other
// refusals travel as a configuration status inside a kStatusOk answer. `stored` is set but not
// cleared here, so the caller initialises it.
Answer ConfigRecords::request(const std::vector<uint8_t>& d, uint8_t cmd, Clock::time_point now, bool& stored) {
    using Phase = Transfer::Phase;
    auto answer = [](uint8_t st, std::vector<uint8_t> more = {}) {
        more.insert(more.begin(), st);
        return Answer{kStatusOk, std::move(more)};
    };
    auto fail = [&](uint8_t st) {
        // The transfer is dropped along with the refusal, whichever command owned it, so the host
        // has to begin again with a Start.
        xfer_ = {};
        return answer(st);
    };
    if (d.empty()) return {kStatusPkgError, {}};
    ConfigSlot& sl = writable(cmd);
    const uint16_t id = cmd == kCmdUserConfig ? config::kUserId : config::kCalibrationId;
    const bool mine = xfer_.cmd == cmd;
    // A password hash is absent or has its full length.
    auto hashFrom = [&](size_t at) -> std::optional<std::vector<uint8_t>> {
        // The subtraction is unsigned, so `at` must not exceed the request's size. Write Start
        // checks for 5 bytes first; the others pass 1 after the empty check.
        const size_t n = d.size() - at;
        if (n != 0 && n != config::kHashSize) return std::nullopt;
        return std::vector<uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
    };
    // A storing record is in flash once its time is up, whoever asks.
    if (xfer_.phase == Phase::Storing && now >= xfer_.storedAt && !(mine && d[0] == 3)) xfer_ = {};

    switch (d[0]) {
    case 1: {  // write Start: id, length, unlock hash
        if (d.size() < 5) return {kStatusPkgError, {}};
        auto unlock = hashFrom(5);
        if (!unlock) return {kStatusPkgError, {}};
        xfer_ = {};
        if (le16(d, 1) != id) return answer(kCfgIdentError);
        const size_t len = le16(d, 3);
        // Four bytes are the least that hold the two-byte id and a 16-bit CRC.
        if (len < 4 || len > config::kMaxRecord) return answer(kCfgSizeError);
        if (!sl.lock.empty() && *unlock != sl.lock) return answer(kCfgPasswordError);
        xfer_.phase = Phase::Writing;
        xfer_.cmd = cmd;
        xfer_.buf.assign(len, 0);
        xfer_.got.assign(len, false);
        return answer(kCfgOk);
    }
    case 2: {  // write Data: offset, bytes
        if (d.size() < 3) return {kStatusPkgError, {}};
        if (!mine || xfer_.phase != Phase::Writing) return fail(kCfgDataError);
        const size_t off = le16(d, 1), n = d.size() - 3;
        // Pieces may come in any order and may overlap, but not run past the announced length: for
        // 100 bytes, offset 57 with 50 bytes ends at 107 and is refused.
        if (off + n > xfer_.buf.size()) return fail(kCfgSizeError);
        std::copy(d.begin() + 3, d.end(), xfer_.buf.begin() + static_cast<std::ptrdiff_t>(off));
        std::fill_n(xfer_.got.begin() + static_cast<std::ptrdiff_t>(off), n, true);
        return answer(kCfgOk);
    }
    case 3: {  // write End: lock hash
        auto lock = hashFrom(1);
        if (!lock) return {kStatusPkgError, {}};
        // The host repeats End to learn whether storing is done: NotReady until storedAt, then Ok
        // once. A further End finds no transfer and gets kCfgDataError.
        if (mine && xfer_.phase == Phase::Storing) {
            if (now < xfer_.storedAt) return answer(kCfgNotReady);
            xfer_ = {};
            return answer(kCfgOk);
        }
        if (!mine || xfer_.phase != Phase::Writing) return fail(kCfgDataError);
        // A gap is refused here; otherwise the zeros that buf was filled with would pass for
        // record bytes.
        if (std::find(xfer_.got.begin(), xfer_.got.end(), false) != xfer_.got.end()) return fail(kCfgSizeError);
        // The sum runs over the record including its own CRC, so an intact record gives 0.
        if (config::crc16(xfer_.buf) != 0) return fail(kCfgCrcError);
        if (le16(xfer_.buf, 0) != id) return fail(kCfgIdentError);
        // Into flash, locked with what this End carries (nothing: unlocked).
        sl = {std::move(xfer_.buf), std::move(*lock), true};
        stored = true;
        xfer_ = {};
        if (cfg_.configStoreTime <= Duration::zero()) return answer(kCfgOk);
        xfer_.phase = Phase::Storing;
        xfer_.cmd = cmd;
        xfer_.storedAt = now + cfg_.configStoreTime;
        return answer(kCfgNotReady);
    }
    case 4: {  // read Start: unlock hash
        auto unlock = hashFrom(1);
        if (!unlock) return {kStatusPkgError, {}};
        xfer_ = {};
        // Reading is free; a password that is given must be the right one. The
        // answer keeps its layout (id, length 0) also when it refuses.
        if (!unlock->empty() && !sl.lock.empty() && *unlock != sl.lock)
            return answer(kCfgPasswordError, Out().u16(id).u16(0).bytes());
        xfer_.phase = Phase::Reading;
        xfer_.cmd = cmd;
        // A copy, so the announced length and the offsets stay valid even if restore() replaces
        // the slot during the read.
        xfer_.buf = sl.record;
        // A configured record may be shorter than an id; the command's own id is then reported
        // instead of reading past the end.
        const uint16_t recId = xfer_.buf.size() >= 2 ? le16(xfer_.buf, 0) : id;
        return answer(kCfgOk, Out().u16(recId).u16(static_cast<uint16_t>(xfer_.buf.size())).bytes());
    }
    case 5: {  // read Data: offset
        if (d.size() != 3) return {kStatusPkgError, {}};
        if (!mine || xfer_.phase != Phase::Reading) return fail(kCfgDataError);
        // An offset past the end is answered with Ok and no bytes. A 130-byte record comes as 59,
        // 59 and 12 bytes from offsets 0, 59 and 118.
        const size_t off = std::min<size_t>(le16(d, 1), xfer_.buf.size());
        const size_t n = std::min(kCfgReadPiece, xfer_.buf.size() - off);
        return answer(kCfgOk, std::vector<uint8_t>(xfer_.buf.begin() + static_cast<std::ptrdiff_t>(off),
                                                   xfer_.buf.begin() + static_cast<std::ptrdiff_t>(off + n)));
    }
    case 6:  // read End
        if (d.size() != 1) return {kStatusPkgError, {}};
        if (!mine || xfer_.phase != Phase::Reading) return fail(kCfgDataError);
        xfer_ = {};
        return answer(kCfgOk);
    default: return {kStatusCmdError, {}};
    }
}

}  // namespace orva::sim
