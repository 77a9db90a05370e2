// The transport interface a bus session runs on (the HID link, or a test double).
#pragma once

#include <functional>
#include <string>

#include "protocol/packet.h"

namespace orva::protocol {

class Bus {
public:
    virtual ~Bus() = default;
    // Stops the transport and closes the device; returns when both are done.
    virtual void Close() = 0;
    virtual bool IsOpen() = 0;
    // Registers the one callback run when the transport closes (by Close or by
    // itself). Called before the transport is shared.
    virtual void OnClose(std::function<void()> cb) = 0;
    // For transports that open lazily.
    virtual void Open() = 0;
    // The device path; empty when closed.
    virtual std::string Path() = 0;
    // One exchange: sends `req` (setting its Ts when written) and waits for the
    // response. The response may come with an error or be absent.
    virtual RxResult Transfer(OrvaTxPkg& req) = 0;
};

}  // namespace orva::protocol
