// Firmware packages built by the simulated maker: opening the archive, the metadata checks and the ECDSA signature.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "base/json.h"
#include "protocol/firmware_package.h"
#include "sim/firmware_package.h"

namespace orva::protocol {
namespace {

using sim::Bytes;
using Entries = std::vector<std::pair<std::string, Bytes>>;

// Packages are signed with this key, and publicKey() defaults to its public half, so a package
// built here verifies unless a test passes another key.
const sim::MakerKey& makerKey() { return sim::MakerKey::process(); }

// Goes through the PEM text instead of handing over the key itself, so each verification also
// depends on FirmwarePublicKey::parse.
FirmwarePublicKey publicKey(const sim::MakerKey& k = makerKey()) {
    auto key = FirmwarePublicKey::parse(k.publicPem());
    EXPECT_TRUE(key) << key.error().message();
    return *key;
}

// These values come back in OpensAllThreeEntries: 0x0301 as sw_number, 1 and 5 as the version text
// "1.5", and 300 as the image size.
const sim::FirmwareRelease kRelease{0x0301, 1, 5, "release", 300};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes jsonText(const nlohmann::ordered_json& j) { return text(j.dump()); }

// The description stays at index 0, because the size test resizes e[0]. With metadata false, a
// test can append an application.json of its own or leave the entry out.
Entries entriesOf(const sim::PackageParts& p, bool metadata = true) {
    Entries e{{"application.dsc", p.desc}, {"application.dat", p.image}};
    if (metadata) e.emplace_back("application.json", jsonText(p.metadata));
    return e;
}

// Opens the zipped entries and verifies what came out.
Error openAndVerify(const Entries& entries, const FirmwarePublicKey& key = publicKey()) {
    Bytes zip = sim::zipArchive(entries);
    auto pkg = BootloaderOpenZip(zip);
    // Opening and verifying report through the same Error, so a test compares one message
    // whichever step refused; an empty message means both passed.
    if (!pkg) return pkg.error();
    return BootloaderVerify(key, pkg->desc, pkg->image, pkg->metadata);
}

// A description whose 64-byte tail signs its body, r and s least significant first.
Bytes signedDesc(const Bytes& body) {
    auto rs = makerKey().sign(body);
    Bytes d = body;
    // The signature is r in bytes 0 to 31 and s in bytes 32 to 63. Walking backwards from rbegin()
    // + 32 yields bytes 31 down to 0, which is r reversed; the next insert takes bytes 63 down to
    // 32, which is s reversed. Each number is turned round on its own and r stays in front.
    d.insert(d.end(), rs.rbegin() + 32, rs.rend());
    d.insert(d.end(), rs.rbegin(), rs.rbegin() + 32);
    return d;
}

TEST(FirmwarePackage, OpensAllThreeEntries) {
    auto parts = sim::makePackageParts(kRelease, makerKey());
    auto pkg = BootloaderOpenZip(sim::zipArchive(entriesOf(parts)));
    ASSERT_TRUE(pkg) << pkg.error().message();
    EXPECT_EQ(pkg->desc, parts.desc);
    EXPECT_EQ(pkg->image, parts.image);
    ASSERT_TRUE(pkg->metadata);
    const auto& m = *pkg->metadata;
    EXPECT_EQ(m.desc.type, 1u);
    // The declared length covers the whole description, its 64-byte signature tail included.
    EXPECT_EQ(m.desc.length, parts.desc.size());
    EXPECT_EQ(m.desc.application.sw_number, 0x0301u);
    EXPECT_EQ(m.desc.application.sw_version, "1.5");
    EXPECT_EQ(m.desc.application.sha256.size(), 32u);
    EXPECT_EQ(m.desc.signature.size(), 64u);
    EXPECT_EQ(m.image.size, 300u);
    EXPECT_FALSE(m.image.encrypted);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the package
    // verified.
    EXPECT_FALSE(BootloaderVerify(publicKey(), pkg->desc, pkg->image, pkg->metadata));
}

TEST(FirmwarePackage, MetadataIsOptionalAndUnreadableMetadataIsNone) {
    auto parts = sim::makePackageParts(kRelease, makerKey());
    // nullopt leaves the entry out of the archive; the other rows store an application.json that
    // cannot be read as metadata. Both kinds must end in the same state.
    const std::pair<const char*, std::optional<Bytes>> rows[] = {
        {"no metadata", std::nullopt},
        {"not JSON", text("{not json")},
        {"wrong member type", text(R"({"desc": {"application": {"sw_number": "x"}}})")},
        {"bad base64", text(R"({"desc": {"signature": "***"}})")},
        {"not an object", text("[1, 2]")},
        {"nested beyond any metadata", text(R"({"desc": )" + std::string(50000, '[') + std::string(50000, ']') + "}")},
    };
    for (const auto& [name, meta] : rows) {
        SCOPED_TRACE(name);
        Entries e = entriesOf(parts, false);
        if (meta) e.emplace_back("application.json", *meta);
        auto pkg = BootloaderOpenZip(sim::zipArchive(e));
        ASSERT_TRUE(pkg) << pkg.error().message();
        // Unreadable metadata does not fail the opening. It is dropped, and verification then
        // rests on the description's own signature, which is intact in each row.
        EXPECT_FALSE(pkg->metadata);
        EXPECT_FALSE(BootloaderVerify(publicKey(), pkg->desc, pkg->image, pkg->metadata));
    }
    // Unknown members are ignored, missing ones stay empty: an empty object
    // is metadata whose signature (none) does not match.
    Entries e = entriesOf(parts, false);
    e.emplace_back("application.json", text(R"({"extra": 1})"));
    EXPECT_EQ(openAndVerify(e).message(), "signature does not match signature in metadata");
    // Called directly, the parser gives the reason that BootloaderOpenZip swallows. The 70000
    // brackets are never closed, yet the depth limit is what gets reported, not the syntax.
    EXPECT_EQ(parseBootloaderMetadata(std::string(70000, '[')).error().message(),
              "metadata: json: document nested deeper than 64 levels");
}

TEST(FirmwarePackage, ArchiveErrorsPassThrough) {
    auto parts = sim::makePackageParts(kRelease, makerKey());
    EXPECT_EQ(BootloaderOpenZip(text("not a zip archive at all")).error().message(), "Not a zip archive");
    // An empty download is no archive either (not a file that is missing).
    EXPECT_EQ(BootloaderOpenZip({}).error().message(), "Not a zip archive");
    // Entries inside a folder are not the package's entries.
    Entries folder{{"fw/application.dsc", parts.desc}, {"fw/application.dat", parts.image}};
    EXPECT_EQ(BootloaderOpenZip(sim::zipArchive(folder)).error().message(), "No such file");
    // The other two entries are present, so the refusal can only come from the absent image.
    Entries noImage{{"application.dsc", parts.desc}, {"application.json", jsonText(parts.metadata)}};
    EXPECT_EQ(BootloaderOpenZip(sim::zipArchive(noImage)).error().message(), "No such file");
    // Names match exactly.
    Entries upper{{"Application.dsc", parts.desc}, {"application.dat", parts.image}};
    EXPECT_EQ(BootloaderOpenZip(sim::zipArchive(upper)).error().message(), "No such file");
    // A damaged archive: its data cut short.
    Bytes zip = sim::zipArchive(entriesOf(parts));
    // A zip keeps its central directory at the end, so cutting the second half removes the index
    // of the entries. Only the failure is checked, not its text.
    zip.resize(zip.size() / 2);
    EXPECT_FALSE(BootloaderOpenZip(zip));
    // An entry that unpacks beyond the bound is refused, however small the archive.
    Entries bomb{{"application.dsc", parts.desc}, {"application.dat", Bytes(1 << 20, 0)}};
    zip = sim::zipArchive(bomb);
    // A mebibyte of zeros packs to under 8 KiB, so a limit on the archive's own size would not
    // catch this entry.
    EXPECT_LT(zip.size(), 8192u);
    // The entry unpacks to 1048576 bytes, above a bound of 1000000. The next call sets the bound
    // to exactly 1048576 and passes, so the bound itself is still allowed.
    EXPECT_EQ(BootloaderOpenZip(zip, 1000000).error().message(), "application.dat: larger than 1000000 bytes");
    EXPECT_TRUE(BootloaderOpenZip(zip, 1 << 20));
}

// Rewrites the unpacked size the archive declares for entry `name`, in its
// local header and in the central directory.
void declareSize(Bytes& zip, const std::string& name, uint32_t size) {
    // Zip headers store numbers least significant byte first; u16 reads the name length that way
    // and put32 writes the new size that way.
    auto u16 = [&](size_t at) { return static_cast<size_t>(zip[at] | zip[at + 1] << 8); };
    auto put32 = [&](size_t at) {
        for (size_t i = 0; i < 4; ++i) zip[at + i] = static_cast<uint8_t>(size >> (8 * i));
    };
    // The range check has to come first: a length read from bytes that merely look like a header
    // could otherwise carry the iterators past the end.
    auto named = [&](size_t at, size_t len) {
        return at + len <= zip.size() && std::string(zip.begin() + static_cast<ptrdiff_t>(at),
                                                      zip.begin() + static_cast<ptrdiff_t>(at + len)) == name;
    };
    // Scans for header signatures instead of following offsets. Stopping 46 bytes before the end
    // keeps the fixed part of a central record in range, and a shorter local header is followed by
    // the directory anyway.
    for (size_t i = 0; i + 46 <= zip.size(); ++i) {
        if (zip[i] != 'P' || zip[i + 1] != 'K') continue;
        // Local header: name length at offset 26, unpacked size at 22, name from 30. Requiring the
        // name to match leaves the other entries' sizes alone.
        if (zip[i + 2] == 3 && zip[i + 3] == 4 && named(i + 30, u16(i + 26))) put32(i + 22);
        // Central directory record: the same fields sit at 28, 24 and 46. Both copies are changed
        // so that the archive does not contradict itself about the size.
        if (zip[i + 2] == 1 && zip[i + 3] == 2 && named(i + 46, u16(i + 28))) put32(i + 24);
    }
}

TEST(FirmwarePackage, EntriesAreBoundedBeforeTheyAreUnpacked) {
    auto parts = sim::makePackageParts(kRelease, makerKey());
    // The description and the metadata have bounds of their own, far below the image's.
    Entries e = entriesOf(parts, false);
    // Growing the description appends zeros and ruins its signature, which does not matter here
    // because these packages are only opened, not verified.
    e[0].second.resize(kMaxDescriptionSize + 1);
    EXPECT_EQ(BootloaderOpenZip(sim::zipArchive(e)).error().message(), "application.dsc: larger than 4096 bytes");
    // Exactly kMaxDescriptionSize bytes must still open, which fixes the limit as inclusive.
    e[0].second.resize(kMaxDescriptionSize);
    EXPECT_TRUE(BootloaderOpenZip(sim::zipArchive(e)));
    // Metadata beyond its bound counts as unreadable: the package has none.
    for (size_t pad : {size_t{0}, kMaxMetadataSize}) {
        SCOPED_TRACE(pad);
        e = entriesOf(parts, false);
        Bytes meta = jsonText(parts.metadata);
        // Trailing spaces are legal JSON whitespace, so the padded text would still parse. With
        // pad 0 the metadata is read; with kMaxMetadataSize extra bytes only the size can be the
        // reason it is missing.
        meta.resize(meta.size() + pad, ' ');
        e.emplace_back("application.json", meta);
        auto pkg = BootloaderOpenZip(sim::zipArchive(e));
        ASSERT_TRUE(pkg) << pkg.error().message();
        EXPECT_EQ(pkg->metadata.has_value(), pad == 0);
    }

    // Declared sizes decide before anything is unpacked; an entry that holds
    // more than it declares is refused at the declared size.
    Entries bomb{{"application.dsc", parts.desc}, {"application.dat", Bytes(1 << 20, 0)}};
    Bytes zip = sim::zipArchive(bomb);
    declareSize(zip, "application.dat", 2000000);
    EXPECT_EQ(BootloaderOpenZip(zip, 1000000).error().message(), "application.dat: larger than 1000000 bytes");
    // The same archive can be patched again because declareSize finds headers by name, not by the
    // old size. Now 100 bytes are declared for an entry of 1048576.
    declareSize(zip, "application.dat", 100);
    EXPECT_EQ(BootloaderOpenZip(zip).error().message(), "application.dat: more data than the archive declares");
    zip = sim::zipArchive(entriesOf(parts));
    // The description is longer than its 64-byte signature, so declaring 64 is too little and
    // opening fails; for the optional metadata below, the same mismatch only drops the entry.
    declareSize(zip, "application.dsc", 64);
    EXPECT_EQ(BootloaderOpenZip(zip).error().message(), "application.dsc: more data than the archive declares");
    // Metadata that holds more than it declares is unreadable metadata.
    zip = sim::zipArchive(entriesOf(parts));
    declareSize(zip, "application.json", 10);
    auto pkg = BootloaderOpenZip(zip);
    ASSERT_TRUE(pkg) << pkg.error().message();
    EXPECT_FALSE(pkg->metadata);
    // The image is compared as well, to show that giving up on the metadata leaves the other
    // entries whole.
    EXPECT_EQ(pkg->image, parts.image);

    // An archive of many entries is no package, whatever else it holds.
    Entries crowd = entriesOf(parts);
    // The three real entries count towards the limit, so 253 empty extras bring the archive to
    // exactly 256, which still opens; one more makes 257.
    for (size_t i = crowd.size(); i < kMaxPackageEntries; ++i) crowd.emplace_back(fmt::format("extra{}", i), Bytes{});
    EXPECT_TRUE(BootloaderOpenZip(sim::zipArchive(crowd)));
    crowd.emplace_back("one-too-many", Bytes{});
    EXPECT_EQ(BootloaderOpenZip(sim::zipArchive(crowd)).error().message(), "archive has 257 entries, more than 256");
}

TEST(FirmwarePackage, VerificationCases) {
    auto good = sim::makePackageParts(kRelease, makerKey());
    // Differs from kRelease only in the last version number, 6 for 5, and has the same size, so
    // its digest is what sets it apart.
    auto otherImage = sim::firmwareImage({0x0301, 1, 6, "release", 300});
    struct Row {
        const char* name;
        // Changes a copy of the good parts in place; clearing withMeta leaves application.json out
        // of the archive.
        std::function<void(sim::PackageParts&, bool& withMeta)> spoil;
        std::string err;  // empty: verifies
    };
    // The expected texts also fix the order of the checks. A short description is reported before
    // its signature is compared with the metadata, and a changed body with metadata kept gets past
    // that comparison, because the tail is untouched, and fails in the ECDSA check.
    const Row rows[] = {
        {"intact", [](sim::PackageParts&, bool&) {}, ""},
        {"intact without metadata", [](sim::PackageParts&, bool& m) { m = false; }, ""},
        {"63-byte description", [](sim::PackageParts& p, bool&) { p.desc.resize(63); }, "dsc is too small"},
        {"63-byte description without metadata",
         [](sim::PackageParts& p, bool& m) {
             p.desc.resize(63);
             m = false;
         },
         "dsc is too small"},
        {"64-byte description signing the empty body",
         [](sim::PackageParts& p, bool& m) {
             // With 64 bytes the body is empty and the whole description is signature. That is
             // accepted as long as the signature really covers zero bytes.
             p.desc = signedDesc({});
             m = false;
         },
         ""},
        {"64-byte description not signing the empty body",
         [](sim::PackageParts& p, bool& m) {
             // Keeps the genuine tail but drops the body it was made for, so the signature is well
             // formed and still wrong.
             p.desc = Bytes(p.desc.end() - 64, p.desc.end());
             m = false;
         },
         "signature verification failed"},
        {"metadata signature as the description holds it (least significant first)",
         [](sim::PackageParts& p, bool&) {
             // The metadata holds r and s most significant first, the description least
             // significant first, so copying the tail over unchanged must not match.
             p.metadata["desc"]["signature"] = json::base64(Bytes(p.desc.end() - 64, p.desc.end()));
         },
         "signature does not match signature in metadata"},
        {"metadata digest of another image",
         [&](sim::PackageParts& p, bool&) { p.metadata["desc"]["application"]["sha256"] = json::base64(sim::simSha256(otherImage)); },
         "image hash does not match hash in metadata"},
        {"metadata digest of 31 bytes",
         [](sim::PackageParts& p, bool&) {
             // The 31 bytes are a correct prefix of the real digest, so a comparison limited to
             // the shorter length would wrongly accept them.
             auto d = sim::simSha256(p.image);
             p.metadata["desc"]["application"]["sha256"] = json::base64(std::span(d).first(31));
         },
         "image hash does not match hash in metadata"},
        {"image changed, metadata kept",
         [](sim::PackageParts& p, bool&) { p.image[10] ^= 1; }, "image hash does not match hash in metadata"},
        {"image changed, no metadata: only the sensor can tell",
         [](sim::PackageParts& p, bool& m) {
             // The description's signature does not cover the image, and without metadata there is
             // no digest to compare, so this change passes verification.
             p.image[10] ^= 1;
             m = false;
         },
         ""},
        {"body changed by one byte",
         [](sim::PackageParts& p, bool&) { p.desc[5] ^= 0x40; }, "signature verification failed"},
        {"body changed by one byte, no metadata",
         [](sim::PackageParts& p, bool& m) {
             p.desc[0] ^= 0x01;
             m = false;
         },
         "signature verification failed"},
        {"r and s zero",
         [](sim::PackageParts& p, bool& m) {
             std::fill(p.desc.end() - 64, p.desc.end(), 0);
             m = false;
         },
         "signature verification failed"},
        {"r and s all ones (beyond the group order)",
         [](sim::PackageParts& p, bool& m) {
             std::fill(p.desc.end() - 64, p.desc.end(), 0xFF);
             m = false;
         },
         "signature verification failed"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy for each row keeps one row's damage out of the next.
        auto parts = good;
        bool withMeta = true;
        r.spoil(parts, withMeta);
        EXPECT_EQ(openAndVerify(entriesOf(parts, withMeta)).message(), r.err);
    }
    // A package signed by another key.
    auto otherKey = sim::MakerKey::generate();
    // The metadata still agrees with the description here, so the refusal comes from checking the
    // signature against the wrong key.
    EXPECT_EQ(openAndVerify(entriesOf(good), publicKey(otherKey)).message(), "signature verification failed");
}

TEST(FirmwarePackage, SpoiledPackagesOfTheSimulatedMaker) {
    const std::pair<sim::PackageFault, std::string> rows[] = {
        {sim::PackageFault::None, ""},
        {sim::PackageFault::NoMetadata, ""},
        {sim::PackageFault::ImageMismatch, ""},  // the bootloader rejects it
        {sim::PackageFault::WrongSignature, "signature verification failed"},
        {sim::PackageFault::WrongHash, "image hash does not match hash in metadata"},
        {sim::PackageFault::MissingEntry, "No such file"},
    };
    for (const auto& [fault, err] : rows) {
        Bytes zip = sim::buildPackage(kRelease, makerKey(), fault);
        auto pkg = BootloaderOpenZip(zip);
        // A failure to open stands in for the verification result, so MissingEntry can share the
        // table with faults found later.
        Error e = pkg ? BootloaderVerify(publicKey(), pkg->desc, pkg->image, pkg->metadata) : pkg.error();
        EXPECT_EQ(e.message(), err) << static_cast<int>(fault);
    }
}

// Writes the key as unencrypted PEM, private or public by priv. The text lives in memory owned by
// the BIO, so it is copied into the string before the BIO is freed on return.
std::string pemOf(EVP_PKEY* k, bool priv) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (priv)
        PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(bio.get(), k);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

TEST(FirmwarePublicKey, StartUpDecoding) {
    std::string pem = makerKey().publicPem();
    // The BEGIN and END lines take 27 and 25 bytes with their line ends, leaving 126: 124 base64
    // characters on two lines, plus two line ends.
    EXPECT_EQ(pem.size(), 178u);
    EXPECT_TRUE(FirmwarePublicKey::parse(pem));
    // Text around the block is skipped.
    EXPECT_TRUE(FirmwarePublicKey::parse("key of the maker:\n" + pem + "\ntrailing words"));

    // Empty text, text without markers, and a block that begins but never ends all fail while
    // looking for the PEM block, before any decoding.
    for (std::string bad : {std::string(), std::string("not a key"), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n")}) {
        auto k = FirmwarePublicKey::parse(bad);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error().message(), "failed to parse PEM block containing the public key") << bad;
    }
    // The markers and the base64 are well formed, so this gets past the PEM step and fails on the
    // DER content. Only the prefix is compared, since what follows is the decoder's own detail.
    auto garbage = FirmwarePublicKey::parse("-----BEGIN PUBLIC KEY-----\nAAECAwQF\n-----END PUBLIC KEY-----\n");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().message().rfind("failed to parse DER encoded public key: ", 0), 0u)
        << garbage.error().message();

    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_TRUE(ed);
    // An Ed25519 public key is a valid public key structure, so it passes both decoding steps and
    // is refused only for its type.
    auto wrong = FirmwarePublicKey::parse(pemOf(ed, false));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "public key is of wrong type");
    // A private key block is no public key structure.
    auto priv = FirmwarePublicKey::parse(pemOf(ed, true));
    ASSERT_FALSE(priv);
    EXPECT_EQ(priv.error().message().rfind("failed to parse DER encoded public key: ", 0), 0u);
    EVP_PKEY_free(ed);
}

}  // namespace
}  // namespace orva::protocol
