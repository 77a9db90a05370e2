// The HID link's exchanges, the I/O watch over idle links, and closing.
#include "link/orvabus_usb.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <thread>

#include "base/logger.h"
#include "base/sync.h"
#include "base/thread.h"

namespace orva::link {

using protocol::OrvaRxPkg;
using protocol::OrvaTxPkg;
using protocol::RxResult;

const Error& ErrHidClosed() {
    static const Error e = Error::make("hid device closed");
    return e;
}
const Error& ErrRxTimeout() {
    static const Error e = Error::make("rx timeout");
    return e;
}
const Error& ErrRx() {
    static const Error e = Error::make("rx error");
    return e;
}

// One thread for the whole process that looks at every open link between its
// exchanges, as often as the most demanding link asks (its read poll
// time-out). It runs while links exist: the first link starts it, the last
// one to go ends it. A link stays registered until its destructor, which
// waits for a look in progress, so the watch never looks at a link that is gone.
class IoWatch {
public:
    static IoWatch& get() {
        static IoWatch* w = new IoWatch;  // lives on: links may go while the process ends
        return *w;
    }

    Error add(OrvabusUsb* l, int pollMs) {
        std::lock_guard lk(m_);
        if (!th_.joinable()) {
            auto th = startThread("the links' I/O watch", [this, g = gen_] { loop(g); });
            if (!th) return th.error();
            th_ = std::move(*th);
        }
        links_[l] = pollMs;
        cv_.notify_all();  // the period may have become shorter
        return {};
    }

    void remove(OrvabusUsb* l) {
        std::thread ended;
        {
            std::lock_guard lk(m_);
            links_.erase(l);
            if (links_.empty() && th_.joinable()) {
                ++gen_;
                ended = std::move(th_);
            }
        }
        cv_.notify_all();
        if (ended.joinable()) ended.join();
    }

private:
    void loop(uint64_t gen) {
        std::unique_lock lk(m_);
        while (gen_ == gen) {
            int period = kManyLinksReadPollMs;
            for (const auto& [l, ms] : links_) period = std::min(period, ms);
            cv_.wait_for(lk, std::chrono::milliseconds(std::max(period, 1)));
            if (gen_ != gen) break;
            for (const auto& [l, ms] : links_) l->idleLook();
        }
    }

