// firmware check, upgrade and bootloader run as processes against simulated sensors and the simulated maker's server.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <malloc.h>
#endif

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>

#include "build_settings.h"
#include "catalogue/orva_sensors.h"
#include "sim/firmware_package.h"
#include "support/process.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

// The climate sensor (1.4, outdated) on front port 7 of the maker's hub 1234,
// the vibration sensor (2.1, up to date) on a root port.
const char* kOnHub = R"({
  "hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-2"}],
  "sensors": [
    {"preset": "climate", "serial": 100234, "path": "/dev/hidraw3", "hub": 1234, "front_port": 7 %s},
    {"preset": "vibration", "serial": 100517, "path": "/dev/hidraw4", "port": "1-3"}
  ] %s
})";

std::string scenario(const std::string& climate = "", const std::string& rest = "") {
    std::string s = kOnHub;
    s.replace(s.find("%s"), 2, climate);
    s.replace(s.find("%s"), 2, rest);
    return s;
}

const std::string kReport =
    "Orva Climate 3: version: '1.4' -> '1.5' available\n"
    "  serial: 100234\n"
    "  usb path: /dev/hidraw3\n"
    "  chain: 1-2-2-4\n"
    "  orvahub:\n"
    "    type: Tarnik OrvaHub 1/16\n"
    "    serial: 1234\n"
    "    port: 7\n";

std::string product(const SimRun& sim, const std::string& serial) {
    auto r = sim.run({"--serial", serial, "info"});
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex("product: ([^\n]*)"))) return m[1];
    return "?";
}

std::string version(const SimRun& sim, const std::string& serial) {
    auto r = sim.run({"--serial", serial, "info", "--format", "json", "--no-usb"});
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"("sw_minor":(\d+),"sw_major":(\d+))"))) return m[2].str() + "." + m[1].str();
    return "? " + r.out + r.err;
}

// The progress lines of an upgrade of the climate sensor: a description of
// `desc` bytes and an 8192-byte image.
void expectProgressLines(const std::string& out) {
    auto ls = lines(out);
    ASSERT_GE(ls.size(), 6u) << out;
    std::regex line(R"((\d)/3;(\d+)/(\d+))");
    int last = 0;
    int64_t lastDone = 0;
    for (const auto& l : ls) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int step = std::stoi(m[1]);
        int64_t done = std::stoll(m[2]);
        ASSERT_GE(step, last) << l;
        if (step == last) {
            EXPECT_GT(done, lastDone) << l;
        }
        if (step == 2) {
            EXPECT_EQ(m[3], "8192");
        }
        last = step;
        lastDone = done;
    }
    EXPECT_EQ(ls.front().rfind("1/3;55/", 0), 0u);
    EXPECT_EQ(ls[ls.size() - 3], "2/3;8192/8192");
    EXPECT_EQ(ls[ls.size() - 2], "3/3;0/1");
    EXPECT_EQ(ls.back(), "3/3;1/1");
}

