// The firmware catalogue: decoding rules and messages, version order, model lookup, and real HTTPS downloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "catalogue/https_server.h"
#include "catalogue/orva_sensors.h"
#include "support/temp_dir.h"

namespace orva::catalogue {
namespace {

using namespace std::chrono_literals;
using Route = test::HttpsServer::Route;

Result<OrvaSensors> parse(const std::string& s) { return parseOrvaSensors(s); }

// A catalogue with one model whose firmware has the given variant objects.
std::string withVariants(const std::string& variants) {
    // The fragment goes between the brackets of the variants array, so one call can pass several
    // objects separated by commas, or a single one. The tail closes that array and then four
    // objects: firmware, the model, models and the document. Firmware number 769 and the model key
    // climate are fixed, and the tests look the model up by that key.
    return R"({"models": {"climate": {"name": "Orva Climate 3", "firmware": {"number": 769, "variants": [)" + variants +
           "]}}}}";
}

TEST(Catalogue, DefaultsAndOptionalMembers) {
    // The document omits the catalogue version, the modified time and most variant members, so the
    // checks below pin what a reader gets for each: version 1, state Untested, print numbers {42},
    // and empty optionals for the rest. The unknown member x-unknown must not make the parse fail.
    auto c = parse(withVariants(R"({"version": "1.5", "x-unknown": true})"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->version, 1u);
    EXPECT_FALSE(c->modified);
    const Model& m = c->models.at("climate");
    EXPECT_EQ(m.name, "Orva Climate 3");
    EXPECT_FALSE(m.description);
    EXPECT_FALSE(m.channels);
    const FirmwareVariant& v = m.firmware->variants->at(0);
    EXPECT_EQ(v.state, FirmwareVariantState::Untested);
    EXPECT_EQ(v.compatible_print_numbers, (std::vector<uint16_t>{42}));
    EXPECT_FALSE(v.url);
    EXPECT_FALSE(v.filename);

    // Assigning c replaces the catalogue that m and v refer into, so neither may be used from here
    // on. The new document sets what the first left out, and puts an empty list next to a null
    // one: [] stays empty, while null gets the same {42} as an absent member.
    c = parse(R"({"version": 3, "modified": "2024-09-20T16:48:27+02:00", "models": {
        "vibe": {"name": "Orva Vibe 4", "description": "", "channels": {"ax": {"name": "Acceleration X", "unit": "m/s²", "sensor": "acc"}},
                 "firmware": {"number": 770, "variants": [
                    {"version": "2.0", "state": "approved", "compatible_print_numbers": [], "url": "", "git": "abc"},
                    {"version": "2.1", "state": "internal", "compatible_print_numbers": null}]}},
        "bare": {"name": "No firmware"}}})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->version, 3u);
    EXPECT_EQ(c->modified, "2024-09-20T16:48:27+02:00");
    const Model& vibe = c->models.at("vibe");
    // An empty optional compares unequal to any value, so this passes only if the description is
    // present and is the empty string.
    EXPECT_EQ(vibe.description, "");
    EXPECT_EQ(vibe.channels->at("ax").unit, "m/s²");
    EXPECT_EQ(vibe.channels->at("ax").sensor, "acc");
    EXPECT_FALSE(vibe.channels->at("ax").resolution);
    const auto& vs = *vibe.firmware->variants;
    EXPECT_EQ(vs[0].state, FirmwareVariantState::Approved);
    EXPECT_TRUE(vs[0].compatible_print_numbers.empty());
    EXPECT_EQ(vs[0].url, "");  // present but empty stays distinguishable from absent
    EXPECT_EQ(vs[1].state, FirmwareVariantState::Internal);
    EXPECT_EQ(vs[1].compatible_print_numbers, (std::vector<uint16_t>{42}));
    EXPECT_FALSE(c->models.at("bare").firmware);
}

