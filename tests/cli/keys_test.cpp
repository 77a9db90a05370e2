// Key files: reading Ed25519 keys from PEM files of either kind, among other blocks.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "cli/keys.h"

namespace orva::cli {
namespace {

namespace fs = std::filesystem;

class KeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("orva-keys-{}", ::getpid());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const std::string& name, const std::string& content) {
        std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path dir_;
};

// A PEM block of another kind of key.
std::string ecPrivatePem() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(b, k);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(k);
    return s;
}

TEST_F(KeyFiles, AGeneratedPairReadsBackAsItsTwoHalves) {
    auto pair = generateEd25519PemPair();
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_EQ(pair->publicPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(pair->privatePem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    auto priv = readEd25519KeyFromFile(file("k.pem", pair->privatePem));
    auto pub = readEd25519KeyFromFile(file("k.pub.pem", pair->publicPem));
    ASSERT_TRUE(priv.ok()) << priv.error().message();
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    const auto* p = std::get_if<protocol::Ed25519PrivateKey>(&*priv);
    const auto* q = std::get_if<protocol::Ed25519PublicKey>(&*pub);
    ASSERT_TRUE(p && q);
    EXPECT_TRUE(std::equal(q->begin(), q->end(), p->begin() + 32));
    // Two pairs differ.
    EXPECT_NE(generateEd25519PemPair()->privatePem, pair->privatePem);
}

TEST_F(KeyFiles, TheFirstEd25519BlockWinsWhateverItsTypeLine) {
    auto pair = *generateEd25519PemPair();
    struct Case {
        const char* what;
        std::string content;
        int kind;  // 0 private, 1 public, -1 none
    };
    std::string relabelled = pair.publicPem;
    relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "CERTIFICATE");
    relabelled.replace(relabelled.rfind("PUBLIC KEY"), 10, "CERTIFICATE");
    std::string damaged = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
    const Case cases[] = {
        {"other keys first", "text before\n" + ecPrivatePem() + pair.publicPem, 1},
        {"both halves, public first", pair.publicPem + pair.privatePem, 1},
        {"both halves, private first", pair.privatePem + pair.publicPem, 0},
        {"the block type is not looked at", relabelled, 1},
        {"a damaged block is passed over", damaged + pair.privatePem, 0},
        {"only other keys", ecPrivatePem(), -1},
        {"no block", "hello\n", -1},
        {"empty file", "", -1},
        {"cut off block", pair.privatePem.substr(0, 40), -1},
        {"binary junk", std::string("\0\xff-----BEGIN \x01\n", 16), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto k = readEd25519KeyFromFile(file("mixed.pem", c.content));
        if (c.kind < 0) {
            ASSERT_FALSE(k.ok());
            EXPECT_EQ(k.error().message(), "could not find any key");
        } else {
            ASSERT_TRUE(k.ok()) << k.error().message();
            EXPECT_EQ(static_cast<int>(k->index()), c.kind);
        }
    }
}

TEST_F(KeyFiles, AnUnreadableFileGivesTheReadingError) {
    auto k = readEd25519KeyFromFile((dir_ / "missing.pem").string());
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), "open " + (dir_ / "missing.pem").string() + ": no such file or directory");
}

TEST_F(KeyFiles, OnlyTheFirstMebibyteIsRead) {
    auto pair = *generateEd25519PemPair();
    // Other blocks in front, as in a bundle of certificates: still far below the bound.
    const std::string bundle(200'000, '#');
    auto k = readEd25519KeyFromFile(file("bundle.pem", bundle + "\n" + pair.publicPem));
    ASSERT_TRUE(k.ok()) << k.error().message();
    const std::string large = file("large.pem", std::string(size_t{1} << 20, '#') + "\n" + pair.publicPem);
    for (const std::string& p : {large, std::string("/dev/zero")}) {
        auto r = readEd25519KeyFromFile(p);
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().message(), "read " + p + ": more than 1 MiB, too large for a key file");
    }
}

}  // namespace
}  // namespace orva::cli
