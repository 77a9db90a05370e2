// The HID link's exchanges, its I/O worker and its closing.
#include "link/orvabus_usb.h"

#include <atomic>

#include "base/logger.h"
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

OrvabusUsb::OrvabusUsb(std::unique_ptr<HidDevice> dev, LinkOptions options)
    : hid_(std::move(dev)),
      dev_(hid_.get()),
      serial_(hid_ ? hid_->info().Serial : std::string()),
      options_(options) {}

Result<std::shared_ptr<OrvabusUsb>> OrvabusUsb::create(std::unique_ptr<HidDevice> dev, LinkOptions options) {
    std::shared_ptr<OrvabusUsb> l(new OrvabusUsb(std::move(dev), options));
    if (Error e = l->runIoWorker()) return e;
    return l;
}

OrvabusUsb::~OrvabusUsb() {
    Close();
    joinWorker();
}

Error OrvabusUsb::runIoWorker() {
    Error refused;
    if (dev_) {
        auto th = startThread("the link's I/O worker", [this] { ioWorker(); });
        if (th) {
            worker_ = std::move(*th);
            return {};
        }
        refused = th.error();
    }
    // Nothing to read: closed from the start (without a worker, the device too).
    txChan_.close();
    txSet_ = false;
    rxChan_.close();
    hid_.reset();
    return refused;
}

void OrvabusUsb::joinWorker() {
    std::lock_guard lk(joinLock_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void OrvabusUsb::ioWorker() {
    auto& log = log::logger();
    for (;;) {
        if (txChan_.closed()) break;
        if (auto out = txChan_.tryPop()) {
            if (Error e = dev_->write(*out)) log.Warnf("[{}] tx error: {}", serial_, e);
        }
        std::vector<uint8_t> buf(kInputReportSize);
        auto n = dev_->read(buf, options_.readPollMs);
        if (!n) {
            log.Errorf("[{}] {}, close loop", serial_, n.error());
            break;
        }
        if (*n == 0) continue;
        std::span<const uint8_t> got(buf.data(), *n);
        RxResult d = protocol::RxPkgFromData(got);
        if (d.Pkg) {
            d.Pkg->Ts = std::chrono::system_clock::now();
            log.Debugf(">>> [{}] {}", serial_, d.Pkg->String());
        } else {
            log.Warnf("rx: {}: {}", d.Err, protocol::bytesText(got));
        }
        // Waits until an exchange (or Close) takes it; meanwhile nothing is read.
        rxChanPkg rec;
        if (d.Pkg) rec.Pkg = std::make_unique<OrvaRxPkg>(std::move(*d.Pkg));
        rec.Err = std::move(d.Err);
        rxChan_.push(std::move(rec));
    }
    close();
}

void OrvabusUsb::close() {
    std::lock_guard lk(lock_);
    if (txSet_) {
        txChan_.close();
        txSet_ = false;
    }
    rxChan_.close();
    if (onClose_) onClose_();
    hid_.reset();
    log::logger().Debugf("closed");
}

void OrvabusUsb::Close() {
    {
        std::unique_lock lk(lock_);
        if (!hid_) return;
        if (txSet_) {
            txChan_.close();
            txSet_ = false;
        }
    }
    // The worker may be offering a record; take what comes until it has closed
    // the channel, which is its last act before the device is closed.
    for (;;) {
        std::optional<rxChanPkg> v;
        if (rxChan_.pop(v) != QueueStatus::Ok) break;
    }
    // close() ran under the lock; taking it once more waits for its end.
    { std::lock_guard lk(lock_); }
    joinWorker();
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
    // A link being closed takes no more exchanges: Close is draining the answers.
    if (!hid_ || !txSet_) {
        log.Debugf("hid device closed");
        return {std::nullopt, ErrHidClosed()};
    }
    // A response that came after its exchange gave up belongs to no one.
    (void)rxChan_.tryPop();

    std::vector<uint8_t> report{0};  // report number 0, then the packet
    std::vector<uint8_t> pkt = req.Pack();
    report.insert(report.end(), pkt.begin(), pkt.end());
    log.Debugf("<<< [{}] {}", serial_, req.String());
    if (options_.directWrite) {
        if (Error e = hid_->write(report)) return {std::nullopt, wrapf(e, "tx error: {}", e.message())};
    } else if (txChan_.push(std::move(report)) != QueueStatus::Ok) {
        return {std::nullopt, ErrHidClosed()};
    }
    req.Ts = std::chrono::system_clock::now();

    std::optional<rxChanPkg> rec;
    QueueStatus st = rxChan_.pop(rec, {}, Clock::now() + kResponseTimeout);
    if (st == QueueStatus::Timeout) {
        log.Debugf("[{}] rx timeout", serial_);
        return {std::nullopt, ErrRxTimeout()};
    }
    if (st != QueueStatus::Ok) return {std::nullopt, ErrHidClosed()};
    if (rec->Err && rec->Err != protocol::ErrCRC())
        return {std::nullopt, wrapf(rec->Err, "rx error: {}", rec->Err.message())};
    if (rec->Pkg) {
        if (rec->Pkg->Seq != req.Seq)
            log.Debugf("[{}] seq number error: '{}' <-> '{}'", serial_, req.String(), rec->Pkg->String());
        return {std::move(*rec->Pkg), {}};
    }
    return {std::nullopt, ErrRx()};
}

Result<std::shared_ptr<OrvabusUsb>> openOrvabusUsb(HidApi& api, const std::string& path, LinkOptions options) {
    auto dev = api.openPath(path);
    if (!dev) return dev.error();
    return OrvabusUsb::create(std::move(*dev), options);
}

}  // namespace orva::link