TEST(FirmwareCheck, ReportsTheOutdatedSensorWithItsChainAndHub) {
    SimRun sim(scenario());
    auto r = sim.run({"firmware", "check"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");
    // The global selection does not narrow the check.
    r = sim.run({"--serial", "100517", "firmware", "check"});
    EXPECT_EQ(r.out, kReport);
}

TEST(FirmwareCheck, BuiltInSetHasTheOutdatedSensorOnTheMakersHub) {
    SimRun sim;
    auto r = sim.run({"firmware", "check"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "");
}

TEST(FirmwareCheck, NothingOutdatedAndNoSensors) {
    SimRun sim(R"({"sensors": [{"preset": "vibration", "serial": 7, "path": "/dev/hidraw1"}]})");
    auto r = sim.run({"firmware", "check"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "not outdate device found\n");
    SimRun none(R"({"sensors": []})");
    r = none.run({"firmware", "check"});
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.err, "not outdate device found\n");
}

// The scenario's maker member serving `catalogue` as its bytes.
std::string servingText(const std::string& catalogue) {
    nlohmann::json maker;
    maker["catalogue"] = catalogue;
    return ", \"maker\": " + maker.dump();
}

std::string nested(size_t levels) {
    return R"({"models":{"m":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
}

TEST(FirmwareCheck, CatalogueFailures) {
    const std::pair<std::string, std::string> rows[] = {
        {R"(, "maker": {"catalogue_status": 503})", "error downloading sensors list: status error: 503\n"},
        {R"(, "maker": {"unreachable": true})",
         "error downloading sensors list: GET https://firmware.tarnik.example/transfer/orva-sensors/orva-sensors.json: "
         "Could not resolve host: firmware.tarnik.example\n"},
        {R"(, "maker": {"catalogue": {"models": null}})",
         "error downloading sensors list: field models in OrvaSensorsSchemaJson: required\n"},
        // A hundred kilobytes, fifty thousand levels deep: refused before it is built.
        {servingText(nested(50000)), "error downloading sensors list: json: document nested deeper than 64 levels\n"},
        // As deep as a document may be, but of the wrong type: an excerpt, not the value.
        {servingText(nested(62)),
         "error downloading sensors list: Model: cannot use " + std::string(37, '[') + "... as object\n"},
    };
    for (const auto& [maker, err] : rows) {
        SimRun sim(scenario("", maker));
        auto r = sim.run({"firmware", "check"});
        EXPECT_TRUE(r.exited(1)) << r.err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        // The upgrade reports it as a plain error.
        r = sim.run({"--serial", "100234", "firmware", "upgrade"});
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(product(sim, "100234"), "Qz7");
    }
}

// orva-cmd built with the placeholder catalogue address says so with the
// address it tried (a proxy that refuses makes the download fail at once,
// without a name lookup).
TEST(FirmwareCheck, SelfBuiltOrvaCmdNamesThePlaceholderAddress) {
    const std::string url = settings::kCatalogueUrl;
    if (!catalogue::isPlaceholderAddress(url)) GTEST_SKIP() << "built with the catalogue address " << url;
    ProcessOptions o;
    o.args = {"firmware", "check"};
    o.env = {{"https_proxy", "http://127.0.0.1:1"}, {"HTTPS_PROXY", std::nullopt}, {"ALL_PROXY", std::nullopt},
             {"all_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
    ProcessResult r = runProcess(ORVA_CMD_BIN, o);
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_TRUE(r.err.starts_with("error downloading sensors list: GET " + url + ": ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" (" + url + " is a placeholder: this orva-cmd was built without the maker's "
                                "catalogue address, build setting ORVA_CATALOGUE_URL)\n"))
        << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(FirmwareCheck, LibcurlThatRefusesAnOptionFailsClosed) {
    // A libcurl older than the HTTPS-only options: nothing is fetched without them.
#ifdef _WIN32
    GTEST_SKIP() << "the Windows programs have libcurl linked in: no older one can take its place";
#else
    ProcessOptions o;
    o.args = {"firmware", "check"};
    o.env["LD_LIBRARY_PATH"] = std::string(ORVA_OLD_LIBCURL_DIR);
    auto r = runProcess(ORVA_CMD_BIN, o);
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("error downloading sensors list: GET https://[^ ]+/transfer/orva-sensors/"
                                                   "orva-sensors\\.json: libcurl refuses CURLOPT_PROTOCOLS_STR: An unknown "
                                                   "option was passed in to libcurl( \\(.* is a placeholder: .*\\))?\n")))
        << r.err;
    EXPECT_EQ(r.out, "");
#endif
}

TEST(FirmwareCheck, CatalogueTextsAreShownNotObeyedByTheTerminal) {
    SimRun sim(scenario("", R"(, "maker": {"catalogue": {"models": {"c": {"name": "C", "firmware": {"number": 769,
        "variants": [{"version": "1.5\u001b[2J\u001b[31mEVIL\u0000", "url": "${server}/fw/c.zip"}]}}}}})"));
    auto r = sim.run({"firmware", "check"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(lines(r.out).at(0), "Orva Climate 3: version: '1.4' -> '1.5\\x1b[2J\\x1b[31mEVIL\\x00' available");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
}

TEST(FirmwareUpgrade, ProgressLinesThenNothingOutdated) {
    SimRun sim(scenario());
    auto r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    expectProgressLines(r.out);
    r = sim.run({"firmware", "check"});
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "not outdate device found\n");
    EXPECT_EQ(version(sim, "100234"), "1.5");
    // Output into a file (not a terminal) gives the lines as well.
    SimRun again(scenario());
    r = again.run({"--serial", "100234", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    expectProgressLines(r.out);
}

TEST(FirmwareUpgrade, ReaderThatGoesAwayOrFullDiskDoesNotCutTheUpgradeShort) {
    ORVA_NEEDS_POSIX_SHELL();
    SimRun sim(scenario());
    auto r = sim.shell(R"("$ORVA_SIM" --serial 100234 firmware upgrade | head -2; echo "status ${PIPESTATUS[0]}")");
    EXPECT_EQ(r.out, "1/3;55/115\n1/3;110/115\nstatus 0\n") << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(product(sim, "100234"), "Qz7");
    EXPECT_EQ(version(sim, "100234"), "1.5");
    // Progress that cannot be written does not stop the upgrade either, but
    // the run says so at its end.
    SimRun full(scenario());
    r = full.shell(R"("$ORVA_SIM" --serial 100234 firmware upgrade > /dev/full)");
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "error writing to standard output: No space left on device\n");
    EXPECT_EQ(version(full, "100234"), "1.5");
}

TEST(FirmwareUpgrade, UpToDateSensorIsNotRestarted) {
    SimRun sim(scenario());
    auto r = sim.run({"-vvv", "--serial", "100517", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "\nfirmware already up to date\n")) << r.err;
    EXPECT_FALSE(has(r.err, "(Reset)")) << r.err;
    EXPECT_EQ(product(sim, "100517"), "Qz7");
    // Forced, it is upgraded to the newest variant all the same.
    r = sim.run({"--no-progress-bar", "--serial", "100517", "firmware", "upgrade", "--force"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(has(r.out, "3/3;1/1\n")) << r.out;
    EXPECT_EQ(version(sim, "100517"), "2.1");
}

TEST(FirmwareBootloader, LeavesTheSensorInItsBootloaderForALaterUpgrade) {
    SimRun sim(scenario());
    auto r = sim.run({"--serial", "100234", "firmware", "bootloader"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(product(sim, "100234"), "Qz7 Bootloader");
    r = sim.run({"list"});
    EXPECT_TRUE(has(r.out, "    serial: \"100234\"\n    manufacturer: Tarnik\n    product: Qz7 Bootloader\n")) << r.out;
    EXPECT_EQ(countOf(r.out, "product: Qz7\n"), 1) << r.out;
    r = sim.run({"--serial", "100234", "firmware", "bootloader"});
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.err, "already in bootloader mode\n");
    // A second run upgrades it from there.
    r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    expectProgressLines(r.out);
    EXPECT_EQ(product(sim, "100234"), "Qz7");
    EXPECT_EQ(version(sim, "100234"), "1.5");
    // In its bootloader with the newest application it is only sent back.
    ASSERT_TRUE(sim.run({"--serial", "100234", "firmware", "bootloader"}).exited(0));
    r = sim.run({"--serial", "100234", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.err, "firmware already up to date\n");
    EXPECT_EQ(product(sim, "100234"), "Qz7");
}

std::string spoiled(const std::string& package) {
    return fmt::format(R"(, "maker": {{"packages": {{"orva-climate-3-1.5.zip": {}}}}})", package);
}

// Whether the run asked the sensor to restart (-vvv shows every request).
bool restarted(const ProcessResult& r) { return has(r.err, "(Reset)"); }

// What a run says last on standard error.
std::string lastLine(const std::string& err) {
    auto ls = lines(err);
    return ls.empty() ? std::string() : ls.back();
}

TEST(FirmwareUpgrade, PackageThatCannotBeHadOrDoesNotVerifyNeverRestartsTheSensor) {
    const std::pair<const char*, const char*> rows[] = {
        {R"({"fault": "wrong_signature"})", "error verifying firmware: signature verification failed"},
        {R"({"fault": "wrong_hash"})", "error verifying firmware: image hash does not match hash in metadata"},
        {R"({"fault": "missing_entry"})", "error decompressing firmware archive: No such file"},
        {R"({"status": 404})", "error downloading firmware archive: status error: 404"},
    };
    for (const auto& [package, err] : rows) {
        SCOPED_TRACE(package);
        SimRun sim(scenario("", spoiled(package)));
        auto r = sim.run({"-vvv", "--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
        EXPECT_TRUE(r.exited(1)) << r.err;
        EXPECT_EQ(lastLine(r.err), err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(restarted(r));
        EXPECT_EQ(product(sim, "100234"), "Qz7");
        EXPECT_EQ(version(sim, "100234"), "1.4");
    }
    // A variant without an address cannot be had either.
    SimRun sim(scenario("", R"(, "maker": {"catalogue": {"models": {"c": {"name": "Orva Climate 3",
        "firmware": {"number": 769, "variants": [{"version": "1.5"}]}}}}})"));
    auto r = sim.run({"--serial", "100234", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err, "error downloading firmware archive: firmware download url missing\n");
    EXPECT_EQ(product(sim, "100234"), "Qz7");
}

TEST(FirmwareUpgrade, SensorFoundInItsBootloaderStaysThereWhenThePackageFails) {
    const std::pair<const char*, const char*> rows[] = {
        {R"({"fault": "wrong_signature"})", "error verifying firmware: signature verification failed\n"},
        {R"({"fault": "missing_entry"})", "error decompressing firmware archive: No such file\n"},
        {R"({"status": 404})", "error downloading firmware archive: status error: 404\n"},
        // The bootloader finds out about an image that is not the described one.
        {R"({"fault": "image_mismatch"})", "an error occurred during the update: .Data: hash validation failed\n"},
    };
    for (const auto& [package, err] : rows) {
        SCOPED_TRACE(package);
        SimRun sim(scenario(R"(, "in_bootloader": true)", spoiled(package)));
        EXPECT_EQ(product(sim, "100234"), "Qz7 Bootloader");
        auto r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
        EXPECT_TRUE(r.exited(1)) << r.err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(product(sim, "100234"), "Qz7 Bootloader");
    }
}

TEST(FirmwareUpgrade, ImageTheBootloaderRejectsLeavesTheRestartedSensorInItsBootloader) {
    // Verified without metadata, so only the sensor can tell: the writing had begun.
    SimRun sim(scenario("", spoiled(R"({"fault": "image_mismatch"})")));
    auto r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err, "an error occurred during the update: .Data: hash validation failed\n");
    EXPECT_EQ(product(sim, "100234"), "Qz7 Bootloader");
    // A sound package then completes it.
    std::ofstream(sim.dir() / "scenario.json") << scenario();
    r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(version(sim, "100234"), "1.5");
}

TEST(FirmwareUpgrade, RestartedSensorWithNothingToInstallIsSentBackToItsApplication) {
    SimRun sim(scenario("", R"(, "maker": {"catalogue": {"models": {}}})"));
    auto r = sim.run({"-vvv", "--serial", "100234", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(lastLine(r.err), "nothing to update");
    // The bootloader may name another application than the one that ran, so
    // the sensor is asked; it then goes back.
    EXPECT_TRUE(restarted(r));
    EXPECT_EQ(product(sim, "100234"), "Qz7");
    EXPECT_EQ(version(sim, "100234"), "1.4");
    // A second run says the same and leaves it the same.
    r = sim.run({"--serial", "100234", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "nothing to update\n");
    EXPECT_EQ(product(sim, "100234"), "Qz7");
}

TEST(FirmwareUpgrade, CancelledRunDoesNotRestartTheSensor) {
    // Cancelled long before the sensor could be asked to restart: the three
    // exchanges that identify it take a tenth of a second each.
    for (const char* cmd : {"upgrade", "bootloader"}) {
        SCOPED_TRACE(cmd);
        SimRun sim(scenario(R"(, "latency_ms": 100)"));
        auto r = sim.run({"-vvv", "--exit-after", "1ms", "--serial", "100234", "firmware", cmd});
        EXPECT_TRUE(r.exited(1)) << r.err;
        EXPECT_TRUE(lastLine(r.err).ends_with("context canceled")) << r.err;
        EXPECT_FALSE(restarted(r)) << r.err;
        EXPECT_EQ(product(sim, "100234"), "Qz7");
        r = sim.run({"list"});
        EXPECT_EQ(countOf(r.out, "product: Qz7\n"), 2) << r.out;
    }
}

using Entries = std::vector<std::pair<std::string, sim::Bytes>>;

// A hand-made package the maker's server serves: `entries` zipped into a file
// of the run's folder (none: an empty file).
std::string handMade(const SimRun& sim, const Entries& entries) {
    const auto file = sim.dir() / "hand-made.zip";
    sim::Bytes zip = entries.empty() ? sim::Bytes() : sim::zipArchive(entries);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    return spoiled(fmt::format(R"({{"file": {}}})", nlohmann::json(file.string()).dump()));
}

TEST(FirmwareUpgrade, HostilePackagesAreRefusedWithinBoundedMemory) {
    // Signed with a key of this test, which orva-sim does not trust.
    const auto parts = sim::makePackageParts({0x0301, 1, 5, "release", 8192}, sim::MakerKey::process());
    // A JSON list of 30 million numbers: some 60 MiB unpacked from a few tens of kB.
    auto swollenJson = [] {
        sim::Bytes j(60u << 20, ',');
        j.front() = '[';
        for (size_t i = 1; i < j.size(); i += 2) j[i] = '0';
        j.back() = ']';
        return j;
    };
    struct Row {
        const char* name;
        std::function<Entries()> entries;  // made when needed, and let go before the run
        std::string err;
    };
    const Row rows[] = {
        {"empty", [] { return Entries{}; }, "error decompressing firmware archive: Not a zip archive"},
        {"swollen metadata",
         [&] { return Entries{{"application.dsc", parts.desc}, {"application.dat", parts.image}, {"application.json", swollenJson()}}; },
         "error verifying firmware: signature verification failed"},
        {"swollen description",
         [&] { return Entries{{"application.dsc", sim::Bytes(32u << 20, 0)}, {"application.dat", parts.image}}; },
         "error decompressing firmware archive: application.dsc: larger than 4096 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun sim(scenario());
        std::ofstream(sim.dir() / "scenario.json") << scenario("", handMade(sim, row.entries()));
#ifndef _WIN32
        // The child's peak counts from the fork: this process hands back what
        // making the package took first.
        ::malloc_trim(0);
#endif
        auto r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
        EXPECT_TRUE(r.exited(1)) << r.err;
        EXPECT_EQ(r.err, row.err + "\n");
        EXPECT_EQ(product(sim, "100234"), "Qz7");
        // Far below the image bound of 64 MiB; unpacked and parsed, the
        // metadata alone took more than a gigabyte.
        EXPECT_LT(r.peakRssKb, 64 * 1024) << "kB";
    }
}

TEST(FirmwareUpgrade, UnplugDuringTheImageThenALaterRunCompletes) {
    SimRun sim(scenario(R"(, "unplugged_at_image_byte": 2000)"));
    auto r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err.rfind("an error occurred during the update: .Data: ", 0), 0u) << r.err;
    EXPECT_TRUE(has(r.out, "2/3;1980/8192\n")) << r.out;
    EXPECT_FALSE(has(r.out, "3/3;")) << r.out;
    // Plugged in again (the next run, without the pulled cable) it starts in
    // its bootloader, its application gone, and the upgrade goes through.
    std::ofstream(sim.dir() / "scenario.json") << scenario();
    EXPECT_EQ(product(sim, "100234"), "Qz7 Bootloader");
    r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    expectProgressLines(r.out);
    EXPECT_EQ(version(sim, "100234"), "1.5");
}

TEST(FirmwareUpgrade, InterruptDuringTheImageLeavesTheBootloaderForALaterRun) {
    ORVA_NEEDS_INTERRUPTS();
    SimRun sim(scenario());
    ProcessOptions o;
    o.args = {"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"};
    o.interruptOnOutput = "2/3;";
    auto r = sim.run(o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.err, "an error occurred during the update: context canceled\n");
    EXPECT_EQ(product(sim, "100234"), "Qz7 Bootloader");
    r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(version(sim, "100234"), "1.5");
}

TEST(FirmwareUpgrade, ErasedApplicationIsFoundByItsProgrammedNumber) {
    SimRun sim(scenario(R"(, "application_erased": true)"));
    EXPECT_EQ(product(sim, "100234"), "Qz7 Bootloader");
    auto r = sim.run({"--no-progress-bar", "--serial", "100234", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(version(sim, "100234"), "1.5");
    // Nothing in the catalogue for its number: nothing to update, still in the bootloader.
    SimRun bare(scenario(R"(, "application_erased": true)", R"(, "maker": {"catalogue": {"models": {}}})"));
    r = bare.run({"--serial", "100234", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(r.err, "nothing to update\n");
    EXPECT_EQ(product(bare, "100234"), "Qz7 Bootloader");
}

}  // namespace
}  // namespace orva::test