TEST(Catalogue, RejectedDocuments) {
    // Each row pairs a document with its complete error text. Null for a required member counts as
    // missing, but a null state does not fall back to Untested: it is refused like an unknown word
    // and quoted as "". State words are case-sensitive. Numbers must fit their type, so 70000
    // fails against the 16-bit maximum of 65535, and neither text nor number is converted to the
    // other. For a bad list element the message names the list's field but quotes only the
    // element.
    const std::pair<std::string, std::string> rows[] = {
        {R"({"version": 1})", "field models in OrvaSensorsSchemaJson: required"},
        {R"({"models": null})", "field models in OrvaSensorsSchemaJson: required"},
        {R"({"models": {"a": {"name": "A", "firmware": {"variants": []}}}})", "field number in Firmware: required"},
        {R"({"models": {"a": {"name": "A", "firmware": {"number": null}}}})", "field number in Firmware: required"},
        {withVariants(R"({"state": "approved"})"), "field version in FirmwareVariantsElem: required"},
        {withVariants(R"({"version": null})"), "field version in FirmwareVariantsElem: required"},
        {withVariants(R"({"version": "1.0"}, {"version": "1.1", "state": "beta"})"),
         R"(invalid value (expected one of {"untested", "approved", "internal"}): "beta")"},
        {withVariants(R"({"version": "1.0", "state": null})"),
         R"(invalid value (expected one of {"untested", "approved", "internal"}): "")"},
        {withVariants(R"({"version": "1.0", "state": "Approved"})"),
         R"(invalid value (expected one of {"untested", "approved", "internal"}): "Approved")"},
        {R"({"models": {"a": {"name": "A", "firmware": {"number": 70000}}}})",
         "field number in Firmware: cannot use 70000 as unsigned 16-bit number"},
        {R"({"models": {"a": {"name": "A", "firmware": {"number": -1}}}})",
         "field number in Firmware: cannot use -1 as unsigned 16-bit number"},
        {withVariants(R"({"version": 1.5})"), "field version in FirmwareVariantsElem: cannot use 1.5 as text"},
        {withVariants(R"({"version": "1.5", "compatible_print_numbers": [42, "x"]})"),
         R"(field compatible_print_numbers in FirmwareVariantsElem: cannot use "x" as unsigned 16-bit number)"},
        {R"({"models": []})", "field models in OrvaSensorsSchemaJson: cannot use [] as object"},
        {R"({"models": {}, "version": "2"})", R"(field version in OrvaSensorsSchemaJson: cannot use "2" as unsigned number)"},
        {R"({"models": {}, "modified": "yesterday"})",
         R"(field modified in OrvaSensorsSchemaJson: not an RFC 3339 time: "yesterday")"},
        {R"([])", "OrvaSensorsSchemaJson: cannot use [] as object"},
    };
    for (const auto& [doc, msg] : rows) {
        auto c = parse(doc);
        ASSERT_FALSE(c) << doc;
        EXPECT_EQ(c.error().message(), msg) << doc;
    }
    // The document stops where a value is due. Only a fragment of the message is compared here,
    // unlike the exact texts in the table.
    auto c = parse(R"({"models": )");
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("parse error"), std::string::npos) << c.error().message();
    // A number too large for a double is an error of the document, not of the program.
    c = parse(R"({"models": {}, "version": 6e355})");
    // A double ends near 1.8e308, so 6e355 cannot be held. The failure has to come back as an
    // error in the Result, not as an exception out of parse.
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("number overflow"), std::string::npos) << c.error().message();
}

