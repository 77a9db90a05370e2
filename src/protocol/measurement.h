// Measurement records: current data with its counter and flags, and autonomous-mode sample blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/identification.h"
#include "protocol/packet.h"

namespace orva::protocol {

// Trigger sub-commands.
std::vector<uint8_t> WithTriggerSubCmdStop();            // 0x01: stop autonomous mode
std::vector<uint8_t> WithTriggerSubCmdNormalMode();      // 0x02: triggered measurements
std::vector<uint8_t> WithTriggerSubCmdAutonomousMode();  // 0x03: sensor samples by itself

// Flag bits of ReadCurrentData::Flags.
inline constexpr uint8_t kFlagConversionActive = 0x1;
inline constexpr uint8_t kFlagWarningError = 0x2;
inline constexpr uint8_t kFlagReserved1 = 0x4;
inline constexpr uint8_t kFlagReserved2 = 0x8;

struct ReadCurrentData {
    uint8_t Counter = 0;  // 0..15
    uint8_t Flags = 0;    // 0..15
    std::vector<float> Value;  // one per channel, channel 0 first

    // "0101", or with flags set "0011 (ConversionActive|WarningError)".
    std::string FlagsStr() const;
};

struct ReadNewDataBlock {
    uint16_t Ts = 0;  // low 16 bits of the sensor clock at the sample
    std::vector<float> Value;
};

struct ReadNewData {
    TimePoint Time{};  // when the request was written to the device
    uint8_t Status = 0;  // bit 0: more samples waiting
    uint32_t Ts = 0;     // sensor clock when it answered
    std::vector<ReadNewDataBlock> Data;  // oldest first
};

void to_json(Json& j, const ReadCurrentData& v);
void to_json(Json& j, const ReadNewDataBlock& v);
void to_json(Json& j, const ReadNewData& v);

}  // namespace orva::protocol
