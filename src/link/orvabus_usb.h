// The HID link: bus packets in 64-byte HID reports, with an I/O worker that reads the sensor's answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "link/hid.h"
#include "protocol/bus.h"
#include "protocol/packet.h"

namespace orva::link {

// Input report buffer, read poll time-out and response time-out.
inline constexpr size_t kInputReportSize = 64;
inline constexpr int kReadPollMs = 10;
// Read poll time-out of links that serve many sensors at once (the listener's).
// A read returns as soon as a report comes in or the device is lost, whatever
// the time-out; it bounds only how long Close waits for the worker. Polling
// every 10 ms, 64 idle links would cost 6400 wake-ups a second.
inline constexpr int kManyLinksReadPollMs = 100;
inline constexpr std::chrono::milliseconds kResponseTimeout{500};

// Fixed errors of the link.
const Error& ErrHidClosed();  // "hid device closed"
const Error& ErrRxTimeout();  // "rx timeout"
const Error& ErrRx();         // "rx error": a hand-over with neither record nor error

// How a link runs.
struct LinkOptions {
    // How long the worker waits in each read: kReadPollMs, or
    // kManyLinksReadPollMs for links that serve many sensors at once.
    int readPollMs = kReadPollMs;
    // Transfer writes the request itself under the link's lock, so that a
    // request's time stamp is the moment it left; off, the I/O worker writes
    // queued requests on its next pass.
    bool directWrite = true;
};

// One decoded input report handed from the worker to the waiting exchange.
struct rxChanPkg {
    std::unique_ptr<protocol::OrvaRxPkg> Pkg;  // none when the report did not decode
    Error Err;
};

// The transport over one open HID device. It is open from creation; it closes
// by Close or by itself when a read fails (the device was lost), and is never
// reopened. Whole exchanges are serialised; the close callback runs once, on the
// worker thread, and must not call back into the link.
class OrvabusUsb final : public protocol::Bus {
public:
    // Takes the open device and starts the I/O worker. When the worker cannot
    // be started the device is closed again and the error returned, as a
    // failed open is.
    static Result<std::shared_ptr<OrvabusUsb>> create(std::unique_ptr<HidDevice> dev, LinkOptions options = {});
    ~OrvabusUsb() override;  // closes and joins the worker
    OrvabusUsb(const OrvabusUsb&) = delete;
    OrvabusUsb& operator=(const OrvabusUsb&) = delete;

    // Returns with the worker ended and the device closed. A second call does nothing.
    void Close() override;
    bool IsOpen() override;
    // Registers the one callback to run when the link closes; on a link that
    // has closed already it runs at once.
    void OnClose(std::function<void()> cb) override;
    // This link is open from creation; on a closed link it logs an error.
    void Open() override;
    std::string Path() override;
    // Sends the request as one output report (report number 0) and waits up to
    // 500 ms for the worker's next decoded report. A response of an earlier,
    // timed-out exchange is dropped first. A response that failed its checksum
    // or carries another sequence number is returned without error.
    protocol::RxResult Transfer(protocol::OrvaTxPkg& req) override;

    // The open device's information; none once closed.
    std::optional<link::DeviceInfo> DeviceInfo();

private:
    OrvabusUsb(std::unique_ptr<HidDevice> dev, LinkOptions options);
    Error runIoWorker();
    void ioWorker();
    // The worker's last step: closes the channels, runs the callback, closes the device.
    void close();
    void joinWorker();

    std::mutex lock_;  // guards hid_, txSet_ and onClose_; held for a whole exchange
    std::unique_ptr<HidDevice> hid_;
    HidDevice* dev_;            // the device as the worker reads it (the worker alone clears hid_)
    const std::string serial_;  // for log lines
    const LinkOptions options_;
    // Requests for the worker to write (direct write off); closing it stops the worker.
    Queue<std::vector<uint8_t>> txChan_{1};
    bool txSet_ = true;
    Queue<rxChanPkg> rxChan_{0};
    std::function<void()> onClose_;
    std::mutex joinLock_;
    std::thread worker_;
};

// Opens the device at `path` through `api` and makes a link on it.
Result<std::shared_ptr<OrvabusUsb>> openOrvabusUsb(HidApi& api, const std::string& path, LinkOptions options = {});

}  // namespace orva::link