TEST(Catalogue, HostileDocumentsGiveShortErrors) {
    // The brackets sit inside two objects, the document and models, so the nesting depth is levels
    // + 2.
    auto deep = [](size_t levels) {
        return R"({"models":{"m":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    const std::pair<std::string, std::string> rows[] = {
        // Fifty thousand levels in a hundred kilobytes: refused before anything is built.
        {deep(50000), "json: document nested deeper than 64 levels"},
        {deep(62), "Model: cannot use " + std::string(37, '[') + "... as object"},
        // A member of the wrong type is named with a cut excerpt, never whole.
        {R"({"models": {"a": {"name": )" + std::string("[\"") + std::string(100000, 'x') + "\"]}}}",
         "field name in Model: cannot use [\"" + std::string(35, 'x') + "... as text"},
        {withVariants(R"({"version": "1.0", "state": ")" + std::string(5000, 's') + "\"}"),
         R"(invalid value (expected one of {"untested", "approved", "internal"}): ")" + std::string(36, 's') + "..."},
        {withVariants(R"({"version": "1.0", "state": "\u001b[2J"})"),
         R"(invalid value (expected one of {"untested", "approved", "internal"}): "\u001b[2J")"},
    };
    for (const auto& [doc, msg] : rows) {
        auto c = parse(doc);
        // Some of these documents run to 100,000 characters, so a failure prints only the first
        // 60.
        ASSERT_FALSE(c) << doc.substr(0, 60);
        EXPECT_EQ(c.error().message(), msg) << doc.substr(0, 60);
    }
    // An unended text: the reader's message with the text cut short.
    auto c = parse(R"({"models": {"a": {"name": ")" + std::string(100000, 'x'));
    ASSERT_FALSE(c);
    EXPECT_LT(c.error().message().size(), 300u);
}

TEST(Catalogue, LatestVariantComparesVersionTextsByteByByte) {
    // By bytes the ascending order is 1.10, 1.2, 1.9, since the texts first differ after the dot
    // and '1' < '2' < '9'. The input order is different, so the check on front() below shows that
    // the sort really happened.
    auto c = parse(withVariants(R"({"version": "1.9"}, {"version": "1.10"}, {"version": "1.2"})"));
    ASSERT_TRUE(c) << c.error().message();
    // The reference is not const because GetLatestVariant reorders the variants it searches.
    Firmware& fw = *c->models.at("climate").firmware;
    FirmwareVariant* latest = fw.GetLatestVariant();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->version, "1.9");
    // Sorted in place.
    EXPECT_EQ(fw.variants->front().version, "1.10");
    // A sensor at 1.9 is not offered 1.10.
    EXPECT_FALSE(latest->IsVersionNewerNb(1, 9));

    // A missing list and an empty list both give a null pointer, so callers must test the result
    // before using it.
    Firmware none{1, std::nullopt};
    EXPECT_EQ(none.GetLatestVariant(), nullptr);
    Firmware empty{1, std::vector<FirmwareVariant>{}};
    EXPECT_EQ(empty.GetLatestVariant(), nullptr);
    // Ties keep the catalogue's order: the last listed wins.
    Firmware tie{1, std::vector<FirmwareVariant>(2)};
    // Both versions are equal, so only the url set below tells the two entries apart.
    for (auto& v : *tie.variants) v.version = "2.0";
    (*tie.variants)[0].url = "a";
    (*tie.variants)[1].url = "b";
    EXPECT_EQ(tie.GetLatestVariant()->url, "b");
}

