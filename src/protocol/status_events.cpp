// Reading the sensor's status event buffer, status texts and the events' JSON forms.
#include "protocol/status_events.h"

#include <set>

#include "base/logger.h"
#include "base/text.h"
#include "protocol/codec.h"
#include "protocol/orvabus.h"

namespace orva::protocol {

std::string_view OrvaDeviceSensorStatus::String() const {
    switch (value) {
        case 0: return "Unknown";
        case 1: return "Init";
        case 2: return "Warmup";
        case 3: return "Ready";
        case 4: return "Busy";
        case 5: return "Closed";
        case 10: return "Error";
        case 11: return "ErrorNotReady";
        case 12: return "ErrorI2C";
        case 13: return "ErrorUART";
        case 14: return "ErrorSPI";
        default: return "???";
    }
}

std::string_view OrvaDeviceSystemStatus::String() const {
    switch (value) {
        case 0: return "Unknown";
        case 1: return "PowerUp";
        default: return "???";
    }
}

namespace {

// Ends the dictionary parse after exactly one event entry.
const Error& entryConsumed() {
    // A static keeps one identity for the whole run, which the comparison after the dictionary
    // parse relies on to tell this stop signal from a real failure.
    static const Error e = Error::make("entry consumed");
    return e;
}

// ref + (t - n) ticks, rounded to the nearest millisecond (halfway up).
TimePoint eventTime(TimePoint ref, uint32_t t, uint32_t n) {
    // Widening to signed 64 bits before subtracting lets an event older than the clock reading
    // give a negative offset: t = 32768 and n = 65536 yield -32768 ticks, one second before ref.
    // The product below still fits, since a 32-bit difference times 10^9 stays under 2^63.
    int64_t diff = static_cast<int64_t>(t) - static_cast<int64_t>(n);
    auto off = std::chrono::nanoseconds(diff * 1'000'000'000 / kSensorClockHz);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ref.time_since_epoch()) + off;
    constexpr int64_t kMs = 1'000'000;
    int64_t c = ns.count();
    int64_t q = c / kMs;
    int64_t rem = c % kMs;
    // C++ division truncates toward zero, so a negative remainder is moved up to get floor
    // division. For c = -1,400,000 ns, q = -1 and rem = -400,000 become -2 and 600,000, and the
    // rounding step then gives -1 ms.
    if (rem < 0) {
        rem += kMs;
        --q;
    }
    if (rem * 2 >= kMs) ++q;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(q * kMs)));
}

}  // namespace

// Appends one answer's events to `out` and returns the sensor's flag for more. Events decoded
// before a failure stay in `out`; the caller drops them by returning the error.
Result<bool> Orvabus::readStatusEventsOnce(TimePoint ref, uint32_t start, std::vector<StatusEvent>& out) {
    Writer w;
    w.WriteUint8(0x02);
    w.WriteUint32(start);
    OrvaTxPkg req = request(kCmdStatus, w.Bytes());
    RxResult r = transfer(req);
    // A checksum failure carries both a record and an error, so testing Err first keeps damaged
    // data from being parsed.
    if (r.Err) return r.Err;
    if (Error e = r.Pkg->Error()) return wrapf(e, "rx: {}", e.message());
    const auto& data = r.Pkg->Data;
    // The answer's head is four bytes of sensor clock and one flag byte. This test is what lets
    // the two reads below be dereferenced unchecked.
    if (data.size() < 5) return ErrResponseSize();
    Reader rd(data);
    uint32_t now = *rd.ReadUint32();
    bool more = *rd.ReadUint8() != 0;

    for (;;) {
        auto t = rd.ReadUint32();
        // Running out of bytes for another stamp is the normal end of the list, so an answer
        // holding just the head yields no events.
        if (!t) return more;
        TimePoint when = eventTime(ref, *t, now);
        uint32_t ts = *t;
        // The handlers capture this round's `when` and `ts` by reference, so they are built anew
        // for each stamp. Both end with entryConsumed because the bytes after one entry are the
        // next event's stamp, not another dictionary key.
        DictHandlers handlers{
            {1, [&](Reader& e) {
                 auto st = e.ReadUint8();
                 if (!st) return st.error();
                 StatusEventSensorStatus s;
                 s.Status = *st;
                 // Just these two codes carry the seven extra bytes; for others the fields keep
                 // their zeros.
                 if (*st == kSensorStatusErrorI2C || *st == kSensorStatusErrorSPI) {
                     auto e1 = e.ReadUint16();
                     if (!e1) return e1.error();
                     auto e2 = e.ReadUint32();
                     if (!e2) return e2.error();
                     auto res = e.ReadUint8();
                     if (!res) return res.error();
                     s.Err1 = *e1;
                     s.Err2 = *e2;
                     s.Res = *res;
                 }
                 out.push_back(StatusEvent{when, ts, s, std::nullopt});
                 return entryConsumed();
             }},
            {2, [&](Reader& e) {
                 auto st = e.ReadUint8();
                 if (!st) return st.error();
                 out.push_back(StatusEvent{when, ts, std::nullopt, StatusEventSystemStatus{*st}});
                 return entryConsumed();
             }},
        };
        Error err = rd.CompactDictParser(handlers);
        if (err && err != entryConsumed()) return wrapf(err, "compact dict parser: {}", err.message());
    }
}

