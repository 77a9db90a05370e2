// Ed25519 key files on OpenSSL: PEM blocks, PKCS#8 and PKIX encodings, key generation.
#include "cli/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/openssl.h"

namespace orva::cli {

namespace {

using ossl::Owned;

bool isEd25519(const EVP_PKEY* k) { return k && EVP_PKEY_get_id(k) == EVP_PKEY_ED25519; }

std::optional<Ed25519Key> privateKeyOf(const unsigned char* der, long len) {
    const unsigned char* p = der;
    Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!info) return std::nullopt;
    Owned<EVP_PKEY> k(EVP_PKCS82PKEY(info.get()));
    if (!isEd25519(k.get())) return std::nullopt;
    protocol::Ed25519PrivateKey key{};
    size_t seedLen = 32, pubLen = 32;
    if (EVP_PKEY_get_raw_private_key(k.get(), key.data(), &seedLen) != 1 || seedLen != 32 ||
        EVP_PKEY_get_raw_public_key(k.get(), key.data() + 32, &pubLen) != 1 || pubLen != 32)
        return std::nullopt;
    return key;
}

std::optional<Ed25519Key> publicKeyOf(const unsigned char* der, long len) {
    const unsigned char* p = der;
    Owned<EVP_PKEY> k(d2i_PUBKEY(nullptr, &p, len));
    if (!isEd25519(k.get())) return std::nullopt;
    protocol::Ed25519PublicKey key{};
    size_t n = key.size();
    if (EVP_PKEY_get_raw_public_key(k.get(), key.data(), &n) != 1 || n != key.size()) return std::nullopt;
    return key;
}


Result<std::string> pemOf(const std::function<int(BIO*)>& write, std::string_view what) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return ossl::error(what);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<Ed25519Key> readEd25519KeyFromFile(const std::string& path) {
    auto text = files::readFile(path);
    if (!text) return text.error();
    if (text->size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Error::make("could not find any key");
    Owned<BIO> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) return ossl::error("pem");
    std::optional<Ed25519Key> found;
    for (;;) {
        const auto before = BIO_pending(bio.get());
        char* rawName = nullptr;
        char* rawHeader = nullptr;
        unsigned char* rawData = nullptr;
        long len = 0;
        const int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
        Owned<char> name(rawName), header(rawHeader);
        Owned<unsigned char> data(rawData);
        if (ok != 1) {
            // No further block; a damaged block is passed over like text outside blocks.
            const bool end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            if (end || BIO_pending(bio.get()) == 0 || BIO_pending(bio.get()) >= before) break;
            continue;
        }
        found = privateKeyOf(data.get(), len);
        if (!found) found = publicKeyOf(data.get(), len);
        ERR_clear_error();
        if (found) return *found;
    }
    return Error::make("could not find any key");
}

Result<PemKeyPair> generateEd25519PemPair() {
    Owned<EVP_PKEY> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!k) return ossl::error("ed25519 key generation");
    auto pub = pemOf([&](BIO* b) { return PEM_write_bio_PUBKEY(b, k.get()); }, "public key");
    if (!pub) return pub.error();
    auto priv = pemOf(
        [&](BIO* b) { return PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr); },
        "private key");
    if (!priv) return priv.error();
    return PemKeyPair{std::move(*pub), std::move(*priv)};
}

}  // namespace orva::cli
