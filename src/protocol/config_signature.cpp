// Ed25519 signing and verification of calibration records, bound to the sensor's serial number.
#include <algorithm>
#include <memory>

#include "base/openssl.h"
#include "protocol/config_records.h"

namespace orva::protocol {

namespace {

using Pkey = ossl::Owned<EVP_PKEY>;
using MdCtx = ossl::Owned<EVP_MD_CTX>;

// The signed message: the serial number, little-endian, then the signed bytes.
std::vector<uint8_t> message(uint32_t serial, std::span<const uint8_t> signedBytes) {
    // With serial 0x01020304 the message begins 04 03 02 01. Signer and verifier both build it
    // here, so a signature made for one serial number fails for another.
    std::vector<uint8_t> m(4 + signedBytes.size());
    for (size_t i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(serial >> (8 * i));
    std::copy(signedBytes.begin(), signedBytes.end(), m.begin() + 4);
    return m;
}

}  // namespace

CalibrationSigner CalibrationConfig1SignaturSignType1Helper(const Ed25519PrivateKey& key, uint32_t serial) {
    // The lambda holds its own copies of the key and serial number, so the signer may outlive the
    // arguments; the private key stays in memory as long as any copy of the signer.
    return [key, serial](std::span<const uint8_t> signedBytes) -> Result<std::pair<uint8_t, std::vector<uint8_t>>> {
        // The seed (first half) is the private key; the public half follows from it.
        const ossl::Crypto& c = ossl::crypto();
        Pkey pk(c.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
        if (!pk) return ossl::error("ed25519 key");
        MdCtx ctx(c.EVP_MD_CTX_new());
        const std::vector<uint8_t> msg = message(serial, signedBytes);
        std::vector<uint8_t> sig(64);
        // In and out value: the room in the buffer before the call, the length written after it.
        size_t len = sig.size();
        // Ed25519 hashes internally, so the digest argument is null and the whole message goes
        // through one call instead of update steps.
        if (!ctx || c.EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
            c.EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
            return ossl::error("ed25519 sign");
        sig.resize(len);
        return std::pair<uint8_t, std::vector<uint8_t>>{kSignatureTypeEd25519, std::move(sig)};
    };
}

CalibrationVerifier CalibrationConfig1SignaturVerifyType1Helper(const Ed25519PublicKey& key, uint32_t serial) {
    return [key, serial](uint8_t, std::span<const uint8_t> sig, std::span<const uint8_t> signedBytes) {
        // An Ed25519 signature has exactly 64 bytes; any other length, also an empty value, is
        // refused before a key is built.
        if (sig.size() != 64) return false;
        const ossl::Crypto& c = ossl::crypto();
        Pkey pk(c.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
        MdCtx ctx(c.EVP_MD_CTX_new());
        const std::vector<uint8_t> msg = message(serial, signedBytes);
        // The key and context are tested first, as the calls after them need both. Only a result
        // of 1 means a valid signature; 0 and negative values count as failure.
        bool ok = pk && ctx && c.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
                  c.EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
        // A failed check can leave entries in OpenSSL's per-thread error queue, where a later,
        // unrelated error report would pick them up.
        c.ERR_clear_error();
        return ok;
    };
}

}  // namespace orva::protocol
