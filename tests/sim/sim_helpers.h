// Helpers of the simulator tests: raw request/response exchanges with a device on the virtual bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "link/hid.h"
#include "protocol/packet.h"

namespace orva::sim::testing {

// Writes `req` as one output report (report number 0) and decodes the next input
// report, waiting up to `timeoutMs`. Fails the test on a transport error.
inline protocol::RxResult exchange(link::HidDevice& dev, protocol::OrvaTxPkg req, int timeoutMs = 2000) {
    auto bytes = req.Pack();
    std::vector<uint8_t> report{0};
    report.insert(report.end(), bytes.begin(), bytes.end());
    if (auto err = dev.write(report)) return {std::nullopt, err};
    std::vector<uint8_t> buf(64);
    auto n = dev.read(buf, timeoutMs);
    if (!n) return {std::nullopt, n.error()};
    if (*n == 0) return {std::nullopt, Error::make("no answer")};
    buf.resize(*n);
    return protocol::RxPkgFromData(buf);
}

inline protocol::OrvaTxPkg request(uint8_t cmd, std::vector<uint8_t> data = {}, uint8_t seq = 1) {
    protocol::OrvaTxPkg p;
    p.Addr = 1;
    p.Cmd = cmd;
    p.Data = std::move(data);
    p.Seq = seq;
    return p;
}

}  // namespace orva::sim::testing
