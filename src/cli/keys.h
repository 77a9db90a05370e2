// Ed25519 signing keys in PEM files: reading either kind back, and making a new pair.
#pragma once

#include <string>
#include <variant>

#include "base/error.h"
#include "protocol/config_records.h"

namespace orva::cli {

// A private key (seed and public key) or a public key; the caller decides which it needs.
using Ed25519Key = std::variant<protocol::Ed25519PrivateKey, protocol::Ed25519PublicKey>;

// The first PEM block of the file whose content is an Ed25519 private key
// (PKCS#8) or public key (PKIX); the block type is not looked at and text
// outside blocks is skipped. "could not find any key" when no block holds one;
// a file that cannot be read gives the reading error.
Result<Ed25519Key> readEd25519KeyFromFile(const std::string& path);

// A new key pair from the operating system's random source, as PEM texts:
// "PUBLIC KEY" (PKIX) and "PRIVATE KEY" (PKCS#8).
struct PemKeyPair {
    std::string publicPem;
    std::string privatePem;
};
Result<PemKeyPair> generateEd25519PemPair();

}  // namespace orva::cli
