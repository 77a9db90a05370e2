// The simulated maker's server: the catalogue, the packages it names, faults, and its scenario member.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/firmware_package.h"
#include "sim/maker_server.h"
#include "sim/scenario.h"

namespace orva::sim {
namespace {

// The scheme and host of this address matter to the tests: they take the place of ${server} in a
// catalogue, and a request to another host ends in a resolve error.
const std::string kUrl = "https://maker.test/transfer/orva-sensors/orva-sensors.json";
const std::string kClimate15 = "https://maker.test/transfer/orva-sensors/firmware/orva-climate-3-1.5.zip";

// The key comes from the process's own MakerKey, the one the server's packages verify against, so
// no copy of it has to be kept in step here.
protocol::FirmwarePublicKey simKey() { return *protocol::FirmwarePublicKey::parse(MakerKey::process().publicPem()); }

// Built from iterators and not from a C string, so a zero byte in a body does not cut the text
// short.
std::string text(const catalogue::HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// Opens and verifies a package as the program does.
Error verify(const Bytes& zip) {
    // A package that does not open returns here with the error of the opening, before its
    // signature is looked at. This keeps two faults apart: a missing entry ends at this step,
    // while a wrong signature opens normally and fails in BootloaderVerify.
    auto p = protocol::BootloaderOpenZip(zip);
    if (!p) return p.error();
    return protocol::BootloaderVerify(simKey(), p->desc, p->image, p->metadata);
}

TEST(MakerServer, ServesTheCatalogueWithItsOwnAddresses) {
    MakerServer s(kUrl, {});
    auto r = s.Get(kUrl, 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto c = nlohmann::json::parse(text(*r));
    const auto& variants = c["models"]["orva-climate-3"]["firmware"]["variants"];
    EXPECT_EQ(c["models"]["orva-climate-3"]["firmware"]["number"], 0x0301);
    EXPECT_EQ(variants.back()["url"], kClimate15);
    // Requests are counted by path, without scheme and host.
    EXPECT_EQ(s.requests("/transfer/orva-sensors/orva-sensors.json"), 1);
}

TEST(MakerServer, BuildsThePackageOfEachVariant) {
    MakerServer s(kUrl, {});
    auto r = s.Get(kClimate15, 16 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // An Error is true when it holds a failure, so false means that the package opened and its
    // signature matched.
    EXPECT_FALSE(verify(r->body));
    auto p = protocol::BootloaderOpenZip(r->body);
    ASSERT_TRUE(p);
    // The decoder takes the description without its last 64 bytes: one of 200 bytes leaves a body
    // of 136. The size is unsigned, so the subtraction needs a description of at least 64 bytes.
    auto d = decodeDescriptionBody(std::span(p->desc).first(p->desc.size() - 64));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->swNumber, 0x0301);
    EXPECT_EQ(d->swMajor, 1);
    EXPECT_EQ(d->swMinor, 5);
    // The image has this size when the configuration sets no image_size.
    EXPECT_EQ(p->image.size(), 8192u);
    // The same bytes on every request.
    EXPECT_EQ(s.Get(kClimate15, 16 << 20)->body, r->body);
    // An unknown name is an answer with a status and not a failed Get, so the result can be read
    // without a check.
    EXPECT_EQ(s.Get("https://maker.test/transfer/orva-sensors/firmware/none.zip", 100)->status, 404);
}

TEST(MakerServer, FailsAsTheScenarioSays) {
    auto cfg = parseMakerConfig(nlohmann::json::parse(R"({
        "catalogue_status": 503,
        "image_size": 300,
        "packages": {
            "orva-climate-3-1.5.zip": {"fault": "wrong_signature"},
            "orva-climate-3-1.4.zip": {"status": 500},
            "orva-vibe-4-2.1.zip": {"fault": "missing_entry", "image_size": 100}
        }})"), "maker");
    ASSERT_TRUE(cfg) << cfg.error().message();
    MakerServer s(kUrl, *cfg);
    // A status set by the scenario also arrives as an answer; only a transport failure makes Get
    // return an error.
    EXPECT_EQ(s.Get(kUrl, 1 << 20)->status, 503);
    EXPECT_EQ(verify(s.Get(kClimate15, 1 << 20)->body).message(), "signature verification failed");
    EXPECT_EQ(s.Get("https://maker.test/transfer/orva-sensors/firmware/orva-climate-3-1.4.zip", 1 << 20)->status, 500);
    EXPECT_EQ(verify(s.Get("https://maker.test/transfer/orva-sensors/firmware/orva-vibe-4-2.1.zip", 1 << 20)->body)
                  .message(),
              "No such file");
    // The image alone has 300 bytes here, so the package cannot fit into 100. The limit must give
    // an error and not a body cut at 100 bytes, which would look like a damaged package.
    auto small = s.Get(kClimate15, 100);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "GET " + kClimate15 + ": response larger than 100 bytes");
    // Another host is not this server.
    EXPECT_EQ(s.Get("https://elsewhere.test/x", 100).error().message(),
              "GET https://elsewhere.test/x: Could not resolve host: elsewhere.test");

    // An unreachable server fails for its own address with the same words as a foreign host gets
    // above.
    MakerServer gone(kUrl, *parseMakerConfig(nlohmann::json::parse(R"({"unreachable": true})"), "maker"));
    EXPECT_EQ(gone.Get(kUrl, 100).error().message(), "GET " + kUrl + ": Could not resolve host: maker.test");
}

TEST(MakerServer, CatalogueFromTheScenario) {
    auto cfg = parseMakerConfig(nlohmann::json::parse(R"({"catalogue": {"models": {"probe": {"name": "Probe",
        "firmware": {"number": 9, "variants": [{"version": "3.2", "url": "${server}/fw/probe.zip"}]}}}}})"), "maker");
    ASSERT_TRUE(cfg) << cfg.error().message();
    MakerServer s(kUrl, *cfg);
    auto c = nlohmann::json::parse(text(*s.Get(kUrl, 1 << 20)));
    // The placeholder stands for scheme and host only, so the path after it is kept as written and
    // need not lie below the catalogue's folder.
    EXPECT_EQ(c["models"]["probe"]["firmware"]["variants"][0]["url"], "https://maker.test/fw/probe.zip");
    // The server finds the package by the address in the catalogue, and takes the number 9 and the
    // version 3.2 for its description from the same entry.
    auto r = s.Get("https://maker.test/fw/probe.zip", 1 << 20);
    ASSERT_EQ(r->status, 200);
    auto p = protocol::BootloaderOpenZip(r->body);
    auto d = decodeDescriptionBody(std::span(p->desc).first(p->desc.size() - 64));
    EXPECT_EQ(d->swNumber, 9);
    EXPECT_EQ(d->swMajor, 3);
    EXPECT_EQ(d->swMinor, 2);
}