const Error& ErrTooManyEvents() {
    static const Error e =
        errorf("event buffer: the sensor keeps reporting more events, read stopped after {}", kMaxStatusEvents);
    return e;
}

Result<std::vector<StatusEvent>> Orvabus::ReadStatusEvents() {
    TimePoint ref = std::chrono::system_clock::now();
    std::vector<StatusEvent> events;
    events.reserve(10);
    uint32_t start = 0;
    // Holds the start stamps already used. If the first answer ends at stamp 500 and the one asked
    // from 500 adds nothing, the last stamp is still 500, is found here, and the loop stops.
    std::set<uint32_t> asked{start};
    auto more = readStatusEventsOnce(ref, start, events);
    if (!more) return more.error();
    // The emptiness test has to come first, as the later steps call back(). The size limit is
    // tested between answers, so it bounds further requests rather than the length of the final
    // list.
    while (*more) {
        // Asking again from a start stamp already used would get an answer we
        // already have: a sensor that reports more events without delivering any
        // (or that goes round in circles) would keep us here forever. What was
        // read so far is returned.
        if (events.empty()) {
            log::logger().Warnf("status events: the sensor reports more events but sent none");
            break;
        }
        if (asked.count(events.back().Ts)) {
            log::logger().Warnf("status events: the sensor reports more events but sent none after stamp {}, {} read",
                                events.back().Ts, events.size());
            break;
        }
        // Nor does one that keeps sending new events: no sensor keeps that many.
        if (events.size() > kMaxStatusEvents) return ErrTooManyEvents();
        start = events.back().Ts;
        asked.insert(start);
        more = readStatusEventsOnce(ref, start, events);
        if (!more) return more.error();
    }
    return events;
}

void to_json(json::Json& j, const StatusEventSensorStatus& v) {
    j = json::Json::object();
    j["status"] = v.Status.value;
    // Zero fields are left out, so a reader of the JSON must take a missing key as zero.
    if (v.Err1) j["error1"] = v.Err1;
    if (v.Err2) j["error2"] = v.Err2;
    if (v.Res) j["res"] = v.Res;
}

void to_json(json::Json& j, const StatusEventSystemStatus& v) {
    j = json::Json::object();
    j["status"] = v.Status.value;
}

void to_json(json::Json& j, const StatusEvent& v) {
    j = json::Json::object();
    j["time"] = text::formatRfc3339(v.Time);
    j["ts"] = v.Ts;
    if (v.SensorStatus) j["sensor_status"] = *v.SensorStatus;
    if (v.SystemStatus) j["system_status"] = *v.SystemStatus;
}

}  // namespace orva::protocol
