// The HID link: bus packets in 64-byte HID reports.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "link/hid.h"
#include "protocol/bus.h"
#include "protocol/packet.h"

namespace orva::link {

// Input report buffer, read poll time-out and response time-out.
inline constexpr size_t kInputReportSize = 64;
inline constexpr int kReadPollMs = 10;
// Read poll time-out of links that serve many sensors at once (the listener's).
// A read returns as soon as a report comes in or the device is lost, whatever
// the time-out: it bounds how long an exchange takes to notice Close, and how
// often the watch looks at an idle link.
inline constexpr int kManyLinksReadPollMs = 100;
inline constexpr std::chrono::milliseconds kResponseTimeout{500};

// Fixed errors of the link.
const Error& ErrHidClosed();  // "hid device closed"
const Error& ErrRxTimeout();  // "rx timeout"
const Error& ErrRx();         // "rx error": a report with neither record nor error

// How a link runs.
struct LinkOptions {
    // How long one read of an exchange waits before it looks whether the link
    // is being closed, and how often the watch looks at the link when it is
    // idle: kReadPollMs, or kManyLinksReadPollMs for links that serve many
    // sensors at once.
    int readPollMs = kReadPollMs;
};

// The transport over one open HID device. It is open from creation; it closes
// by Close or by itself when a read fails (the device was lost), and is never
// reopened. Whole exchanges are serialised.
//
// An exchange writes the request and reads the answer on the caller's thread:
// no hand-over to another thread per report. Between exchanges one I/O watch
// of the whole process looks at every idle link now and then: it drops
// reports nobody asked for and notices a device that went away, so that the
// session learns of the loss also while nothing is asked. The close callback
// runs once, on whichever thread saw the loss or called Close, with the
// link's lock held: it must not call back into the link, nor let a link go
// (on the watch's thread that would wait for the watch itself).
class OrvabusUsb final : public protocol::Bus {
public:
    // Takes the open device and registers it with the I/O watch. When the
    // watch cannot be started the device is closed again and the error
    // returned, as a failed open is.
    static Result<std::shared_ptr<OrvabusUsb>> create(std::unique_ptr<HidDevice> dev, LinkOptions options = {});
    ~OrvabusUsb() override;  // closes, and leaves the watch
    OrvabusUsb(const OrvabusUsb&) = delete;
    OrvabusUsb& operator=(const OrvabusUsb&) = delete;

    // Returns with the device closed; an exchange in progress ends at its next
    // look (within the read poll time-out). A second call does nothing.
    void Close() override;
    bool IsOpen() override;
    // Registers the one callback to run when the link closes; on a link that
    // has closed already it runs at once.
    void OnClose(std::function<void()> cb) override;
    // This link is open from creation; on a closed link it logs an error.
    void Open() override;
    std::string Path() override;
    // Drops reports that came in since the last exchange (late responses),
    // sends the request as one output report (report number 0) and reads for
    // up to 500 ms until a report comes. A response that failed its checksum
    // or carries another sequence number is returned without error. When the
    // device is lost meanwhile, the link closes and the exchange ends with
    // "rx timeout".
    protocol::RxResult Transfer(protocol::OrvaTxPkg& req) override;

    // The open device's information; none once closed.
    std::optional<link::DeviceInfo> DeviceInfo();

private:
    friend class IoWatch;
    OrvabusUsb(std::unique_ptr<HidDevice> dev, LinkOptions options);
    // Reads and decodes one report, waiting at most `timeoutMs`: none when
    // nothing came; an error when the device is lost, after the link has closed.
    Result<std::optional<protocol::RxResult>> readLocked(int timeoutMs);
    // Reads and drops what came in; false when the device is lost (the link
    // has then closed).
    bool drainLocked();
    // The watch's look at the link: skipped while an exchange runs.
    void idleLook();
    // Runs the callback, closes the device and logs "closed"; with lock_ held.
    void closeLocked();

    std::mutex lock_;  // guards hid_ and onClose_; held for a whole exchange
    std::unique_ptr<HidDevice> hid_;
    const std::string serial_;  // for log lines
    const LinkOptions options_;
    std::atomic<bool> closing_{false};  // Close was called: an exchange gives up
    std::function<void()> onClose_;
    bool watched_ = false;
};

// Opens the device at `path` through `api` and makes a link on it.
Result<std::shared_ptr<OrvabusUsb>> openOrvabusUsb(HidApi& api, const std::string& path, LinkOptions options = {});

}  // namespace orva::link
