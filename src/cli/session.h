// Sensor selection and bus sessions for the command handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "link/hid.h"
#include "protocol/orvabus.h"

namespace orva::cli {

// The front end's own "disconnected" error of its acquisition loops.
const Error& ErrDisconnected();

// "no orva device found"
const Error& ErrNoDevice();

// Opens the HID device by `path`, else the first sensor whose serial number is
// `serial`, else the first sensor; "no orva device found" when none matches.
// `beforeOpen` runs just before the device is opened.
Result<std::unique_ptr<link::HidDevice>> getOpenHidDevice(link::HidApi& hid, const std::string& path,
                                                          const std::string& serial,
                                                          const std::function<void()>& beforeOpen = nullptr);

// A bus session over a new HID link on `dev` (no packet is exchanged), or the
// error when the links' I/O watch cannot be started.
Result<std::shared_ptr<protocol::Orvabus>> openSession(std::unique_ptr<link::HidDevice> dev);

// A bus session that closes its link when it goes out of scope, so every way
// out of a handler closes it.
class Session {
public:
    explicit Session(std::shared_ptr<protocol::Orvabus> bus) : bus_(std::move(bus)) {}
    ~Session() {
        if (bus_) bus_->Disconnect();
    }
    Session(Session&&) = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    protocol::Orvabus& operator*() const { return *bus_; }
    protocol::Orvabus* operator->() const { return bus_.get(); }
    const std::shared_ptr<protocol::Orvabus>& shared() const { return bus_; }

private:
    std::shared_ptr<protocol::Orvabus> bus_;
};

// Whether opening a sensor's node failed for lack of permission.
bool permissionDenied(const Error& err);
// The line that points to the doctor command.
std::string doctorHint(const std::string& program);
// A failure to open a sensor's node for lack of permission ends with a line
// that points to the doctor command; other errors stay as they are.
Error withDoctorHint(const Error& err, const std::string& program);

// Selects and opens the sensor named by the global options path and serial and
// makes a session on it.
Result<Session> getOrvabus(Command& c);

}  // namespace orva::cli
