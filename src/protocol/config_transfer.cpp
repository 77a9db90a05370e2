// Reading and writing the configuration records: Start, Data in pieces, End, with password hashes.
#include "protocol/config_transfer.h"

#include <thread>

#include "protocol/codec.h"
#include "protocol/orvabus.h"

namespace orva::protocol {

const Error& ErrWrongPassword() {
    // Built on the first call and shared by all later ones.
    static const Error e = Error::make("wrong password");
    return e;
}

const Error& ErrTimeout() {
    static const Error e = Error::make("timeout error");
    return e;
}

std::string_view configStatusName(uint8_t status) {
    static constexpr std::string_view kNames[] = {"Ok",        "OkLater",   "NotReady",        "IdentError",
                                                  "PasswordError", "SizeError", "CrcError",   "DataError",
                                                  "ValidationError", "ActivationError", "ProgramError"};
    // The table starts at status 1, so 0 must be caught before the subtraction. Status 8 reads
    // index 7, "DataError".
    if (status == 0 || status > std::size(kNames)) return "unknown";
    return kNames[status - 1];
}

ConfigOpt WithConfigOptPassword(std::vector<uint8_t> hash) {
    // One hash serves both directions. Options run in list order, so a lock password option after
    // this one replaces only the lock hash.
    return [hash = std::move(hash)](ConfigOpts& o) {
        o.unlock_pw = hash;
        o.lock_pw = hash;
    };
}

ConfigOpt WithConfigOptUnlockPassword(std::vector<uint8_t> hash) {
    return [hash = std::move(hash)](ConfigOpts& o) { o.unlock_pw = hash; };
}

ConfigOpt WithConfigOptLockPassword(std::vector<uint8_t> hash) {
    return [hash = std::move(hash)](ConfigOpts& o) { o.lock_pw = hash; };
}

ConfigOpt WithConfigOptTimeout(std::chrono::nanoseconds timeout) {
    return [timeout](ConfigOpts& o) { o.timeout = timeout; };
}

ConfigOpt WithConfigOptSleep(std::function<void(Duration)> sleep) {
    return [sleep = std::move(sleep)](ConfigOpts& o) { o.sleep = sleep; };
}

namespace {

ConfigOpts applyOpts(const std::vector<ConfigOpt>& opts) {
    ConfigOpts o;
    // Later options override earlier ones. Empty ones are skipped, because calling an empty
    // std::function throws.
    for (const auto& opt : opts)
        if (opt) opt(o);
    return o;
}

Error unexpected(std::string_view phase, uint8_t status) {
    return errorf("{}: unexpected status: '{}'", phase, configStatusName(status));
}

// The time between write End attempts.
constexpr std::chrono::milliseconds kEndPollPeriod{100};

}  // namespace

size_t passwordTail(uint8_t cmd, std::span<const uint8_t> data) {
    if ((cmd != kCmdUserConfig && cmd != kCmdCalibConfig) || data.empty()) return 0;
    switch (data[0]) {
        // The fixed part is 1 + 2 + 2 = 5 bytes: a request of 15 bytes has a 10-byte hash, one of
        // 5 bytes has none.
        case kConfigWriteStart: return data.size() > 5 ? data.size() - 5 : 0;  // phase, id, length, hash
        case kConfigWriteEnd:
        case kConfigReadStart: return data.size() - 1;  // phase, hash
        default: return 0;
    }
}

Result<std::vector<uint8_t>> Orvabus::configRequest(uint8_t cmd, std::string_view phase, std::vector<uint8_t> payload,
                                                    size_t minReply) {
    OrvaTxPkg req = request(cmd, std::move(payload));
    // The payload has been moved away by now, so the tail is measured on the request's own data.
    req.SecretTail = static_cast<uint8_t>(passwordTail(cmd, req.Data));
    RxResult r = transfer(req);
    // Three checks in a fixed order: the transfer itself, the error carried by the reply packet,
    // then the length. The packet is touched only once the transfer has succeeded, and the minimum
    // length is what lets callers index the reply without checking.
    if (r.Err) return wrapf(r.Err, "{}: {}", phase, r.Err.message());
    if (Error e = r.Pkg->Error()) return wrapf(e, "{}: rx: {}", phase, e.message());
    if (r.Pkg->Data.size() < minReply) return wrapf(ErrResponseSize(), "{}: {}", phase, ErrResponseSize().message());
    return std::move(r.Pkg->Data);
}

Error Orvabus::readConfig(uint8_t cmd, const std::vector<uint8_t>& unlock, uint16_t knownId,
                          const std::function<Error(std::span<const uint8_t>)>& unpack,
                          const std::function<void()>& makeEmpty) {
    std::vector<uint8_t> start{kConfigReadStart};
    start.insert(start.end(), unlock.begin(), unlock.end());
    // Five bytes are the status, the id and the length, so the two 16-bit reads below can't run
    // short.
    auto rs = configRequest(cmd, ".Start", std::move(start), 5);
    if (!rs) return rs.error();
    if ((*rs)[0] == kConfigPasswordError) return ErrWrongPassword();
    if ((*rs)[0] != kConfigOk) return unexpected(".Start", (*rs)[0]);
    Reader r(std::span<const uint8_t>(*rs).subspan(1));
    const uint16_t id = *r.ReadUint16();
    const size_t length = *r.ReadUint16();

    std::vector<uint8_t> buf;
    buf.reserve(length);
    size_t offset = 0;
    int empty = 0;
    // The sensor chooses the piece size, and the offset moves by what arrived: a length of 100
    // answered with 60 and then 40 bytes is asked for at offsets 0 and 60. Offsets stay below a
    // 16-bit length, so the cast loses nothing.
    while (offset < length) {
        Writer w;
        w.WriteUint8(kConfigReadData);
        w.WriteUint16(static_cast<uint16_t>(offset));
        auto rd = configRequest(cmd, ".Data", w.Bytes(), 1);
        if (!rd) return rd.error();
        if ((*rd)[0] != kConfigOk) return unexpected(".Data", (*rd)[0]);
        const size_t piece = rd->size() - 1;
        // A sensor that answers without data would be asked for the same piece forever.
        if (piece == 0) {
            if (++empty >= kMaxEmptyConfigReplies)
                return errorf(".Data: no record data at offset {} after {} replies", offset, empty);
            continue;
        }
        // Only empty replies in a row count, so any progress starts the count again.
        empty = 0;
        buf.insert(buf.end(), rd->begin() + 1, rd->end());
        offset += piece;
    }

    // The buffer is empty here only if the announced length was 0; otherwise the loop has filled
    // it or returned an error.
    if (!buf.empty()) {
        if (Error e = unpack(buf)) return wrapf(e, ".Data: unpack: {}", e.message());
    } else {
        // An empty record: a new one of the announced kind.
        if (id != knownId) return errorf(".Data: unsupported config id: {}", id);
        makeEmpty();
    }
    auto re = configRequest(cmd, ".End", {kConfigReadEnd}, 1);
    if (!re) return re.error();
    if ((*re)[0] != kConfigOk) return unexpected(".End", (*re)[0]);
    return {};
}

Error Orvabus::writeConfig(uint8_t cmd, uint16_t id, const std::vector<uint8_t>& record, const ConfigOpts& o) {
    // Checked before the length is cast to 16 bits, where 65536 would turn into 0.
    if (record.size() > kMaxConfigRecord)
        return errorf("configuration record too long ({} bytes, at most {})", record.size(), kMaxConfigRecord);
    Writer w;
    w.WriteUint8(kConfigWriteStart);
    w.WriteUint16(id);
    w.WriteUint16(static_cast<uint16_t>(record.size()));
    w.Write(o.unlock_pw);
    auto rs = configRequest(cmd, ".Start", w.Bytes(), 1);
    if (!rs) return rs.error();
    if ((*rs)[0] == kConfigPasswordError) return ErrWrongPassword();
    // OkLater is accepted for Start, while each Data request below needs a plain Ok.
    if ((*rs)[0] != kConfigOk && (*rs)[0] != kConfigOkLater) return unexpected(".Start", (*rs)[0]);

    // A record of 120 bytes goes out as 57, 57 and 6 bytes at offsets 0, 57 and 114. An empty
    // record sends no Data request.
    for (size_t off = 0; off < record.size(); off += kConfigDataChunk) {
        Writer d;
        d.WriteUint8(kConfigWriteData);
        d.WriteUint16(static_cast<uint16_t>(off));
        d.Write(std::span<const uint8_t>(record).subspan(off, std::min(kConfigDataChunk, record.size() - off)));
        auto rd = configRequest(cmd, ".Data", d.Bytes(), 1);
        if (!rd) return rd.error();
        if ((*rd)[0] != kConfigOk) return unexpected(".Data", (*rd)[0]);
    }

    // The sensor stores the record after the last piece; End asks until it is done.
    const auto attempts = (o.timeout + std::chrono::milliseconds(200)) / kEndPollPeriod;
    // The default timeout of 1 s gives (1000 + 200) / 100 = 12 attempts. This bounds the number of
    // attempts, not the elapsed time: the time each request takes comes on top of the waits.
    for (int64_t i = 0; i < attempts; ++i) {
        // The wait comes before every attempt, the first included.
        if (o.sleep)
            o.sleep(kEndPollPeriod);
        else
            std::this_thread::sleep_for(kEndPollPeriod);
        // Built anew each round, since the request takes the vector over.
        std::vector<uint8_t> end{kConfigWriteEnd};
        end.insert(end.end(), o.lock_pw.begin(), o.lock_pw.end());
        auto re = configRequest(cmd, ".End", std::move(end), 1);
        if (!re) return re.error();
        const uint8_t st = (*re)[0];
        if (st == kConfigOk) return {};
        // OkLater (2) and NotReady (3) lie below IdentError (4) and lead to another attempt; codes
        // from 4 up end the write at once. The comparison depends on the numeric order of the
        // status codes.
        if (st >= kConfigIdentError) return unexpected(".End", st);
    }
    return ErrTimeout();
}

Result<UserConfig> Orvabus::ReadUserConfig(const std::vector<ConfigOpt>& opts) {
    const ConfigOpts o = applyOpts(opts);
    UserConfig cfg;
    // Both callbacks fill the local record by reference, and a successful read has run exactly one
    // of them: unpacking for received bytes, the empty record for length 0. On an error the partly
    // filled record is dropped.
    Error err = readConfig(
        kCmdUserConfig, o.unlock_pw, kUserConfigId,
        [&](std::span<const uint8_t> b) {
            auto u = cfg.Unpack(b);
            return u ? Error{} : u.error();
        },
        [&] {
            cfg.Id = kUserConfigId;
            cfg.Config = UserConfig2{};
        });
    if (err) return err;
    return cfg;
}

Result<CalibrationConfig> Orvabus::ReadCalibrationConfig(const std::vector<ConfigOpt>&) {
    CalibrationConfig cfg;
    // The options are ignored and the unlock hash is empty, so the read Start consists of the
    // phase byte alone.
    Error err = readConfig(
        kCmdCalibConfig, {}, kCalibrationConfigId,
        [&](std::span<const uint8_t> b) {
            auto u = cfg.Unpack(b);
            return u ? Error{} : u.error();
        },
        [&] {
            cfg.Id = kCalibrationConfigId;
            cfg.Config = CalibrationConfig1{};
        });
    if (err) return err;
    return cfg;
}

Error Orvabus::WriteUserConfig(const UserConfig& cfg, const std::vector<ConfigOpt>& opts) {
    const ConfigOpts o = applyOpts(opts);
    // Packing comes before any request, so a record that can't be packed leaves the sensor
    // untouched.
    auto record = cfg.Pack();
    if (!record) return record.error();
    return writeConfig(kCmdUserConfig, cfg.Id, *record, o);
}

Error Orvabus::WriteCalibrationConfig(CalibrationConfig& cfg, const std::vector<ConfigOpt>& opts) {
    const ConfigOpts o = applyOpts(opts);
    // Packing updates the signed bytes in the caller's record, which is why it is taken by
    // non-const reference; that change remains even if the transfer fails. No signature is made
    // here, so Sign has to run after the last change to a signed field.
    auto record = cfg.Pack();
    if (!record) return record.error();
    return writeConfig(kCmdCalibConfig, cfg.Id, *record, o);
}

}  // namespace orva::protocol