TEST(Catalogue, VersionComparison) {
    struct Row {
        std::string variant;
        uint16_t major, minor;
        bool newer;
    };
    // The variant's text is compared with "major.minor" byte by byte, not number by number. Thus
    // "1.10" is not newer than 1.9 and "10.0" is not newer than 9.0, because '1' sorts before '9'.
    // A longer text that starts with the other one is newer, as "1.3.1" is against 1.3, and the
    // empty text is newer than nothing. The last row starts with byte 0xC3, which is above '1'
    // only if bytes compare as unsigned; as signed chars it would be negative and the answer would
    // flip.
    const Row rows[] = {
        {"1.4", 1, 3, true},   {"1.3", 1, 3, false},  {"1.2", 1, 3, false}, {"1.10", 1, 9, false},
        {"1.9", 1, 10, true},  {"2.0", 1, 12, true},  {"a1", 9, 9, true},   {"1.3.1", 1, 3, true},
        {"", 0, 0, false},     {"0.0", 0, 0, false},  {"10.0", 9, 0, false}, {"\xC3\xA9", 1, 0, true},
    };
    for (const auto& r : rows) {
        FirmwareVariant v;
        v.version = r.variant;
        EXPECT_EQ(v.IsVersionNewerNb(r.major, r.minor), r.newer) << r.variant << " vs " << r.major << "." << r.minor;
        // The text form must agree with the numeric form in every row.
        EXPECT_EQ(v.IsVersionNewer(fmt::format("{}.{}", r.major, r.minor)), r.newer);
    }
}

TEST(Catalogue, PlaceholderAddresses) {
    // Only the host decides. Letter case, a trailing dot, a user part and a port make no
    // difference, and the address may end right after the host. A match must begin at a label
    // boundary, so notexample.com is not a placeholder, and it must reach the end of the name, so
    // example.com at the front of a longer host does not count. The same words in a path or query
    // are ignored.
    const std::pair<const char*, bool> rows[] = {
        {"https://firmware.tarnik.example/transfer/orva-sensors/orva-sensors.json", true},
        {"https://FIRMWARE.Tarnik.EXAMPLE./transfer/orva-sensors/orva-sensors.json", true},
        {"https://user@host.example:8443/x.json", true},
        {"https://example/x.json", true},
        {"https://downloads.example.com/x.json", true},
        {"https://example.org", true},
        {"https://firmware.tarnik.com/transfer/orva-sensors/orva-sensors.json", false},
        {"https://notexample.com/x.json", false},
        {"https://example.com.tarnik.com/x.json", false},
        {"https://host/path/example.com", false},
        {"https://host/x?next=a.example", false},
    };
    for (const auto& [url, placeholder] : rows) EXPECT_EQ(isPlaceholderAddress(url), placeholder) << url;
}

TEST(Catalogue, FindByFirmwareNumber) {
    auto c = parse(R"({"models": {
        "a": {"name": "A"},
        "b": {"name": "B", "firmware": {"number": 0}},
        "c": {"name": "C", "firmware": {"number": 769}}}})");
    ASSERT_TRUE(c) << c.error().message();
    // The lookup gives a null pointer when no model matches, so this must stop the test before the
    // next line dereferences it.
    ASSERT_TRUE(c->models.FindByFirmwareNumber(769));
    EXPECT_EQ(c->models.FindByFirmwareNumber(769)->name, "C");
    // Number 0 finds the model with firmware number 0, never the one without firmware.
    EXPECT_EQ(c->models.FindByFirmwareNumber(0)->name, "B");
    EXPECT_EQ(c->models.FindByFirmwareNumber(1), nullptr);
}

// ---- Downloads over HTTPS from a server the test starts.

class Download : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so tests may use
        // server_ without checking it.
        dir_ = test::makeTempDir("orva-https");
        ASSERT_FALSE(dir_.empty());
        server_ = std::make_unique<test::HttpsServer>(dir_);
    }
    void TearDown() override {
        // The server was created on this directory, so it is destroyed before the directory is
        // removed.
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    // With the default stall time of 30 s the 20 s total is reached first, so a test about
    // stalling has to pass a shorter value. The server must already exist, because its CA file is
    // what makes the client accept its certificate.
    CurlHttpClient client(std::chrono::milliseconds stall = 30s) {
        CurlHttpClient::Options o;
        o.caFile = server_->caFile();
        o.connectTimeout = 5s;
        o.stallTimeout = stall;
        o.totalTimeout = 20s;
        return CurlHttpClient(o);
    }

    std::filesystem::path dir_;
    std::unique_ptr<test::HttpsServer> server_;
    const std::string path_ = "/transfer/orva-sensors/orva-sensors.json";
};

