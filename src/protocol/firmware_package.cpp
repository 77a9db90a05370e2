// Firmware packages: the zip archive read from memory, its metadata and the ECDSA check of the description.
#include "protocol/firmware_package.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/dynlib.h"
#include "base/json.h"
#include "base/openssl.h"

namespace orva::protocol {

namespace {

// Unpacks a firmware package held in memory and checks the ECDSA signature on its description.
// BootloaderOpenZip obtains libzip through zipLibrary, copies the entries out with readEntry and
// hands the JSON one to parseBootloaderMetadata, so the finished FirmwarePackage no longer depends
// on the archive bytes. Its parts then go to BootloaderVerify, together with a key decoded by
// FirmwarePublicKey::parse. The JSON helpers report bad input by throwing, and
// parseBootloaderMetadata turns those exceptions into an Error; the archive and key code returns
// Result, Error or bool instead.
constexpr const char* kDescEntry = "application.dsc";
constexpr const char* kImageEntry = "application.dat";
constexpr const char* kMetadataEntry = "application.json";

// Bytes of the description's signature: r and s, 32 bytes each.
constexpr size_t kSignatureSize = 64;

// libzip (and the compression libraries it brings) is loaded with the first
// package, not at every start of the program.
struct Zip {
    // decltype takes each pointer type from zip.h without evaluating the name, so the calls are
    // type-checked against the header while the program needs no link-time reference to libzip.
    decltype(&zip_error_init) error_init;
    decltype(&zip_error_init_with_code) error_init_with_code;
    decltype(&zip_error_fini) error_fini;
    decltype(&zip_error_strerror) error_strerror;
    decltype(&zip_source_buffer_create) source_buffer_create;
    decltype(&zip_source_free) source_free;
    decltype(&zip_open_from_source) open_from_source;
    decltype(&zip_discard) discard;
    decltype(&zip_strerror) strerror;
    decltype(&zip_get_num_entries) get_num_entries;
    decltype(&zip_stat_init) stat_init;
    decltype(&zip_stat) stat;
    decltype(&zip_fopen_index) fopen_index;
    decltype(&zip_fread) fread;
    decltype(&zip_fclose) fclose;
    decltype(&zip_file_strerror) file_strerror;
};

// Binds the library's functions into a Zip table. A field added to Zip needs its own ORVA_BIND
// line here before it may be called.
Result<const Zip*> zipLibrary() {
    return openOnce<Zip>("libzip.so.4", [](DynamicLibrary& lib, Zip& z) {
        ORVA_BIND(lib, z.error_init, zip_error_init);
        ORVA_BIND(lib, z.error_init_with_code, zip_error_init_with_code);
        ORVA_BIND(lib, z.error_fini, zip_error_fini);
        ORVA_BIND(lib, z.error_strerror, zip_error_strerror);
        ORVA_BIND(lib, z.source_buffer_create, zip_source_buffer_create);
        ORVA_BIND(lib, z.source_free, zip_source_free);
        ORVA_BIND(lib, z.open_from_source, zip_open_from_source);
        ORVA_BIND(lib, z.discard, zip_discard);
        ORVA_BIND(lib, z.strerror, zip_strerror);
        ORVA_BIND(lib, z.get_num_entries, zip_get_num_entries);
        ORVA_BIND(lib, z.stat_init, zip_stat_init);
        ORVA_BIND(lib, z.stat, zip_stat);
        ORVA_BIND(lib, z.fopen_index, zip_fopen_index);
        ORVA_BIND(lib, z.fread, zip_fread);
        ORVA_BIND(lib, z.fclose, zip_fclose);
        ORVA_BIND(lib, z.file_strerror, zip_file_strerror);
    });
}

// Deleter for an open archive. It carries the function table because zip_discard is reachable only
// through it. Discarding, unlike closing, never tries to write changes back.
struct ZipCloser {
    const Zip* lib;
    void operator()(zip_t* z) const { lib->discard(z); }
};
struct ZipFileCloser {
    const Zip* lib;
    void operator()(zip_file_t* f) const { lib->fclose(f); }
};

// Turns a libzip error into an Error and finalises it. The message text belongs to the
// zip_error_t, so the Error has to be built before error_fini releases it; the caller must not use
// `e` afterwards.
Error zipError(const Zip& lib, zip_error_t* e) {
    Error err = Error::make(lib.error_strerror(e));
    lib.error_fini(e);
    return err;
}

// Reads an entry whole. Its size as the archive's directory declares it is
// checked against `maxSize` before anything is unpacked, and reading stops at
// that size: an entry that unpacks to more than it declared is refused without
// reading the rest.
Result<std::vector<uint8_t>> readEntry(const Zip& lib, zip_t* za, const char* name, size_t maxSize) {
    zip_stat_t st;
    lib.stat_init(&st);
    if (lib.stat(za, name, 0, &st) != 0) return Error::make(lib.strerror(za));
    // libzip marks in `valid` which fields it filled in. Size and index are both used below, so
    // neither may be read without its bit.
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_INDEX)) return errorf("{}: size not declared", name);
    if (st.size > maxSize) return errorf("{}: larger than {} bytes", name, maxSize);
    std::unique_ptr<zip_file_t, ZipFileCloser> f(lib.fopen_index(za, st.index, 0), ZipFileCloser{&lib});
    if (!f) return Error::make(lib.strerror(za));
    // The declared size has passed the maxSize check by now, which bounds this allocation.
    std::vector<uint8_t> out(static_cast<size_t>(st.size));
    size_t got = 0;
    while (got < out.size()) {
        zip_int64_t n = lib.fread(f.get(), out.data() + got, out.size() - got);
        if (n < 0) return Error::make(lib.file_strerror(f.get()));
        // Zero means the data ended before the declared size; the buffer is then cut to what
        // arrived.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    // Asks for one byte past the declared size: zero confirms the end, one byte means the entry is
    // longer than declared. It runs for an entry declared as 0 bytes too, where the loop above
    // reads nothing.
    uint8_t more;
    zip_int64_t n = lib.fread(f.get(), &more, 1);
    if (n < 0) return Error::make(lib.file_strerror(f.get()));
    if (n > 0) return errorf("{}: more data than the archive declares", name);
    return out;
}

// A missing or null member gives empty bytes, not an error. Text that does not decode throws, to
// be caught in parseBootloaderMetadata.
std::vector<uint8_t> base64Member(const nlohmann::json& o, const char* key) {
    if (!o.contains(key) || o[key].is_null()) return {};
    auto b = json::unbase64(o[key].get<std::string>());
    if (!b) throw std::invalid_argument(b.error().message());
    return std::move(*b);
}

// Copies one member into `out`, leaving its default in place when the key is missing or null. The
// contains() test must come first, because operator[] on a const JSON object requires the key to
// exist.
template <typename T>
void member(const nlohmann::json& o, const char* key, T& out) {
    if (!o.contains(key) || o[key].is_null()) return;
    const auto& v = o[key];
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        out = v.get<T>();
    } else {
        // Refuses negative numbers, fractions and quoted numbers, which a plain get<T>() could
        // convert or report less clearly.
        if (!v.is_number_unsigned()) throw std::invalid_argument(fmt::format("\"{}\" must be an unsigned number", key));
        uint64_t x = v.get<uint64_t>();
        // Checked at 64 bits before narrowing: for the 16-bit print_number, 65535 is accepted and
        // 65536 throws instead of wrapping to 0.
        if (x > std::numeric_limits<T>::max()) throw std::invalid_argument(fmt::format("\"{}\" is out of range", key));
        out = static_cast<T>(x);
    }
}

