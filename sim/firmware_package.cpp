// The simulated maker's firmware packages: descriptions, ECDSA signatures, metadata and zip archives.
#include "sim/firmware_package.h"

#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace orva::sim {

namespace {

// Makes firmware packages for a simulated maker, from a release's numbers to the finished zip
// bytes. The image is generated first, because its size and SHA-256 go into the description body;
// that body is then signed and the signature appended. Metadata repeats the digest and signature
// in base64, and a chosen fault alters the parts just before they are zipped. Signatures exist in
// two byte orders: most significant first from signing and in the metadata, least significant
// first in the description.
EVP_PKEY* pkeyOf(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

std::string b64(std::span<const uint8_t> b) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 32 bytes need 45, and the resize below leaves 44.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    // Least significant byte first: 8192 (0x2000) becomes 00 20 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// r and s as the description carries them: each least significant byte first.
Bytes descSignature(const std::array<uint8_t, 64>& rs) {
    // Reversing all 64 bytes would also swap r and s. Skipping the first 32 reversed bytes yields
    // rs[31] down to rs[0], which is r; the next line adds s as rs[63] down to rs[32].
    Bytes out(rs.rbegin() + 32, rs.rend());
    out.insert(out.end(), rs.rbegin(), rs.rbegin() + 32);
    return out;
}

}  // namespace

MakerKey MakerKey::generate() {
    MakerKey k;
    EVP_PKEY* p = EVP_EC_gen("P-256");
    if (!p) throw std::runtime_error("simulated maker: cannot make a signing key");
    // The pointer is held as void, so it carries its own deleter. Copies of a MakerKey share one
    // key, freed with the last of them.
    k.pkey_ = std::shared_ptr<void>(p, [](void* x) { EVP_PKEY_free(static_cast<EVP_PKEY*>(x)); });
    return k;
}

const MakerKey& MakerKey::process() {
    // Initialised once, even with several threads, so signatures and the public PEM taken from it
    // belong to the same key.
    static const MakerKey k = generate();
    return k;
}

std::string MakerKey::publicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), pkeyOf(pkey_));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
    // BIO is freed.
    return std::string(data, static_cast<size_t>(n));
}

std::array<uint8_t, 64> MakerKey::sign(std::span<const uint8_t> data) const {
    std::array<uint8_t, 64> rs{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    // With no output buffer, EVP_DigestSign only reports the largest size the DER signature can
    // have. The second call below does the signing and sets len to the real size, which may be
    // smaller, so parsing uses len and not der.size().
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkeyOf(pkey_)) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
        throw std::runtime_error("simulated maker: signing failed");
    Bytes der(len);
    if (EVP_DigestSign(ctx.get(), der.data(), &len, data.data(), data.size()) != 1)
        throw std::runtime_error("simulated maker: signing failed");
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    if (!sig) throw std::runtime_error("simulated maker: signing failed");
    // Padded to 32 bytes, since r or s can have leading zero bytes; without the padding a shorter
    // number would be misaligned in its half.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

bool MakerKey::verify(std::span<const uint8_t> data, std::span<const uint8_t, 64> rs) const {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature takes ownership of both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // OpenSSL expects DER, hence the conversion above. Its calls can return 0 or a negative value
    // on failure, so only 1 counts as success.
    bool ok = n > 0 && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkeyOf(pkey_)) == 1 &&
              EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(n), data.data(), data.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

std::array<uint8_t, 32> simSha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> d{};
    EVP_Digest(data.data(), data.size(), d.data(), nullptr, EVP_sha256(), nullptr);
    return d;
}

Bytes encodeDescriptionBody(const FirmwareDescription& d) {
    Bytes b;
    b.push_back(1);
    put16(b, d.swNumber);
    put16(b, d.swMajor);
    put16(b, d.swMinor);
    put32(b, d.imageSize);
    b.insert(b.end(), d.imageSha256.begin(), d.imageSha256.end());
    // The text length has one byte, so longer texts are cut at 255. The body is 44 + n bytes, 51
    // with the default text "release".
    size_t n = std::min<size_t>(d.text.size(), 255);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), d.text.begin(), d.text.begin() + static_cast<std::ptrdiff_t>(n));
    return b;
}

std::optional<FirmwareDescription> decodeDescriptionBody(std::span<const uint8_t> b) {
    // The 44 fixed bytes must be present before the reads at fixed offsets below.
    if (b.size() < 44 || b[0] != 1) return std::nullopt;
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
    FirmwareDescription d;
    d.swNumber = u16(1);
    d.swMajor = u16(3);
    d.swMinor = u16(5);
    // The top byte is made unsigned before the shift, as it would otherwise be promoted to int and
    // reach the sign bit.
    d.imageSize = static_cast<uint32_t>(b[7] | b[8] << 8 | b[9] << 16 | static_cast<uint32_t>(b[10]) << 24);
    std::memcpy(d.imageSha256.data(), b.data() + 11, 32);
    size_t n = b[43];
    // The size must match exactly, so a description with its 64 signature bytes still attached is
    // refused; pass the body alone.
    if (b.size() != 44 + n) return std::nullopt;
    d.text.assign(b.begin() + 44, b.end());
    return d;
}

Bytes firmwareImage(const FirmwareRelease& r) {
    Bytes img(r.imageSize);
    // The seed comes only from the release's numbers, so the same release always gives the same
    // bytes; text and imageSize do not affect it.
    uint32_t x = 0x9E3779B9u ^ (static_cast<uint32_t>(r.swNumber) << 16) ^ (static_cast<uint32_t>(r.swMajor) << 8) ^
                 r.swMinor;
    for (auto& b : img) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    return img;
}

