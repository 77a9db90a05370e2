// Ed25519 key files on OpenSSL: PEM blocks, PKCS#8 and PKIX encodings, key generation.
#include "cli/keys.h"

#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/openssl.h"

namespace orva::cli {

namespace {

using ossl::Owned;

bool isEd25519(const EVP_PKEY* k) { return k && ossl::crypto().EVP_PKEY_get_id(k) == EVP_PKEY_ED25519; }

// Decodes one PEM block as PKCS#8 and gives 64 bytes: the seed in the first 32, the public key in
// the last 32. Bytes that are not PKCS#8 and keys of another type both give nullopt, so
// readEd25519KeyFromFile can go on to try the same bytes with publicKeyOf.
std::optional<Ed25519Key> privateKeyOf(const unsigned char* der, long len) {
    const ossl::Crypto& c = ossl::crypto();
    const unsigned char* p = der;
    Owned<PKCS8_PRIV_KEY_INFO> info(c.d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!info) return std::nullopt;
    Owned<EVP_PKEY> k(c.EVP_PKCS82PKEY(info.get()));
    if (!isEd25519(k.get())) return std::nullopt;
    protocol::Ed25519PrivateKey key{};
    // Each length goes in as the room available and comes back as the bytes written, which is why
    // both are compared with 32 after the calls.
    size_t seedLen = 32, pubLen = 32;
    if (c.EVP_PKEY_get_raw_private_key(k.get(), key.data(), &seedLen) != 1 || seedLen != 32 ||
        c.EVP_PKEY_get_raw_public_key(k.get(), key.data() + 32, &pubLen) != 1 || pubLen != 32)
        return std::nullopt;
    return key;
}

std::optional<Ed25519Key> publicKeyOf(const unsigned char* der, long len) {
    const ossl::Crypto& c = ossl::crypto();
    const unsigned char* p = der;
    Owned<EVP_PKEY> k(c.d2i_PUBKEY(nullptr, &p, len));
    if (!isEd25519(k.get())) return std::nullopt;
    protocol::Ed25519PublicKey key{};
    size_t n = key.size();
    if (c.EVP_PKEY_get_raw_public_key(k.get(), key.data(), &n) != 1 || n != key.size()) return std::nullopt;
    return key;
}

// What BIO_pending gives: the bytes still to be read.
long pending(BIO* bio) { return ossl::crypto().BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr); }

// Runs `write` on a memory BIO and returns the text it produced. `write` must return 1 on success,
// as the OpenSSL PEM writers do; `what` names the failed step in the error.
Result<std::string> pemOf(const std::function<int(BIO*)>& write, std::string_view what) {
    const ossl::Crypto& c = ossl::crypto();
    Owned<BIO> bio(c.BIO_new(c.BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return ossl::error(what);
    char* data = nullptr;
    // What BIO_get_mem_data gives: the written text and its length.
    long n = c.BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, reinterpret_cast<char*>(&data));
    // data points into the BIO's own buffer, so the text has to be copied before bio is released.
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// An Ed25519 key's PEM block is about 120 bytes; this leaves room for
// certificates and other keys beside it.
constexpr files::ReadLimit kKeyFileLimit{size_t{1} << 20, "a key file"};

Result<Ed25519Key> readEd25519KeyFromFile(const std::string& path) {
    auto text = files::readFile(path, kKeyFileLimit);
    if (!text) return text.error();
    // BIO_new_mem_buf takes an int, and a negative length would make it look for a terminating
    // zero instead.
    if (text->size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Error::make("could not find any key");
    const ossl::Crypto& c = ossl::crypto();
    // The BIO reads the text in place without a copy, so text must outlive it.
    Owned<BIO> bio(c.BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) return ossl::error("pem");
    std::optional<Ed25519Key> found;
    for (;;) {
        const long before = pending(bio.get());
        char* rawName = nullptr;
        char* rawHeader = nullptr;
        unsigned char* rawData = nullptr;
        long len = 0;
        const int ok = c.PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
        Owned<char> name(rawName), header(rawHeader);
        Owned<unsigned char> data(rawData);
        if (ok != 1) {
            // No further block; a damaged block is passed over like text outside blocks.
            const bool end = ERR_GET_REASON(c.ERR_peek_last_error()) == PEM_R_NO_START_LINE;
            // Clearing has to follow the peek above; it keeps this block's error out of the next
            // round.
            c.ERR_clear_error();
            // A failed read that consumed nothing also ends the loop, which would otherwise spin
            // forever: with 300 bytes pending before, 180 after means go on, 300 after means stop.
            if (end || pending(bio.get()) == 0 || pending(bio.get()) >= before) break;
            continue;
        }
        found = privateKeyOf(data.get(), len);
        if (!found) found = publicKeyOf(data.get(), len);
        c.ERR_clear_error();
        if (found) return *found;
    }
    return Error::make("could not find any key");
}

// Both texts are written from the same key object, so they belong together. The private key is
// written without a cipher or passphrase, hence unencrypted.
Result<PemKeyPair> generateEd25519PemPair() {
    const ossl::Crypto& c = ossl::crypto();
    Owned<EVP_PKEY> k(c.EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!k) return ossl::error("ed25519 key generation");
    auto pub = pemOf([&](BIO* b) { return c.PEM_write_bio_PUBKEY(b, k.get()); }, "public key");
    if (!pub) return pub.error();
    auto priv = pemOf(
        [&](BIO* b) { return c.PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr); },
        "private key");
    if (!priv) return priv.error();
    return PemKeyPair{std::move(*pub), std::move(*priv)};
}

}  // namespace orva::cli
