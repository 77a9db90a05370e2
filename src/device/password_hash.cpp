// The configuration password hash on libb2's BLAKE2s. libb2 (and the OpenMP
// run-time it brings along) is opened with the first password: loading it at
// every start would cost more than the rest of a short command.
#include "device/password_hash.h"

#include <blake2.h>

#include <cstring>

#include "base/dynlib.h"
#include "protocol/config_transfer.h"

namespace orva::device {

namespace {

struct Blake2s {
    decltype(&::blake2s_init_param) init_param = nullptr;
    decltype(&::blake2s_update) update = nullptr;
    decltype(&::blake2s_final) final = nullptr;
};

Result<const Blake2s*> blake2s() {
    return openOnce<Blake2s>("libb2.so.1", [](DynamicLibrary& lib, Blake2s& b) {
        ORVA_BIND(lib, b.init_param, blake2s_init_param);
        ORVA_BIND(lib, b.update, blake2s_update);
        ORVA_BIND(lib, b.final, blake2s_final);
    });
}

}  // namespace

Result<std::vector<uint8_t>> CreatePasswordHash(std::string_view password, uint32_t serial) {
    auto b2 = blake2s();
    if (!b2) return b2.error();
    blake2s_param p;
    std::memset(&p, 0, sizeof p);
    p.digest_length = protocol::kPasswordHashSize;
    p.key_length = 0;
    p.fanout = 1;
    p.depth = 1;
    for (int i = 0; i < 4; ++i) p.salt[i] = static_cast<uint8_t>(serial >> (8 * i));
    blake2s_state st;
    std::vector<uint8_t> out(protocol::kPasswordHashSize);
    if ((*b2)->init_param(&st, &p) != 0 ||
        (*b2)->update(&st, reinterpret_cast<const uint8_t*>(password.data()), password.size()) != 0 ||
        (*b2)->final(&st, out.data(), out.size()) != 0)
        return Error::make("BLAKE2s failed");
    return out;
}

}  // namespace orva::device
