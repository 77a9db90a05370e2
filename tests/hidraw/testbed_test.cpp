// The mocked kernel itself: what an unplug and a restart leave in /sys and
// /dev, and no testbed folder left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "hidraw/testbed.h"
#include "support/eventually.h"

namespace orva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HidrawTestbed, UnplugRemovesNodeAndDeviceTreeAndPlugMakesThemAnew) {
    HidrawTestbed tb(R"({"sensors": [{"preset": "climate", "serial": 4101, "path": "/dev/hidraw4", "port": "2-1.3"}]})");
    const fs::path sys = tb.root() / "sys";
    const fs::path usb = sys / "bus/usb/devices/2-1.3";
    EXPECT_EQ(slurp(usb / "serial"), "4101\n");
    EXPECT_EQ(slurp(usb / "product"), "Qz7\n");
    EXPECT_EQ(slurp(usb / "devpath"), "1.3");
    EXPECT_EQ(slurp(sys / "bus/usb/devices/2-1/maxchild"), "4");  // a plain hub made for the port
    EXPECT_EQ(slurp(sys / "bus/usb/devices/2-1/2-1:1.0/2-1-port3/state"), "configured\n");
    EXPECT_TRUE(fs::is_symlink(tb.root() / "dev/hidraw4"));

    ASSERT_FALSE(tb.unplug("/dev/hidraw4"));
    EXPECT_FALSE(fs::exists(sys / "class/hidraw/hidraw4"));
    EXPECT_FALSE(fs::exists(usb));
    EXPECT_FALSE(fs::is_symlink(tb.root() / "dev/hidraw4"));
    EXPECT_EQ(slurp(sys / "bus/usb/devices/2-1/2-1:1.0/2-1-port3/state"), "not attached\n");

    ASSERT_FALSE(tb.plug("/dev/hidraw4"));
    EXPECT_EQ(slurp(usb / "serial"), "4101\n");
    EXPECT_TRUE(fs::is_symlink(tb.root() / "dev/hidraw4"));
}

TEST(HidrawTestbed, RestartIntoTheBootloaderComesBackAtTheSameNode) {
    HidrawTestbed tb(R"({"hubs": [{"type": "oh1.16", "serial": 1234, "port": "1-3"}],
        "sensors": [{"preset": "climate", "serial": 4102, "path": "/dev/hidraw0", "hub": 1234, "front_port": 7}]})");
    const fs::path product = tb.root() / "sys/class/hidraw/hidraw0/device/../../product";
    EXPECT_EQ(slurp(product), "Qz7\n");

    auto r = tb.run({"reset"});  // code 10: into the bootloader
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(eventually([&] { return slurp(product) == "Qz7 Bootloader\n"; }, 5s)) << slurp(product);
    EXPECT_EQ(tb.usbDeviceOf("/dev/hidraw0"), "1-3.2.4");
    EXPECT_EQ(tb.sensor("/dev/hidraw0")->resetCount(), 1u);
    // hidapi lists it anew, under the bootloader's name.
    auto list = tb.run({"list", "--format", "json"});
    ASSERT_TRUE(list.exited(0)) << list.err;
    auto usb = nlohmann::json::parse(list.out)["4102"]["usb"];
    EXPECT_EQ(usb["product"], "Qz7 Bootloader") << list.out;
    EXPECT_EQ(usb["path"], "/dev/hidraw0");
    EXPECT_EQ(usb["chain"], "1-3-2-4");
}

// hidraw queues reports per open file: what came after the program closed the
// node is not read by the next program that opens it.
TEST(HidrawTestbed, AnswerNobodyReadIsNotTheNextRunsAnswer) {
    HidrawTestbed tb(R"({"sensors": [{"preset": "climate", "serial": 4104, "path": "/dev/hidraw0", "port": "1-1"}],
                         "timeline": [{"at_ms": 0, "event": "late_response", "path": "/dev/hidraw0", "ms": 700}]})");
    auto late = tb.run({"discover"});
    EXPECT_TRUE(late.exited(1)) << late.err;
    EXPECT_TRUE(late.err.find("rx timeout") != std::string::npos) << late.err;
    std::this_thread::sleep_for(400ms);  // the late answer is in the node now
    auto next = tb.run({"-vvv", "discover"});
    EXPECT_TRUE(next.exited(0)) << next.err;
    const size_t sent = next.err.find("<<< [4104]");
    const size_t got = next.err.find(">>> [4104]");
    ASSERT_NE(sent, std::string::npos) << next.err;
    EXPECT_LT(sent, got) << next.err;
    EXPECT_EQ(next.err.find(">>>", got + 1), std::string::npos) << next.err;
}

TEST(HidrawTestbed, LeavesNoFolderAndRemovesThoseOfEndedProcesses) {
    const fs::path tmp = fs::temp_directory_path();
    // A folder of a test process that has ended, and one of a process that runs.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const fs::path stale = tmp / (kTestbedFolderPrefix + std::to_string(child));
    const fs::path running = tmp / (kTestbedFolderPrefix + std::to_string(::getppid()));
    const bool runningWasThere = fs::exists(running);
    fs::create_directories(stale / "umockdev.XXXX/sys");
    fs::create_directories(running);
    const fs::path mine = tmp / (kTestbedFolderPrefix + std::to_string(::getpid()));

    fs::path root;
    {
        HidrawTestbed tb(R"({"sensors": [{"preset": "climate", "serial": 4103, "path": "/dev/hidraw0", "port": "1-1"}]})");
        root = tb.root();
        EXPECT_EQ(root.parent_path(), mine);
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(fs::exists(running));
        EXPECT_TRUE(tb.run({"discover"}).exited(0));
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(mine));
    if (!runningWasThere) fs::remove(running);
}

}  // namespace
}  // namespace orva::test
