// The configuration password hash on libb2's BLAKE2s.
#include "device/password_hash.h"

#include <blake2.h>

#include <cstring>

#include "protocol/config_transfer.h"

namespace orva::device {

std::vector<uint8_t> CreatePasswordHash(std::string_view password, uint32_t serial) {
    blake2s_param p;
    std::memset(&p, 0, sizeof p);
    p.digest_length = protocol::kPasswordHashSize;
    p.key_length = 0;
    p.fanout = 1;
    p.depth = 1;
    for (int i = 0; i < 4; ++i) p.salt[i] = static_cast<uint8_t>(serial >> (8 * i));
    blake2s_state st;
    std::vector<uint8_t> out(protocol::kPasswordHashSize);
    blake2s_init_param(&st, &p);
    blake2s_update(&st, reinterpret_cast<const uint8_t*>(password.data()), password.size());
    blake2s_final(&st, out.data(), out.size());
    return out;
}

}  // namespace orva::device