PackageParts makePackageParts(const FirmwareRelease& r, const MakerKey& key) {
    PackageParts p;
    p.image = firmwareImage(r);
    FirmwareDescription d{r.swNumber, r.swMajor, r.swMinor, static_cast<uint32_t>(p.image.size()), simSha256(p.image),
                          r.text};
    Bytes body = encodeDescriptionBody(d);
    // The signature covers the body alone. It protects the image indirectly, through the digest
    // inside the body.
    auto rs = key.sign(body);
    p.desc = body;
    Bytes sig = descSignature(rs);
    p.desc.insert(p.desc.end(), sig.begin(), sig.end());

    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, p.image.data(), static_cast<uInt>(p.image.size()));
    // The description length includes the signature: 51 + 64 = 115 with the default text. The
    // signature here is rs as signed, not the reversed form in the description.
    p.metadata = {
        {"desc",
         {{"type", 1},
          {"length", p.desc.size()},
          {"application",
           {{"version", 1},
            {"sw_number", r.swNumber},
            {"sw_version", std::to_string(r.swMajor) + "." + std::to_string(r.swMinor)},
            {"serial_number", 0},
            {"print_number", 0},
            {"hw_config", 0},
            {"sha256", b64(d.imageSha256)}}},
          {"signature", b64(rs)}}},
        {"image", {{"size", p.image.size()}, {"crc32", crc}, {"encrypted", false}, {"iv", ""}}},
    };
    return p;
}

std::optional<PackageFault> packageFaultFromName(std::string_view name) {
    if (name == "none") return PackageFault::None;
    if (name == "wrong_signature") return PackageFault::WrongSignature;
    if (name == "wrong_hash") return PackageFault::WrongHash;
    if (name == "missing_entry") return PackageFault::MissingEntry;
    if (name == "image_mismatch") return PackageFault::ImageMismatch;
    if (name == "no_metadata") return PackageFault::NoMetadata;
    // An unknown name gives no value, which differs from "none", a valid choice.
    return std::nullopt;
}

Bytes zipArchive(const std::vector<std::pair<std::string, Bytes>>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* za = out ? zip_open_from_source(out, ZIP_TRUNCATE, &err) : nullptr;
    zip_error_fini(&err);
    if (!za) throw std::runtime_error("simulated maker: cannot make an archive");
    // zip_close gives up the archive's reference to the buffer; this extra one keeps it alive so
    // the result can be read back.
    zip_source_keep(out);
    for (const auto& [name, data] : entries) {
        // The 0 means libzip neither copies nor frees the data. It is read during zip_close, so
        // entries must stay unchanged until then.
        zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
        // Once added, the source belongs to the archive; after a failure it is still ours to free.
        if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(s);
            zip_discard(za);
            zip_source_free(out);
            throw std::runtime_error("simulated maker: cannot add " + name);
        }
    }
    // A failed close leaves the archive open, so it has to be discarded.
    if (zip_close(za) != 0) {
        zip_discard(za);
        zip_source_free(out);
        throw std::runtime_error("simulated maker: cannot write the archive");
    }
    Bytes zip;
    if (zip_source_open(out) == 0) {
        // Seeking to the end gives the archive's size for the buffer; the position must go back to
        // the start before reading.
        zip_source_seek(out, 0, SEEK_END);
        zip_int64_t n = zip_source_tell(out);
        zip_source_seek(out, 0, SEEK_SET);
        zip.resize(static_cast<size_t>(n));
        zip_source_read(out, zip.data(), static_cast<zip_uint64_t>(n));
        zip_source_close(out);
    }
    zip_source_free(out);
    return zip;
}

Bytes buildPackage(const FirmwareRelease& r, const MakerKey& key, PackageFault fault) {
    PackageParts p = makePackageParts(r, key);
    bool metadata = true;
    bool image = true;
    switch (fault) {
        case PackageFault::None: break;
        case PackageFault::WrongSignature: {
            // Signed by another key; the metadata carries the same signature.
            auto rs = MakerKey::generate().sign(Bytes(p.desc.begin(), p.desc.end() - 64));
            Bytes sig = descSignature(rs);
            std::copy(sig.begin(), sig.end(), p.desc.end() - 64);
            p.metadata["desc"]["signature"] = b64(rs);
            break;
        }
        case PackageFault::WrongHash: {
            FirmwareRelease other = r;
            other.swMinor = static_cast<uint16_t>(r.swMinor + 1);
            // Only the metadata digest changes, to that of the next minor version's image; the
            // signed description still matches the packed image.
            p.metadata["desc"]["application"]["sha256"] = b64(simSha256(firmwareImage(other)));
            break;
        }
        case PackageFault::MissingEntry: image = false; break;
        case PackageFault::ImageMismatch:
            // One flipped bit keeps the size, for example in byte 4096 of 8192, so the digest
            // reveals it. An empty image has no bit to flip and gains a byte instead.
            if (p.image.empty())
                p.image.push_back(0);
            else
                p.image[p.image.size() / 2] ^= 0x01;
            metadata = false;
            break;
        case PackageFault::NoMetadata: metadata = false; break;
    }
    std::vector<std::pair<std::string, Bytes>> entries{{"application.dsc", p.desc}};
    if (image) entries.emplace_back("application.dat", p.image);
    if (metadata) {
        // Serialised after the switch, so that a signature or digest replaced there is included.
        std::string j = p.metadata.dump(2);
        entries.emplace_back("application.json", Bytes(j.begin(), j.end()));
    }
    return zipArchive(entries);
}

}  // namespace orva::sim
