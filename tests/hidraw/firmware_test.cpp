// firmware check and upgrade on hidapi's hidraw back-end: the catalogue and the
// package come over HTTPS from the simulated maker's server, the sensor restarts
// into its bootloader and back at the same node of the mocked kernel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "catalogue/https_server.h"
#include "hidraw/maker_site.h"
#include "hidraw/testbed.h"
#include "sim/firmware_package.h"
#include "sim/maker_server.h"
#include "support/eventually.h"
#include "support/sim_run.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The climate sensor (1.4; the maker has 1.5) on front port 7 of the maker's
// 16-port hub 1234 in root port 3.
const char* kOutdated = R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
  "sensors": [{"preset": "climate", "serial": 4401, "path": "/dev/hidraw0", "hub": 1234, "front_port": 7}]})";

ProcessResult runWithMaker(const HidrawTestbed& tb, const MakerSite& site, ProcessOptions o) {
    for (auto& [k, v] : site.env()) o.env[k] = v;
    return tb.runProgram(ORVA_CMD_TEST_MAKER_BIN, std::move(o));
}

ProcessResult runWithMaker(const HidrawTestbed& tb, const MakerSite& site, std::vector<std::string> args) {
    ProcessOptions o;
    o.args = std::move(args);
    return runWithMaker(tb, site, std::move(o));
}

std::string versionOf(const HidrawTestbed& tb, const std::string& serial) {
    auto r = tb.run({"--serial", serial, "info", "--format", "json", "--no-usb"});
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"("sw_minor":(\d+),"sw_major":(\d+))"))) return m[2].str() + "." + m[1].str();
    return "? " + r.out + r.err;
}

TEST(HidrawFirmware, CheckReportsTheChainAndFrontPortFromSysfs) {
    HidrawTestbed tb(kOutdated);
    MakerSite site(tb.root());
    auto r = runWithMaker(tb, site, {"firmware", "check"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Orva Climate 3: version: '1.4' -> '1.5' available\n"
              "  serial: 4401\n"
              "  usb path: /dev/hidraw0\n"
              "  chain: 1-3-2-4\n"
              "  orvahub:\n"
              "    type: Tarnik OrvaHub 1/16\n"
              "    serial: 1234\n"
              "    port: 7\n");
}

TEST(HidrawFirmware, UpgradeThroughTheBootloaderAtTheSameNode) {
    HidrawTestbed tb(kOutdated);
    MakerSite site(tb.root());
    const fs::path product = tb.root() / "sys/class/hidraw/hidraw0/device/../../product";
    ProcessOptions o;
    o.args = {"--no-progress-bar", "--serial", "4401", "firmware", "upgrade"};
    // What the kernel shows once the image is being written.
    std::string productWhileWriting, usbWhileWriting;
    o.onOutput = [&](const ProcessResult& sofar) {
        if (productWhileWriting.empty() && has(sofar.out, "2/3;")) {
            productWhileWriting = slurp(product);
            usbWhileWriting = tb.usbDeviceOf("/dev/hidraw0");
        }
    };
    auto r = runWithMaker(tb, site, o);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    auto ls = lines(r.out);
    ASSERT_GE(ls.size(), 4u) << r.out;
    for (const auto& l : ls) EXPECT_TRUE(std::regex_match(l, std::regex(R"([123]/3;\d+/\d+)"))) << l;
    EXPECT_TRUE(has(ls.front(), "1/3;")) << r.out;
    EXPECT_TRUE(has(r.out, "\n2/3;8192/8192\n")) << r.out;
    EXPECT_EQ(ls.back(), "3/3;1/1");

    EXPECT_EQ(productWhileWriting, "Qz7 Bootloader\n");
    EXPECT_EQ(usbWhileWriting, "1-3.2.4");
    // Back as the application, at the same node, with the new release.
    EXPECT_TRUE(eventually([&] { return slurp(product) == "Qz7\n"; }, 5s)) << slurp(product);
    EXPECT_EQ(tb.usbDeviceOf("/dev/hidraw0"), "1-3.2.4");
    EXPECT_EQ(versionOf(tb, "4401"), "1.5");
    r = runWithMaker(tb, site, {"firmware", "check"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "not outdate device found\n");
}

// The cable pulled while the image is written: the program tells the error
// hidapi gives at once; plugged in again, the sensor starts in its bootloader and
// the next run completes the upgrade.
TEST(HidrawFirmware, UnplugDuringTheImageThenTheNextRunCompletes) {
    HidrawTestbed tb(R"({"sensors": [{"preset": "climate", "serial": 4402, "path": "/dev/hidraw0", "port": "1-2",
                                      "unplugged_at_image_byte": 2000}]})");
    MakerSite site(tb.root());
    auto r = runWithMaker(tb, site, {"--no-progress-bar", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("an error occurred during the update: \\.Data: "
                                                   "(rx timeout|tx error: hidapi: No such device|hid device closed)\n")))
        << r.err;
    EXPECT_TRUE(has(r.out, "2/3;1980/8192\n")) << r.out;
    EXPECT_FALSE(has(r.out, "3/3;")) << r.out;
    EXPECT_EQ(tb.usbDeviceOf("/dev/hidraw0"), "");
    // The same sensor plugged in again, its cable whole.
    (void)tb.unplug("/dev/hidraw0");
    ASSERT_TRUE(tb.plug(sim::climateSensor(4402), "/dev/hidraw0", "1-2"));
    const fs::path product = tb.root() / "sys/class/hidraw/hidraw0/device/../../product";
    EXPECT_EQ(slurp(product), "Qz7 Bootloader\n");
    r = runWithMaker(tb, site, {"--no-progress-bar", "firmware", "upgrade"});
    ASSERT_TRUE(r.exited(0)) << r.err << r.out;
    EXPECT_TRUE(has(r.out, "\n3/3;1/1\n")) << r.out;
    EXPECT_TRUE(eventually([&] { return slurp(product) == "Qz7\n"; }, 5s)) << slurp(product);
    EXPECT_EQ(versionOf(tb, "4402"), "1.5");
}

// The real program verifies what it downloaded with the key it was built with:
// a package signed otherwise is refused before the sensor is restarted, so it
// goes on running its application.
TEST(HidrawFirmware, PackageWithAWrongSignatureIsRefused) {
    HidrawTestbed tb(kOutdated);
    sim::MakerConfig cfg;
    cfg.packages["orva-climate-3-1.5.zip"].fault = sim::PackageFault::WrongSignature;
    MakerSite site(tb.root(), cfg);
    auto r = runWithMaker(tb, site, {"--no-progress-bar", "--serial", "4401", "firmware", "upgrade"});
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error verifying firmware: signature verification failed\n");
    const fs::path product = tb.root() / "sys/class/hidraw/hidraw0/device/../../product";
    EXPECT_EQ(slurp(product), "Qz7\n");
    EXPECT_EQ(tb.usbDeviceOf("/dev/hidraw0"), "1-3.2.4");
    EXPECT_EQ(versionOf(tb, "4401"), "1.4");
}

}  // namespace
}  // namespace orva::test
