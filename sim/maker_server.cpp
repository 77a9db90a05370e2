// The simulated maker's server: serves the catalogue and builds the packages it names, with faults on request.
#include "sim/maker_server.h"

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "base/json.h"

namespace orva::sim {

using Json = nlohmann::ordered_json;

namespace {

// Catalogues carry this mark wherever the server's address belongs, so one document fits whatever
// catalogue address the server is constructed with.
constexpr std::string_view kPlaceholder = "${server}";

// "https://host:port/path" -> "https://host:port".
std::string originOf(const std::string& url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = url.find('/', start);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

// Keeps a port if there is one; the result only goes into the error text of Get.
std::string hostOf(const std::string& url) {
    std::string o = originOf(url);
    size_t scheme = o.find("://");
    return scheme == std::string::npos ? o : o.substr(scheme + 3);
}

// The search resumes behind the inserted text, so the loop ends even if that text contained the
// mark itself.
void replaceAll(std::string& s, const std::string& by) {
    for (size_t at = s.find(kPlaceholder); at != std::string::npos; at = s.find(kPlaceholder, at + by.size()))
        s.replace(at, kPlaceholder.size(), by);
}

// Walks arrays and objects down to their texts and changes them in place. Only values are visited:
// member names keep a mark they contain.
void replaceAll(Json& j, const std::string& by) {
    if (j.is_string()) {
        auto s = j.get<std::string>();
        replaceAll(s, by);
        j = s;
    } else if (j.is_structured()) {
        for (auto& v : j) replaceAll(v, by);
    }
}

// "1.5" and the like: major and minor; what does not read as numbers counts as 0.
std::pair<uint16_t, uint16_t> versionNumbers(const std::string& v) {
    unsigned major = 0, minor = 0;
    size_t i = 0;
    // A digit is taken only while the value is below 6554, so it reaches at most 6553 * 10 + 9 =
    // 65539 and cannot overflow; the clamp at the end brings it into 16 bits.
    auto number = [&](unsigned& out) {
        while (i < v.size() && v[i] >= '0' && v[i] <= '9' && out < 6554) out = out * 10 + static_cast<unsigned>(v[i++] - '0');
    };
    number(major);
    // The minor number counts only if a dot directly follows the major's digits: "1.5.2" gives 1
    // and 5, while "v1.5" gives 0 and 0.
    if (i < v.size() && v[i] == '.') {
        ++i;
        number(minor);
    }
    return {static_cast<uint16_t>(std::min(major, 65535u)), static_cast<uint16_t>(std::min(minor, 65535u))};
}

// The query and fragment go first, since they may contain slashes too: ".../b.zip?x=/y" gives
// "b.zip". The result is the key into MakerConfig::packages.
std::string fileName(const std::string& url) {
    size_t q = url.find_first_of("?#");
    std::string path = url.substr(0, q);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A strict reader of one object: wrong types and unknown members are errors.
class Reader {
public:
    Reader(const nlohmann::json& j, std::string where) : j_(j), where_(std::move(where)) {
        if (!j.is_object()) fail("must be an object");
    }
    // Marks the member as known for finish() and returns a pointer into the caller's document, or
    // null if it is absent. After an error it returns null for everything, so callers can read on
    // without checking and the first error stands. That also keeps a value that is not an object
    // from being searched.
    const nlohmann::json* take(const char* key) {
        if (err_ || !j_.contains(key)) return nullptr;
        used_.push_back(key);
        return &j_[key];
    }
    // Both bounds are allowed, and an absent member leaves the default alone. The value goes
    // through a callback because the targets differ in type: int, size_t and an optional.
    void integer(const char* key, long long lo, long long hi, const std::function<void(long long)>& set) {
        const auto* v = take(key);
        if (!v) return;
        if (!v->is_number_integer() || v->get<long long>() < lo || v->get<long long>() > hi)
            return fail(fmt::format("\"{}\" must be a whole number from {} to {}", key, lo, hi));
        set(v->get<long long>());
    }
    void boolean(const char* key, bool& out) {
        const auto* v = take(key);
        if (!v) return;
        if (!v->is_boolean()) return fail(fmt::format("\"{}\" must be true or false", key));
        out = v->get<bool>();
    }
    void fail(const std::string& what) {
        if (!err_) err_ = errorf("{}: {}", where_, what);
    }
    void fail(const Error& e) {
        // An empty error is ignored, so the result of another reader's finish() can be passed in
        // unchecked.
        if (!err_ && e) err_ = e;
    }
    // To be called after every take(): a member not taken by then is reported as unknown. An
    // earlier error comes first, because it stopped the marking of members.
    Error finish() {
        if (err_ || !j_.is_object()) return err_;
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (std::find(used_.begin(), used_.end(), it.key()) == used_.end())
                return errorf("{}: unknown member \"{}\"", where_, it.key());
        return {};
    }
    const std::string& where() const { return where_; }

private:
    // Only a reference is held: the document must outlive the reader and the pointers take() gave
    // out.
    const nlohmann::json& j_;
    std::string where_;
    std::vector<std::string> used_;
    Error err_;
};

// 16 MiB, or 16777216 bytes; bounds both the image sizes a scenario may ask for and a package file
// read from disk.
constexpr long long kMaxImage = 16ll << 20;

// A hand-made package, at most as large as the program downloads.
Result<Bytes> readPackageFile(const std::string& file) {
    // Opened at its end, so that the position is the file's size. A failed query gives a negative
    // position, which has to be refused before the conversion to size_t.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return errorf("package file {} cannot be read", file);
    const auto size = static_cast<long long>(in.tellg());
    if (size < 0) return errorf("package file {} cannot be read", file);
    if (size > kMaxImage) return errorf("package file {} is larger than {} bytes", file, kMaxImage);
    Bytes b(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(b.data()), size)) return errorf("package file {} cannot be read", file);
    return b;
}

}  // namespace

// Errors collect in the readers and surface only in the finish() at the end, so a partly filled
// configuration is never returned.
Result<MakerConfig> parseMakerConfig(const nlohmann::json& j, const std::string& where) {
    MakerConfig cfg;
    Reader r(j, where);
    if (const auto* c = r.take("catalogue")) {
        // A text is kept byte for byte and need not be JSON at all; an object is written out and
        // parsed again into the order-keeping type.
        if (c->is_string()) cfg.catalogueText = c->get<std::string>();
        else if (!c->is_object()) r.fail("\"catalogue\" must be an object (the catalogue document) or a text (its bytes)");
        else cfg.catalogue = Json::parse(c->dump());
    }
    r.integer("catalogue_status", 100, 599, [&](long long v) { cfg.catalogueStatus = static_cast<int>(v); });
    r.boolean("unreachable", cfg.unreachable);
    r.integer("image_size", 0, kMaxImage, [&](long long v) { cfg.imageSize = static_cast<size_t>(v); });
    if (const auto* pk = r.take("packages")) {
        if (!pk->is_object()) r.fail("\"packages\" must be an object keyed by file name");
        else
            for (auto it = pk->begin(); it != pk->end(); ++it) {
                MakerPackage p;
                // Each package has a reader of its own, so its errors name the package and its
                // unknown members are found separately.
                Reader pr(it.value(), fmt::format("{}: packages: \"{}\"", where, it.key()));
                if (const auto* f = pr.take("fault")) {
                    // A fault that is not a text ends up as no fault found, and so gets the same
                    // message as an unknown name.
                    auto fault = f->is_string() ? packageFaultFromName(f->get<std::string>()) : std::nullopt;
                    if (!fault)
                        pr.fail("\"fault\" must be one of none, wrong_signature, wrong_hash, missing_entry, "
                                "image_mismatch, no_metadata");
                    else
                        p.fault = *fault;
                }
                pr.integer("status", 100, 599, [&](long long v) { p.status = static_cast<int>(v); });
                pr.integer("image_size", 0, kMaxImage, [&](long long v) { p.imageSize = static_cast<size_t>(v); });
                if (const auto* f = pr.take("file")) {
                    if (!f->is_string()) pr.fail("\"file\" must be the path of a package file");
                    else if (auto body = readPackageFile(f->get<std::string>()))
                        p.body = std::make_shared<const Bytes>(std::move(*body));
                    else pr.fail(body.error().message());
                }
                // Passes the package's first error on to the outer reader. The entry is stored
                // regardless, but the configuration is dropped if there was an error.
                r.fail(pr.finish());
                cfg.packages[it.key()] = p;
            }
    }
    if (Error e = r.finish()) return e;
    return cfg;
}

Json defaultCatalogue() {
    // The doubled braces are fmt's escape, so the address starts with "${server}". It ends in the
    // same name as "filename", for example "orva-climate-3-1.5.zip", under which a scenario can
    // set options for the package.
    auto variant = [](const char* model, const char* version, const char* state) {
        return Json{{"version", version},
                    {"state", state},
                    {"filename", fmt::format("{}-{}.zip", model, version)},
                    {"url", fmt::format("${{server}}/transfer/orva-sensors/firmware/{}-{}.zip", model, version)}};
    };
    auto channel = [](const char* name, const char* unit) { return Json{{"name", name}, {"unit", unit}}; };
    // nlohmann turns braces into an object if every element is a pair beginning with a text,
    // otherwise into an array. The variants are objects, not pairs, so their lists become arrays,
    // as package() requires.
    return Json{
        {"version", 1},
        {"modified", "2024-09-20T16:48:27+02:00"},
        {"models",
         {{"orva-climate-3",
           {{"name", "Orva Climate 3"},
            {"description", "temperature, humidity and pressure"},
            {"channels",
             {{"t", channel("Temperature", "°C")}, {"rh", channel("Relative humidity", "%")}, {"p", channel("Pressure", "hPa")}}},
            {"firmware",
             {{"number", 0x0301},
              {"variants", {variant("orva-climate-3", "1.3", "approved"), variant("orva-climate-3", "1.4", "approved"),
                            variant("orva-climate-3", "1.5", "approved")}}}}}},
          {"orva-vibe-4",
           {{"name", "Orva Vibe 4"},
            {"description", "three-axis vibration"},
            {"channels", {{"ax", channel("Acceleration X", "m/s²")}, {"t", channel("Temperature", "°C")}}},
            {"firmware",
             {{"number", 0x0302},
              {"variants", {variant("orva-vibe-4", "2.0", "approved"), variant("orva-vibe-4", "2.1", "approved")}}}}}}}},
    };
}

// origin_ is computed from the member, not from the parameter that has been moved from; this
// relies on catalogueUrl_ being declared before origin_.
MakerServer::MakerServer(std::string catalogueUrl, MakerConfig cfg)
    : catalogueUrl_(std::move(catalogueUrl)), origin_(originOf(catalogueUrl_)), cfg_(std::move(cfg)) {}

// The path is all that follows the host, query included. Requests answered with 404 or found too
// large count too; cancelled ones and those that did not reach the server do not.
int MakerServer::requests(const std::string& path) const {
    std::lock_guard lk(m_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

std::string MakerServer::catalogueText() const {
    if (cfg_.catalogueText) {
        std::string text = *cfg_.catalogueText;
        replaceAll(text, origin_);
        return text;
    }
    // Works on a copy, so the configuration keeps its marks. A configured text goes before a
    // configured document, and that before the built-in one.
    Json c = cfg_.catalogue ? *cfg_.catalogue : defaultCatalogue();
    replaceAll(c, origin_);
    return c.dump(2);
}

Result<catalogue::HttpResponse> MakerServer::Get(const Context& ctx, const std::string& url, size_t maxBytes) {
    if (ctx.cancelled()) return ctx.err();
    // Another scheme, host or port is treated like a host that does not exist, so nothing ever
    // leaves the process.
    if (cfg_.unreachable || originOf(url) != origin_)
        return errorf("GET {}: Could not resolve host: {}", url, hostOf(url));
    {
        // The lock ends with this block: package() takes the same mutex, which is not recursive,
        // and would deadlock.
        std::lock_guard lk(m_);
        ++requests_[url.substr(origin_.size())];
    }
    Result<catalogue::HttpResponse> r = catalogue::HttpResponse{};
    // The whole address must match; with a query added it is looked up as a package instead. The
    // catalogue's body is sent even with a failing status.
    if (url == catalogueUrl_) {
        std::string text = catalogueText();
        r->status = cfg_.catalogueStatus;
        r->body.assign(text.begin(), text.end());
    } else {
        r = package(url);
        if (!r) return r;
    }
    // A body of exactly maxBytes passes; a larger one is an error and is not cut short.
    if (r->body.size() > maxBytes) return errorf("GET {}: response larger than {} bytes", url, maxBytes);
    return r;
}

Result<catalogue::HttpResponse> MakerServer::package(const std::string& url) {
    catalogue::HttpResponse resp;
    const std::string file = fileName(url);
    MakerPackage opts;
    if (auto it = cfg_.packages.find(file); it != cfg_.packages.end()) opts = it->second;
    // A hand-made package is served at any address ending in its file name, whether or not the
    // catalogue names it. Its fault and image size have no effect.
    if (opts.body) {
        resp.status = opts.status;
        resp.body = *opts.body;
        return resp;
    }
    // The release the catalogue names at this address; a catalogue that does
    // not read names none.
    auto parsed = json::parse(catalogueText());
    Json c = parsed ? std::move(*parsed) : Json();
    std::optional<FirmwareRelease> release;
    if (c.contains("models") && c["models"].is_object())
        for (auto& [key, m] : c["models"].items()) {
            if (!m.is_object() || !m.contains("firmware") || !m["firmware"].is_object()) continue;
            const Json& fw = m["firmware"];
            // The unsigned check works because the catalogue was just parsed from text: the parser
            // gives non-negative whole numbers the unsigned type, while defaultCatalogue() builds
            // them from signed ints.
            if (!fw.contains("number") || !fw["number"].is_number_unsigned() || !fw.contains("variants") ||
                !fw["variants"].is_array())
                continue;
            for (const Json& v : fw["variants"]) {
                // Compared as a whole address, which works because catalogueText() has already put
                // the server's address in place of the mark. The loops run on after a match, so
                // the last variant with this address counts.
                if (!v.is_object() || !v.contains("url") || v["url"] != url) continue;
                auto [major, minor] = versionNumbers(v.contains("version") && v["version"].is_string()
                                                         ? v["version"].get<std::string>()
                                                         : std::string());
                release = FirmwareRelease{static_cast<uint16_t>(fw["number"].get<uint64_t>()), major, minor, "release",
                                          opts.imageSize.value_or(cfg_.imageSize)};
            }
        }
    // An address the catalogue does not name is a 404 even if the scenario sets another status for
    // that file name.
    if (!release) {
        resp.status = 404;
        std::string text = "not found\n";
        resp.body.assign(text.begin(), text.end());
        return resp;
    }
    resp.status = opts.status;
    if (opts.status != 200) return resp;
    // Held while building, so simultaneous downloads of one address build its package once.
    // Keeping the result is sound because the configuration never changes after construction.
    std::lock_guard lk(m_);
    auto it = built_.find(url);
    if (it == built_.end()) it = built_.emplace(url, buildPackage(*release, MakerKey::process(), opts.fault)).first;
    resp.body = it->second;
    return resp;
}

}  // namespace orva::sim