// An object member, or null when it is missing or null.
const nlohmann::json* object(const nlohmann::json& o, const char* key) {
    // The pointer returned below refers into `o`, so it is valid only while the parsed document
    // lives.
    if (!o.contains(key) || o[key].is_null()) return nullptr;
    if (!o[key].is_object()) throw std::invalid_argument(fmt::format("\"{}\" must be an object", key));
    return &o[key];
}

// Takes the oldest queued OpenSSL error, then empties the queue so the rest cannot show up in a
// later message. With nothing queued it falls back to a fixed text.
std::string opensslError() {
    const ossl::Crypto& c = ossl::crypto();
    unsigned long e = c.ERR_get_error();
    c.ERR_clear_error();
    if (e == 0) return "invalid structure";
    char buf[256];
    c.ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

// Fills the record group by group; a missing group keeps its defaults, while one member of the
// wrong type or range fails the whole document.
Result<BootloaderMetadata> parseBootloaderMetadata(std::string_view text) {
    auto parsed = json::parse<nlohmann::json>(text);
    if (!parsed) return errorf("metadata: {}", parsed.error());
    try {
        const nlohmann::json& j = *parsed;
        if (!j.is_object()) return Error::make("metadata: not a JSON object");
        BootloaderMetadata m;
        if (const auto* d = object(j, "desc")) {
            member(*d, "type", m.desc.type);
            member(*d, "length", m.desc.length);
            if (const auto* a = object(*d, "application")) {
                auto& app = m.desc.application;
                member(*a, "version", app.version);
                member(*a, "sw_number", app.sw_number);
                member(*a, "sw_version", app.sw_version);
                member(*a, "serial_number", app.serial_number);
                member(*a, "print_number", app.print_number);
                member(*a, "hw_config", app.hw_config);
                app.sha256 = base64Member(*a, "sha256");
            }
            m.desc.signature = base64Member(*d, "signature");
        }
        if (const auto* i = object(j, "image")) {
            member(*i, "size", m.image.size);
            member(*i, "crc32", m.image.crc32);
            member(*i, "encrypted", m.image.encrypted);
            m.image.iv = base64Member(*i, "iv");
        }
        return m;
    } catch (const std::exception& e) {
        return errorf("metadata: {}", json::readerText(e.what()));
    }
}

Result<FirmwarePackage> BootloaderOpenZip(std::span<const uint8_t> zip, size_t maxImageSize) {
    auto loaded = zipLibrary();
    if (!loaded) return loaded.error();
    const Zip& lib = **loaded;
    zip_error_t err;
    // libzip takes empty bytes for an archive that does not exist ("No such
    // file"); for a download they are no archive at all.
    if (zip.empty()) {
        lib.error_init_with_code(&err, ZIP_ER_NOZIP);
        return zipError(lib, &err);
    }
    lib.error_init(&err);
    // The 0 tells libzip not to free the buffer. It reads straight from `zip`, so those bytes must
    // stay alive until the archive is discarded at the end of this function.
    zip_source_t* src = lib.source_buffer_create(zip.data(), zip.size(), 0, &err);
    if (!src) return zipError(lib, &err);
    zip_t* raw = lib.open_from_source(src, ZIP_RDONLY, &err);
    if (!raw) {
        // An archive takes over its source only when opening succeeds; after a failure the source
        // is still ours to free.
        lib.source_free(src);
        return zipError(lib, &err);
    }
    lib.error_fini(&err);
    std::unique_ptr<zip_t, ZipCloser> za(raw, ZipCloser{&lib});
    // The reader keeps a few hundred bytes per entry of the directory; an
    // archive of countless tiny entries is let go before anything is unpacked.
    if (zip_int64_t n = lib.get_num_entries(za.get(), 0); n > static_cast<zip_int64_t>(kMaxPackageEntries))
        return errorf("archive has {} entries, more than {}", n, kMaxPackageEntries);

    FirmwarePackage p;
    auto desc = readEntry(lib, za.get(), kDescEntry, kMaxDescriptionSize);
    if (!desc) return desc.error();
    p.desc = std::move(*desc);
    auto image = readEntry(lib, za.get(), kImageEntry, maxImageSize);
    if (!image) return image.error();
    p.image = std::move(*image);
    // Neither a failed read nor a failed parse is returned: p.metadata just stays empty and the
    // package still opens.
    if (auto meta = readEntry(lib, za.get(), kMetadataEntry, kMaxMetadataSize)) {
        auto m = parseBootloaderMetadata(std::string_view(reinterpret_cast<const char*>(meta->data()), meta->size()));
        if (m) p.metadata = std::move(*m);
    }
    return p;
}

// Defined here so that the header needs no OpenSSL types. Copies of a FirmwarePublicKey share one
// immutable Key.
struct FirmwarePublicKey::Key {
    ossl::Owned<EVP_PKEY> pkey;
};

Result<FirmwarePublicKey> FirmwarePublicKey::parse(std::string_view pem) {
    const ossl::Crypto& c = ossl::crypto();
    const Error noBlock = Error::make("failed to parse PEM block containing the public key");
    ossl::Owned<BIO> bio(c.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio || pem.empty()) return noBlock;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (c.PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        // Drops the queued PEM error, so that opensslError cannot later report it for another
        // failure.
        c.ERR_clear_error();
        return noBlock;
    }
    ossl::Owned<char> ownedName(name), ownedHeader(header);
    ossl::Owned<unsigned char> der(data);

    // d2i_PUBKEY moves this pointer past the bytes it consumed. `der` keeps the start, which is
    // needed for freeing and for the trailing-data check below.
    const unsigned char* p = der.get();
    auto key = std::make_shared<Key>();
    key->pkey.reset(c.d2i_PUBKEY(nullptr, &p, len));
    if (!key->pkey) return errorf("failed to parse DER encoded public key: {}", opensslError());
    if (p != der.get() + len) return Error::make("failed to parse DER encoded public key: trailing data after the key");
    if (c.EVP_PKEY_get_base_id(key->pkey.get()) != EVP_PKEY_EC) return Error::make("public key is of wrong type");
    FirmwarePublicKey k;
    k.key_ = std::move(key);
    return k;
}

// Returns false for a mismatch and for every OpenSSL failure alike, and also for a
// default-constructed key, which holds no Key.
bool FirmwarePublicKey::verify(std::span<const uint8_t, 32> digest, std::span<const uint8_t, 64> rs) const {
    if (!key_) return false;
    const ossl::Crypto& c = ossl::crypto();
    ossl::Owned<ECDSA_SIG> sig(c.ECDSA_SIG_new());
    if (!sig) return false;
    ossl::Owned<BIGNUM> r(c.BN_bin2bn(rs.data(), 32, nullptr));
    ossl::Owned<BIGNUM> s(c.BN_bin2bn(rs.data() + 32, 32, nullptr));
    if (!r || !s || c.ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    // ECDSA_SIG_set0 took ownership on success; without these releases both numbers would be freed
    // twice.
    r.release();  // now the signature's
    s.release();
    unsigned char* rawDer = nullptr;
    // EVP_PKEY_verify expects an ECDSA signature in DER form, so the raw r and s pair is encoded
    // first.
    int derLen = c.i2d_ECDSA_SIG(sig.get(), &rawDer);
    if (derLen <= 0) return false;
    ossl::Owned<unsigned char> der(rawDer);
    ossl::Owned<EVP_PKEY_CTX> ctx(c.EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
    // Compares with 1 because EVP_PKEY_verify returns 0 for a mismatch and may return a negative
    // value for other errors.
    const bool ok = ctx && c.EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    c.EVP_PKEY_CTX_set_signature_md(ctx.get(), c.EVP_sha256()) == 1 &&
                    c.EVP_PKEY_verify(ctx.get(), der.get(), static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
    c.ERR_clear_error();
    return ok;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> d{};
    unsigned int n = 0;
    const ossl::Crypto& c = ossl::crypto();
    c.EVP_Digest(data.data(), data.size(), d.data(), &n, c.EVP_sha256(), nullptr);
    return d;
}

// Returns an empty Error on success. The metadata comparisons run before the public-key check, so
// a package failing both reports the metadata mismatch.
Error BootloaderVerify(const FirmwarePublicKey& key, std::span<const uint8_t> desc, std::span<const uint8_t> image,
                       const std::optional<BootloaderMetadata>& metadata) {
    if (desc.size() < kSignatureSize) return Error::make("dsc is too small");
    // For a 100-byte description the body is bytes 0-35, r is 36-67 and s is 68-99. After the
    // reversal rs[0] is byte 67 and rs[32] is byte 99, the big-endian order that verify() takes.
    const size_t bodyLen = desc.size() - kSignatureSize;
    // r and s stand least significant byte first; turn each around.
    std::array<uint8_t, kSignatureSize> rs{};
    std::reverse_copy(desc.begin() + bodyLen, desc.begin() + bodyLen + 32, rs.begin());
    std::reverse_copy(desc.begin() + bodyLen + 32, desc.end(), rs.begin() + 32);
    const auto imageDigest = sha256(image);
    if (metadata) {
        const auto& sig = metadata->desc.signature;
        // The four-iterator std::equal compares lengths too, so metadata without a signature (0
        // bytes against 64) is a mismatch. The hash comparison below works the same way.
        if (!std::equal(sig.begin(), sig.end(), rs.begin(), rs.end()))
            return Error::make("signature does not match signature in metadata");
        const auto& h = metadata->desc.application.sha256;
        if (!std::equal(h.begin(), h.end(), imageDigest.begin(), imageDigest.end()))
            return Error::make("image hash does not match hash in metadata");
    }
    // Only the body is hashed, since the signature cannot cover itself.
    const auto bodyDigest = sha256(desc.first(bodyLen));
    if (!key.verify(bodyDigest, rs)) return Error::make("signature verification failed");
    return {};
}

}  // namespace orva::protocol
