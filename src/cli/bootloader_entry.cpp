// Restarting a sensor into its bootloader: the restart request, the device
// listener that catches the sensor again at its path, and the hand-over of the
// bootloader's session.
#include "cli/bootloader_entry.h"

#include "base/sync.h"
#include "link/listener.h"

namespace orva::cli {

namespace {

// What the listener's callback hands over: a bootloader session, or why there is none.
using Delivery = Result<std::shared_ptr<protocol::Orvabus>>;

}  // namespace

const Error& ErrBootloaderTimeout() {
    static const Error e = Error::make("timeout while waiting for device entering bootloader");
    return e;
}

Result<std::shared_ptr<protocol::Orvabus>> enterBootloader(const Context& ctx, link::HidApi& hid,
                                                           device::OrvaDevice& dev, std::chrono::milliseconds limit) {
    // Only this sensor, at its path, as its bootloader.
    auto listener = link::NewListener(hid, link::kOrvaVendorId, link::kOrvaProductId);
    listener->RemoveProduct("Qz7");
    listener->AddProduct("Qz7 Bootloader");
    listener->AddPathToFilter(dev.Bus()->Path());

    // A command already cancelled restarts nothing.
    if (ctx.cancelled()) return ctx.err();
    // Handed over without a buffer; once the wait is over, `over` lets late
    // deliveries go, and their links are closed.
    Queue<Delivery> handover(0);
    Event over;
    // Without the listener the sensor would not be caught again: it is not restarted.
    Error started = listener->Start([&handover, &over](std::shared_ptr<link::OrvabusUsb> l) {
        auto session = protocol::CreateOrvabus(l);
        auto disc = session->Discover({protocol::WithDiscoverSubCmdBootloader});
        if (!disc) {
            session->Disconnect();
            (void)handover.push(Delivery(disc.error()), {&over});
            return;
        }
        if (handover.push(Delivery(session), {&over}) != QueueStatus::Ok) session->Disconnect();
    });
    if (started) return started;

    // The listener is up; a cancellation that came meanwhile still spares the sensor.
    if (!ctx.cancelled()) (void)dev.Bus()->Reset(dev.Serial, 10);  // the sensor restarts and may not answer

    std::optional<Delivery> got;
    QueueStatus st = handover.pop(got, {&ctx.done()}, Clock::now() + limit);
    listener->Stop();
    over.fire();
    handover.close();
    listener.reset();  // joins the callbacks, which have let their deliveries go
    if (st == QueueStatus::Ok) return std::move(*got);
    dev.Bus()->Disconnect();
    if (ctx.cancelled()) return ctx.err();
    return ErrBootloaderTimeout();
}

}  // namespace orva::cli