TEST_F(Download, CatalogueAndPackage) {
    // The package address is built at run time from the running server and placed in the
    // catalogue, so the second download follows the url the first one delivered.
    server_->route(path_, Route::answer(200, withVariants(R"({"version": "1.5", "url": ")" + server_->url("/fw/a.zip") + R"("})")));
    server_->route("/fw/a.zip", Route::answer(200, std::string("PK\x03\x04 package", 12)));
    auto http = client();
    // The namespace is required: inside a TEST_F body the plain name Download means the fixture
    // class, not the function.
    auto c = catalogue::Download(Context::background(), http, server_->url(path_));
    ASSERT_TRUE(c) << c.error().message();
    FirmwareVariant* v = c->models.at("climate").firmware->GetLatestVariant();
    auto pkg = v->Download(Context::background(), http);
    ASSERT_TRUE(pkg) << pkg.error().message();
    EXPECT_EQ(std::string(pkg->begin(), pkg->end()), std::string("PK\x03\x04 package", 12));
}

TEST_F(Download, StatusAndValidationErrors) {
    auto http = client();
    // No route is registered yet, and the server answers such a path with 404. Each later route()
    // call for the same path replaces the answer before it.
    auto c = catalogue::Download(Context::background(), http, server_->url(path_));
    EXPECT_EQ(c.error().message(), "status error: 404");
    server_->route(path_, Route::answer(500, "oops"));
    EXPECT_EQ(catalogue::Download(Context::background(), http, server_->url(path_)).error().message(),
              "status error: 500");
    server_->route(path_, Route::answer(200, R"({"models": null})"));
    EXPECT_EQ(catalogue::Download(Context::background(), http, server_->url(path_)).error().message(),
              "field models in OrvaSensorsSchemaJson: required");

    FirmwareVariant v;
    // The variant has no url yet, so the error is about the missing address and not about a
    // status.
    EXPECT_EQ(v.Download(Context::background(), http).error().message(), "firmware download url missing");
    v.url = server_->url("/missing.zip");
    EXPECT_EQ(v.Download(Context::background(), http).error().message(), "status error: 404");
}

TEST_F(Download, AnySizeBoundIsOneLibcurlTakes) {
    // Every option must be taken or the download fails: the largest bound too.
    server_->route("/x", Route::answer(200, "x"));
    auto http = client();
    // Where size_t has 64 bits, its maximum does not fit libcurl's signed curl_off_t, so the bound
    // cannot be handed over unchanged.
    auto r = http.Get(server_->url("/x"), std::numeric_limits<size_t>::max());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "x");
}

TEST_F(Download, CancelledContextEndsTheDownload) {
    server_->route(path_, Route::silence());
    auto http = client();
    // Cancelled before: nothing is asked.
    auto [done, cancelDone] = withCancel(Context::background());
    cancelDone();
    auto r = http.Get(done, server_->url(path_), 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().same(ErrCanceled())) << r.error().message();
    // The request count separates a call that never reached the server from one that was sent and
    // then dropped.
    EXPECT_EQ(server_->requests(), 0);
    // Cancelled while the server keeps silent (the stall bound is far off).
    auto [ctx, cancel] = withCancel(Context::background());
    // The download below blocks this thread, so the cancel has to come from another one. The
    // lambda holds its own copy of the cancel function.
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(300ms);
        c();
    });
    auto c = catalogue::Download(ctx, http, server_->url(path_));
    // The join comes before the assertions because ASSERT returns from the test on failure, and
    // destroying a thread that is still joinable ends the whole program.
    t.join();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().same(ErrCanceled())) << c.error().message();
    FirmwareVariant v;
    v.url = server_->url(path_);
    // ctx is already cancelled here, so the package download must report the same error as the
    // catalogue download, even though the route is still silent.
    auto pkg = v.Download(ctx, http);
    ASSERT_FALSE(pkg);
    EXPECT_TRUE(pkg.error().same(ErrCanceled())) << pkg.error().message();
}

