// Sensor selection and bus sessions for the command handlers.
#include "cli/session.h"

#include "link/orvabus_usb.h"

namespace orva::cli {

// The static is built on the first call, which C++ makes thread-safe, and later callers share that
// one instance.
const Error& ErrDisconnected() {
    static const Error e = Error::make("disconnected");
    return e;
}

const Error& ErrNoDevice() {
    static const Error e = Error::make("no orva device found");
    return e;
}

Result<std::unique_ptr<link::HidDevice>> getOpenHidDevice(link::HidApi& hid, const std::string& path,
                                                          const std::string& serial,
                                                          const std::function<void()>& beforeOpen) {
    // A path wins over a serial: the bus is not searched and the serial is not checked.
    if (!path.empty()) {
        if (beforeOpen) beforeOpen();
        return hid.openPath(path);
    }
    for (const auto& info : hid.enumerate(link::kOrvaVendorId, link::kOrvaProductId)) {
        if (!serial.empty() && info.Serial != serial) continue;
        // A search without a match never gets here, so the interrupt watch that getOrvabus passes
        // in is not started for it.
        if (beforeOpen) beforeOpen();
        return hid.openPath(info.Path);  // an open failure ends the search
    }
    return ErrNoDevice();
}

Result<std::shared_ptr<protocol::Orvabus>> openSession(std::unique_ptr<link::HidDevice> dev) {
    auto l = link::OrvabusUsb::create(std::move(dev));
    if (!l) return l.error();
    return protocol::CreateOrvabus(std::move(*l));
}

// This goes by the message text alone, so rewording that text in the link layer would silently
// drop the doctor hint.
bool permissionDenied(const Error& err) { return err.message().find("Permission denied") != std::string::npos; }

std::string doctorHint(const std::string& program) {
    return fmt::format("run '{} doctor' to see why and what to do", program);
}

Error withDoctorHint(const Error& err, const std::string& program) {
    if (!permissionDenied(err)) return err;
    return wrapf(err, "{}\n{}", err, doctorHint(program));
}

Result<Session> getOrvabus(Command& c) {
    if (c.Bool("ft4222")) return ErrFT4222NotEnabled();
    // Talking to a sensor is worth an orderly end on Ctrl-C.
    auto dev = getOpenHidDevice(*c.platform().hid, c.String("path"), c.String("serial"), [&c] { c.watchInterrupts(); });
    // Only a failed open gets the hint; an error from openSession goes back as it is. On success
    // the Session takes over the bus and disconnects it when it is destroyed.
    if (!dev) return withDoctorHint(dev.error(), c.platform().program);
    auto bus = openSession(std::move(*dev));
    if (!bus) return bus.error();
    return Session(std::move(*bus));
}

}  // namespace orva::cli