TEST(MakerServer, CatalogueTextIsServedByteForByte) {
    // A catalogue no JSON writer makes: nested deeper than any reader takes.
    const std::string deep = R"({"models": {"m": )" + std::string(50000, '[') + "\"${server}\"" + std::string(50000, ']') + "}}";
    nlohmann::json member;
    // The catalogue is set as a JSON string and not as an object. The nesting is then plain text
    // to the configuration reader, which would otherwise have to walk 50000 levels.
    member["catalogue"] = deep;
    auto cfg = parseMakerConfig(member, "maker");
    ASSERT_TRUE(cfg) << cfg.error().message();
    MakerServer s(kUrl, *cfg);
    auto r = s.Get(kUrl, 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    std::string want = deep;
    // The 9 is the length of the placeholder, which occurs once in the text. All other bytes must
    // come back unchanged.
    want.replace(want.find("${server}"), 9, "https://maker.test");
    EXPECT_EQ(text(*r), want);
    // It names no package.
    EXPECT_EQ(s.Get(kClimate15, 1 << 20)->status, 404);
}

TEST(MakerServer, DownloadAskedForWithACancelledContextGetsItsError) {
    MakerServer s(kUrl, {});
    auto [ctx, cancel] = withCancel(Context::background());
    // Cancelling before the call leaves no race: the context is already done when Get starts.
    cancel();
    auto c = s.Get(ctx, kUrl, 1 << 20);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().same(ErrCanceled()));
    // The cancelled call ends before it counts as a request.
    EXPECT_EQ(s.requests("/transfer/orva-sensors/orva-sensors.json"), 0);
}

