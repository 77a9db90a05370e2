// What a recording keeps of a written report: everything but the password
// hashes of the configuration transfers and the checksum over them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "link/recorder.h"
#include "protocol/config_transfer.h"
#include "protocol/packet.h"
#include "support/temp_dir.h"

namespace orva::link {
namespace {

// An output report as the link writes it: report number 0, the packet, zeros.
std::vector<uint8_t> report(uint8_t cmd, std::vector<uint8_t> data) {
    protocol::OrvaTxPkg p;
    p.Addr = 1;
    p.Cmd = cmd;
    p.Data = std::move(data);
    p.Seq = 2;
    std::vector<uint8_t> r{0};
    auto packed = p.Pack();
    r.insert(r.end(), packed.begin(), packed.end());
    r.resize(65, 0);
    return r;
}

std::string hex(std::span<const uint8_t> b) {
    std::string s;
    for (uint8_t x : b) s += fmt::format("{:02x}", x);
    return s;
}

TEST(RecordedReport, PasswordHashesAndTheirChecksumAreHidden) {
    const std::vector<uint8_t> hash{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa};
    auto with = [&](std::vector<uint8_t> head) {
        head.insert(head.end(), hash.begin(), hash.end());
        return head;
    };
    const std::string kHidden(22, '?');  // ten hash bytes and the checksum
    struct Case {
        const char* what;
        uint8_t cmd;
        std::vector<uint8_t> data;
        size_t shown;  // report bytes kept before the hidden ones (npos: all)
    };
    const Case cases[] = {
        {"write Start with the unlock hash", protocol::kCmdUserConfig, with({1, 2, 0, 40, 0}), 1 + 3 + 5},
        {"write End with the lock hash", protocol::kCmdUserConfig, with({3}), 1 + 3 + 1},
        {"read Start with the unlock hash", protocol::kCmdCalibConfig, with({4}), 1 + 3 + 1},
        {"write Start without a hash", protocol::kCmdUserConfig, {1, 2, 0, 40, 0}, std::string::npos},
        {"write Data", protocol::kCmdUserConfig, with({2, 0, 0}), std::string::npos},
        {"another command", static_cast<uint8_t>(protocol::kCmdCalibConfig + 1), with({3}), std::string::npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = report(c.cmd, c.data);
        const std::string got = writtenReportHex(r);
        if (c.shown == std::string::npos) {
            EXPECT_EQ(got, reportHex(r));
            EXPECT_EQ(got.find('?'), std::string::npos);
            continue;
        }
        EXPECT_EQ(got, hex(std::span<const uint8_t>(r).first(c.shown)) + kHidden);
        EXPECT_EQ(got.find("a1a2"), std::string::npos);
    }
}

TEST(RecordedReport, TrailingZerosAreLeftOutOfTheHex) {
    const std::vector<uint8_t> r{0, 1, 0x41, 0x67, 0, 0, 0};
    EXPECT_EQ(reportHex(r), "00014167");
    EXPECT_EQ(reportHex(std::vector<uint8_t>(64, 0)), "");
}

// A sensor that answers while the write that asked is still returning.
class QuickDevice final : public HidDevice {
public:
    Error write(std::span<const uint8_t>) override {
        {
            std::lock_guard lk(m_);
            answered_ = true;
        }
        cv_.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return {};
    }
    Result<size_t> read(std::span<uint8_t> buf, int timeoutMs) override {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return answered_; })) return size_t{0};
        answered_ = false;
        buf[0] = 1;
        return size_t{1};
    }
    const DeviceInfo& info() const override { return info_; }

private:
    DeviceInfo info_ = [] {
        DeviceInfo d;
        d.Path = "/dev/hidraw0";
        return d;
    }();
    std::mutex m_;
    std::condition_variable cv_;
    bool answered_ = false;
};

class QuickApi final : public HidApi {
public:
    std::vector<DeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    Result<std::unique_ptr<HidDevice>> openPath(const std::string&) override {
        return std::unique_ptr<HidDevice>(std::make_unique<QuickDevice>());
    }
};

// A recording file in a directory of its own, removed with it.
class RecordingFile {
public:
    RecordingFile() {
        dir_ = test::makeTempDir("orva-recorder").string();
    }
    ~RecordingFile() {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string path() const { return dir_ + "/run.jsonl"; }
    std::string text() const {
        std::ifstream in(path());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string dir_;
};

TEST(RecordedReport, AWriteComesBeforeTheAnswerReadWhileItReturned) {
    RecordingFile file;
    {
        auto rec = Recording::create(file.path(), "orva-cmd", "v0", {"value"}, {});
        ASSERT_TRUE(rec) << rec.error().message();
        QuickApi quick;
        RecordingHidApi api(quick, nullptr, **rec);
        auto dev = api.openPath("/dev/hidraw0");
        ASSERT_TRUE(dev);
        std::thread reader([&] {
            std::vector<uint8_t> buf(64);
            (void)(*dev)->read(buf, 2000);
        });
        const std::vector<uint8_t> req{0, 1, 0x41, 0x67};
        EXPECT_FALSE((*dev)->write(req));
        reader.join();
    }
    std::istringstream in(file.text());
    std::vector<std::string> types;
    for (std::string line; std::getline(in, line);) {
        auto j = json::Json::parse(line);
        if (j.value("type", "") == "write" || j.value("type", "") == "read") types.push_back(j.value("type", ""));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"write", "read"}));
}

// A machine with another program holding the sensor, started with passwords.
class HeldApi final : public HidApi {
public:
    std::vector<DeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    Result<std::unique_ptr<HidDevice>> openPath(const std::string&) override { return Error::make("not here"); }
    Result<std::vector<NodeHolder>> nodeHolders(const std::string&) override {
        return std::vector<NodeHolder>{{4242, "orva-cmd config write-user --unlock sekret1 --lock=sekret2 doc.json"},
                                       {4343, "orva-cmd values -a"}};
    }
};

TEST(RecordedMachine, PasswordsOfOtherProgramsHoldingANodeStayOut) {
    RecordingFile file;
    {
        auto rec = Recording::create(file.path(), "orva-cmd", "v0", {"doctor"}, {});
        ASSERT_TRUE(rec) << rec.error().message();
        HeldApi held;
        RecordingHidApi api(held, nullptr, **rec);
        auto h = api.nodeHolders("/dev/hidraw0");
        ASSERT_TRUE(h);
        // The doctor itself still shows them as they are.
        EXPECT_EQ(h->at(0).command, "orva-cmd config write-user --unlock sekret1 --lock=sekret2 doc.json");
    }
    const std::string text = file.text();
    EXPECT_EQ(text.find("sekret"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"pid":4242,"command":"orva-cmd config write-user --unlock ?? --lock=?? doc.json"})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"pid":4343,"command":"orva-cmd values -a"})"), std::string::npos) << text;
}

}  // namespace
}  // namespace orva::link
