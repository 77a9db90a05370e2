// OpenSSL's libcrypto, opened on first use; its objects owned by smart
// pointers, and its errors as error values.
//
// Only a few commands need cryptography (configuration signatures, keys,
// firmware packages, Base64 texts). Loading and relocating libcrypto at every
// start would cost more than the rest of a short command, so the program
// reaches its functions through the table below, filled when first asked for.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "base/error.h"

namespace orva::ossl {

// Every libcrypto function the program calls, by its own name. The macros of
// OpenSSL's headers stand for some of them: OPENSSL_free is CRYPTO_free,
// BIO_pending and BIO_get_mem_data are BIO_ctrl, EVP_PKEY_base_id is
// EVP_PKEY_get_base_id.
#define ORVA_LIBCRYPTO_FUNCTIONS(X)                                                                              \
    X(ERR_get_error) X(ERR_peek_last_error) X(ERR_clear_error) X(ERR_error_string_n) X(CRYPTO_free)             \
    X(BIO_new) X(BIO_s_mem) X(BIO_new_mem_buf) X(BIO_ctrl) X(BIO_free)                                           \
    X(PEM_read_bio) X(PEM_write_bio_PUBKEY) X(PEM_write_bio_PrivateKey)                                          \
    X(d2i_PUBKEY) X(d2i_PKCS8_PRIV_KEY_INFO) X(PKCS8_PRIV_KEY_INFO_free) X(EVP_PKCS82PKEY)                       \
    X(EVP_PKEY_Q_keygen) X(EVP_PKEY_free) X(EVP_PKEY_get_id) X(EVP_PKEY_get_base_id)                             \
    X(EVP_PKEY_new_raw_private_key) X(EVP_PKEY_new_raw_public_key) X(EVP_PKEY_get_raw_private_key)              \
    X(EVP_PKEY_get_raw_public_key) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestSignInit) X(EVP_DigestSign) \
    X(EVP_DigestVerifyInit) X(EVP_DigestVerify) X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_free) X(EVP_PKEY_verify_init) \
    X(EVP_PKEY_CTX_set_signature_md) X(EVP_PKEY_verify) X(EVP_sha256) X(EVP_Digest) X(ECDSA_SIG_new)            \
    X(ECDSA_SIG_free) X(ECDSA_SIG_set0) X(i2d_ECDSA_SIG) X(BN_bin2bn) X(BN_free) X(EVP_EncodeBlock)              \
    X(EVP_DecodeBlock)

struct Crypto {
#define ORVA_LIBCRYPTO_POINTER(name) decltype(&::name) name = nullptr;
    ORVA_LIBCRYPTO_FUNCTIONS(ORVA_LIBCRYPTO_POINTER)
#undef ORVA_LIBCRYPTO_POINTER
};

// The functions, libcrypto being opened by the first call. An installation
// without libcrypto (the package depends on it) cannot go on: the program then
// ends at once with status 1 and the loader's message.
const Crypto& crypto();

struct Free {
    void operator()(EVP_PKEY* p) const { crypto().EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { crypto().EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { crypto().EVP_PKEY_CTX_free(p); }
    void operator()(BIO* p) const { crypto().BIO_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { crypto().PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(ECDSA_SIG* p) const { crypto().ECDSA_SIG_free(p); }
    void operator()(BIGNUM* p) const { crypto().BN_free(p); }
    void operator()(char* p) const { crypto().CRYPTO_free(p, OPENSSL_FILE, OPENSSL_LINE); }
    void operator()(unsigned char* p) const { crypto().CRYPTO_free(p, OPENSSL_FILE, OPENSSL_LINE); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// "what: " and OpenSSL's text of its earliest queued error ("failed" when none);
// clears the queue.
Error error(std::string_view what);

}  // namespace orva::ossl
