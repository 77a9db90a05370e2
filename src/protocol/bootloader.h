// Bootloader requests and status codes: the operation codes and the status names the bootloader answers with.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace orva::protocol {

// Bootloader operations, the first payload byte of a Bootloader request.
using BlCmd = uint8_t;
inline constexpr BlCmd kBlCmdBegin = 1;
inline constexpr BlCmd kBlCmdData = 2;
inline constexpr BlCmd kBlCmdEnd = 3;
inline constexpr BlCmd kBlCmdApply = 4;
inline constexpr BlCmd kBlCmdLeave = 10;

// Targets of a begin request.
inline constexpr uint8_t kBlTargetDescription = 1;
inline constexpr uint8_t kBlTargetImage = 2;

// Most data bytes one data request carries: 60 payload bytes less the code and the offset.
inline constexpr size_t kBlChunkSize = 55;

// The status the bootloader puts in the first two bytes of every answer.
struct BlStatus {
    uint16_t value = 0;

    constexpr BlStatus() = default;
    constexpr BlStatus(uint16_t v) : value(v) {}  // NOLINT: a status is a number
    constexpr operator uint16_t() const { return value; }

    // The status name, "Unknown status" for codes outside the table.
    std::string_view String() const;
};

inline constexpr uint16_t kBlOk = 1;
inline constexpr uint16_t kBlOkReceived = 5;
inline constexpr uint16_t kBlOkWait = 6;
inline constexpr uint16_t kBlImageReceived = 10;
inline constexpr uint16_t kBlErrorValidation = 131;

// The progress of one object transfer: bytes of the object accepted so far.
using BlProgress = std::function<void(int64_t)>;

}  // namespace orva::protocol

// A bootloader status prints as its name.
template <>
struct fmt::formatter<orva::protocol::BlStatus> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const orva::protocol::BlStatus& s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(s.String(), ctx);
    }
};
