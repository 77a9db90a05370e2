// The password hash that unlocks and locks a sensor's configuration, bound to its serial number.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orva::device {

// BLAKE2s with a 10-byte digest, no key, fanout 1, depth 1, the serial number
// (4 bytes little-endian, then 4 zero bytes) as salt and no personalisation,
// over the bytes of the password. The same password gives another hash on
// every sensor, and the password itself never travels. Fails only when the
// BLAKE2s library cannot be loaded.
Result<std::vector<uint8_t>> CreatePasswordHash(std::string_view password, uint32_t serial);

}  // namespace orva::device