    std::mutex m_;  // guards links_, gen_ and th_; held during a look
    std::condition_variable cv_;
    std::map<OrvabusUsb*, int> links_;  // with their read poll time-outs
    uint64_t gen_ = 0;                  // a watch thread runs while gen_ is the one it started with
    std::thread th_;
};

OrvabusUsb::OrvabusUsb(std::unique_ptr<HidDevice> dev, LinkOptions options)
    : hid_(std::move(dev)), serial_(hid_ ? hid_->info().Serial : std::string()), options_(options) {}

Result<std::shared_ptr<OrvabusUsb>> OrvabusUsb::create(std::unique_ptr<HidDevice> dev, LinkOptions options) {
    std::shared_ptr<OrvabusUsb> l(new OrvabusUsb(std::move(dev), options));
    if (!l->hid_) return l;  // nothing to watch: closed from the start
    if (Error e = IoWatch::get().add(l.get(), options.readPollMs)) {
        l->hid_.reset();
        return e;
    }
    l->watched_ = true;
    return l;
}

OrvabusUsb::~OrvabusUsb() {
    Close();
    if (watched_) IoWatch::get().remove(this);
}

Result<std::optional<RxResult>> OrvabusUsb::readLocked(int timeoutMs) {
    auto& log = log::logger();
    std::array<uint8_t, kInputReportSize> buf{};
    auto n = hid_->read(buf, timeoutMs);
    if (!n) {
        log.Errorf("[{}] {}, close loop", serial_, n.error());
        closeLocked();
        return n.error();
    }
    if (*n == 0) return std::optional<RxResult>();
    std::span<const uint8_t> got(buf.data(), *n);
    RxResult d = protocol::RxPkgFromData(got);
    if (d.Pkg) {
        d.Pkg->Ts = std::chrono::system_clock::now();
        // The packet's text only when it is shown: it costs more than the exchange's own work.
        if (log.enabled(log::kDebug)) log.Debugf(">>> [{}] {}", serial_, d.Pkg->String());
    } else {
        log.Warnf("rx: {}: {}", d.Err, protocol::bytesText(got));
    }
    return std::optional<RxResult>(std::move(d));
}

bool OrvabusUsb::drainLocked() {
    for (;;) {
        auto got = readLocked(0);
        if (!got) return false;
        if (!*got) return true;
    }
}

void OrvabusUsb::idleLook() {
    std::unique_lock lk(lock_, std::try_to_lock);
    if (!lk.owns_lock() || !hid_ || closing_) return;
    (void)drainLocked();
}

void OrvabusUsb::closeLocked() {
    if (!hid_) return;
    if (onClose_) onClose_();
    hid_.reset();
    log::logger().Debugf("closed");
}

void OrvabusUsb::Close() {
    closing_ = true;  // an exchange in progress gives up at its next look
    std::lock_guard lk(lock_);
    closeLocked();
}

bool OrvabusUsb::IsOpen() {
    std::lock_guard lk(lock_);
    return hid_ != nullptr;
}

void OrvabusUsb::OnClose(std::function<void()> cb) {
    {
        std::lock_guard lk(lock_);
        if (hid_) {
            onClose_ = std::move(cb);
            return;
        }
    }
    // Closed already (the device went away before the session was made): the
    // close would never come, so the callback runs now, on the caller's thread.
    if (cb) cb();
}

void OrvabusUsb::Open() {
    std::lock_guard lk(lock_);
    if (!hid_) log::logger().Errorf("OrvabusUsb can't be opened if already closed");
}

std::string OrvabusUsb::Path() {
    std::lock_guard lk(lock_);
    return hid_ ? hid_->info().Path : std::string();
}

std::optional<link::DeviceInfo> OrvabusUsb::DeviceInfo() {
    std::lock_guard lk(lock_);
    if (!hid_) return std::nullopt;
    return hid_->info();
}

RxResult OrvabusUsb::Transfer(OrvaTxPkg& req) {
    auto& log = log::logger();
    std::lock_guard lk(lock_);
    if (!hid_ || closing_) {
        log.Debugf("hid device closed");
        return {std::nullopt, ErrHidClosed()};
    }
    // A response that came after its exchange gave up belongs to no one.
    if (!drainLocked()) return {std::nullopt, ErrHidClosed()};

    std::vector<uint8_t> report{0};  // report number 0, then the packet
    std::vector<uint8_t> pkt = req.Pack();
    report.insert(report.end(), pkt.begin(), pkt.end());
    if (log.enabled(log::kDebug)) log.Debugf("<<< [{}] {}", serial_, req.String());
    if (Error e = hid_->write(report)) return {std::nullopt, wrapf(e, "tx error: {}", e.message())};
    req.Ts = std::chrono::system_clock::now();

    const auto deadline = Clock::now() + kResponseTimeout;
    std::optional<RxResult> rec;
    while (!rec) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // The device lost (the link has closed) or a Close: no answer will come.
        auto got = left.count() <= 0 || closing_
                       ? Result<std::optional<RxResult>>(ErrRxTimeout())
                       : readLocked(static_cast<int>(std::min<int64_t>(left.count(), options_.readPollMs)));
        if (!got) {
            log.Debugf("[{}] rx timeout", serial_);
            return {std::nullopt, ErrRxTimeout()};
        }
        rec = std::move(*got);
    }
    if (rec->Err && rec->Err != protocol::ErrCRC())
        return {std::nullopt, wrapf(rec->Err, "rx error: {}", rec->Err.message())};
    if (rec->Pkg) {
        if (rec->Pkg->Seq != req.Seq)
            log.Debugf("[{}] seq number error: '{}' <-> '{}'", serial_, req.String(), rec->Pkg->String());
        return {std::move(rec->Pkg), {}};
    }
    return {std::nullopt, ErrRx()};
}

Result<std::shared_ptr<OrvabusUsb>> openOrvabusUsb(HidApi& api, const std::string& path, LinkOptions options) {
    auto dev = api.openPath(path);
    if (!dev) return dev.error();
    return OrvabusUsb::create(std::move(*dev), options);
}

}  // namespace orva::link