TEST_F(Download, RedirectsAreFollowedOverHttpsOnly) {
    server_->route("/old", Route::answer(302, "", server_->url("/new")));
    server_->route("/new", Route::answer(200, "moved"));
    auto http = client();
    auto r = http.Get(server_->url("/old"), 100);
    ASSERT_TRUE(r) << r.error().message();
    // The status is that of the final answer, not the 302 that led to it.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "moved");

    // The first request is valid HTTPS and only the redirect target is plain HTTP, so this tests
    // the rule for the second hop. The loop below tests the rule for addresses given directly.
    server_->route("/plain", Route::answer(302, "", fmt::format("http://127.0.0.1:{}/new", server_->port())));
    EXPECT_FALSE(http.Get(server_->url("/plain"), 100));
    // Addresses other than HTTPS are never fetched.
    for (std::string url : {fmt::format("http://127.0.0.1:{}/new", server_->port()), std::string("file:///etc/hostname")}) {
        auto p = http.Get(url, 100);
        ASSERT_FALSE(p) << url;
        // The text shows that the scheme itself was refused. A failed connection or an unreadable
        // file would also give an error, but a different one.
        EXPECT_NE(p.error().message().find("not supported"), std::string::npos) << p.error().message();
    }
}

TEST_F(Download, CertificateIsVerified) {
    server_->route("/x", Route::answer(200, "x"));
    // Without the test's CA the server is a stranger.
    CurlHttpClient::Options o;
    // The CA file exists but holds no certificates, so the client has nothing against which to
    // verify the server.
    o.caFile = (dir_ / "empty.pem").string();
    std::FILE* f = std::fopen(o.caFile.c_str(), "w");
    std::fclose(f);
    CurlHttpClient stranger(o);
    auto r = stranger.Get(server_->url("/x"), 100);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("GET " + server_->url("/x") + ": ", 0), 0u) << r.error().message();
    // The certificate holds for both names of the local host.
    auto http = client();
    EXPECT_TRUE(http.Get(fmt::format("https://localhost:{}/x", server_->port()), 100));
}

TEST_F(Download, SizeAndTimeAreBounded) {
    server_->route("/big", Route::answer(200, std::string(5000, 'x')));
    auto http = client(1s);
    // The body has 5000 bytes, so a bound of 4096 refuses it. The bound is inclusive: asking with
    // exactly 5000 below succeeds.
    auto r = http.Get(server_->url("/big"), 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET " + server_->url("/big") + ": response larger than 4096 bytes");
    EXPECT_TRUE(http.Get(server_->url("/big"), 5000));

    // A server that takes the request and never answers.
    server_->route(path_, Route::silence());
    // The client was made with a stall time of 1 s. The 15 s limit lies below its 20 s total, so
    // passing shows that the stall bound ended the download and not the total.
    auto t0 = std::chrono::steady_clock::now();
    auto c = catalogue::Download(Context::background(), http, server_->url(path_));
    ASSERT_FALSE(c);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "download not bounded in time";
    EXPECT_EQ(c.error().message().rfind("GET " + server_->url(path_) + ": ", 0), 0u) << c.error().message();

    // A host that takes the connection and never starts the TLS handshake.
    test::MuteListener mute;
    CurlHttpClient::Options o;
    o.connectTimeout = 1s;
    // This local client hides the fixture's client() function for the rest of the test. It needs
    // no CA file, since the handshake never gets as far as a certificate, and the connect time of
    // 1 s has to cover the TLS handshake as well as the TCP connection.
    CurlHttpClient client(o);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Get(fmt::format("https://127.0.0.1:{}/x", mute.port()), 100));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "connection not bounded in time";
}

}  // namespace
}  // namespace orva::catalogue