TEST(MakerServer, HandMadePackageFromAFile) {
    // The process id keeps test runs that share the temporary directory from writing the same
    // file.
    const auto file = std::filesystem::temp_directory_path() / fmt::format("orva-maker-{}.zip", ::getpid());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the configuration is read.
    std::ofstream(file, std::ios::binary) << "PK hand-made";
    // Doubled braces are literal braces to fmt. The path goes through dump() to get its quotes and
    // escapes, so an odd temporary directory still gives valid JSON.
    auto cfg = parseMakerConfig(
        nlohmann::json::parse(fmt::format(R"({{"packages": {{"orva-climate-3-1.5.zip": {{"file": {}}}}}}})",
                                          nlohmann::json(file.string()).dump())),
        "maker");
    // The file is gone before the server exists, so its content must have been read while parsing
    // the configuration.
    std::filesystem::remove(file);
    ASSERT_TRUE(cfg) << cfg.error().message();
    MakerServer s(kUrl, *cfg);
    auto r = s.Get(kClimate15, 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // These bytes are no valid zip archive: a package given as a file is served as it is, without
    // being opened or signed.
    EXPECT_EQ(text(*r), "PK hand-made");
    auto missing = parseMakerConfig(nlohmann::json::parse(R"({"packages": {"a.zip": {"file": "/nonexistent/a.zip"}}})"),
                                    "maker");
    // An unreadable file is refused while parsing, with the package's name, and not at the first
    // download.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "maker: packages: \"a.zip\": package file /nonexistent/a.zip cannot be read");
}

TEST(MakerServer, ScenarioMember) {
    // Each pair holds a scenario and a part of the error it must give.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"sensors": [], "maker": {"status": 1}})", "maker: unknown member \"status\""},
        {R"({"sensors": [], "maker": {"packages": {"a.zip": {"fault": "odd"}}}})", "\"fault\" must be one of"},
        {R"({"sensors": [], "maker": {"catalogue_status": 42}})", "\"catalogue_status\" must be a whole number from 100 to 599"},
        {R"({"sensors": [], "maker": {"catalogue": []}})", "\"catalogue\" must be an object"},
        {R"({"sensors": [{"in_bootloader": 1}]})", "\"in_bootloader\" must be true or false"},
    };
    for (const auto& [doc, msg] : bad) {
        auto sc = parseScenario(doc, "test");
        ASSERT_FALSE(sc) << doc;
        // Only a part is searched for, because the full message also says which document and
        // member it is about.
        EXPECT_NE(sc.error().message().find(msg), std::string::npos) << sc.error().message();
    }
    auto sc = parseScenario(R"({"sensors": [{"preset": "climate", "in_bootloader": true, "application_erased": true,
        "bootloader_wait_every": 0, "bootloader_busy_ms": 5}], "maker": {"unreachable": true}})", "test");
    ASSERT_TRUE(sc) << sc.error().message();
    const auto& b = sc->sensors[0].config.bootloader;
    EXPECT_TRUE(b.startInBootloader);
    EXPECT_TRUE(b.applicationErased);
    // Zero is a valid value here and must arrive as zero, not be replaced by a default.
    EXPECT_EQ(b.waitEvery, 0u);
    EXPECT_EQ(b.busy, std::chrono::milliseconds(5));
    EXPECT_TRUE(sc->maker.unreachable);
}

}  // namespace
}  // namespace orva::sim
