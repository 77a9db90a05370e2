// The firmware upgrade sequence: order of the bootloader steps, progress reports and where a failure stops it.
#include <gtest/gtest.h>

#include <tuple>

#include "device/orva_device.h"
#include "protocol/fake_bus.h"

namespace orva::device {
namespace {

using Bytes = std::vector<uint8_t>;
using protocol::testing::FakeBus;
using Report = std::tuple<int, int64_t, int64_t>;

struct Upgrade {
    std::shared_ptr<FakeBus> fake = std::make_shared<FakeBus>();
    OrvaDevice dev{protocol::CreateOrvabus(fake)};
    std::vector<Report> reports;

    void bl(uint16_t status) { fake->answerOk({static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)}); }
    // Begin, one Ok_Received per chunk, end: an object of n chunks accepted.
    void accept(size_t chunks) {
        bl(protocol::kBlOk);
        for (size_t i = 0; i < chunks; ++i) bl(protocol::kBlOkReceived);
        bl(protocol::kBlOk);
    }
    Error run(const Bytes& desc, const Bytes& image) {
        return dev.UpgradeFirmware(Context::background(), desc, image,
                                   [&](int step, int64_t done, int64_t total) { reports.emplace_back(step, done, total); });
    }
    // The bootloader operations sent, in order.
    Bytes ops() const {
        Bytes o;
        for (const auto& p : fake->sent) o.push_back(p.Data.empty() ? 0 : p.Data[0]);
        return o;
    }
};

TEST(UpgradeFirmware, ReportsEveryStep) {
    Upgrade u;
    u.accept(3);  // 120-byte description
    u.accept(2);  // 60-byte image
    u.bl(protocol::kBlOk);
    u.bl(protocol::kBlOkWait);
    ASSERT_FALSE(u.run(Bytes(120, 1), Bytes(60, 2)));
    EXPECT_EQ(u.reports, (std::vector<Report>{{1, 55, 120}, {1, 110, 120}, {1, 120, 120}, {2, 55, 60}, {2, 60, 60},
                                              {3, 0, 1}, {3, 1, 1}}));
    EXPECT_EQ(u.ops(), (Bytes{1, 2, 2, 2, 3, 1, 2, 2, 3, 4, 10}));
    EXPECT_EQ(u.fake->sent[0].Data[1], protocol::kBlTargetDescription);
    EXPECT_EQ(u.fake->sent[5].Data[1], protocol::kBlTargetImage);
}

TEST(UpgradeFirmware, ImageReceivedEarlyGoesOnToApply) {
    Upgrade u;
    u.accept(1);
    u.bl(protocol::kBlOk);
    u.bl(protocol::kBlImageReceived);
    u.bl(protocol::kBlOk);
    u.bl(protocol::kBlOk);
    u.bl(protocol::kBlOk);
    ASSERT_FALSE(u.run(Bytes(10, 1), Bytes(200, 2)));
    EXPECT_EQ(u.reports, (std::vector<Report>{{1, 10, 10}, {2, 55, 200}, {3, 0, 1}, {3, 1, 1}}));
}

TEST(UpgradeFirmware, FirstFailureStops) {
    struct Row {
        const char* name;
        std::function<void(Upgrade&)> script;
        std::string err;
        Bytes ops;
        size_t reports;
    };
    const Row rows[] = {
        {"description refused",
         [](Upgrade& u) { u.bl(52); },
         ".Begin: unexpected status received: Error_Cmd (Error_Cmd)", {1}, 0},
        {"image does not match its description",
         [](Upgrade& u) {
             u.accept(1);
             u.bl(protocol::kBlOk);
             u.bl(protocol::kBlErrorValidation);
         },
         ".Data: hash validation failed", {1, 2, 3, 1, 2}, 1},
        {"apply refused: no leave, no final report",
         [](Upgrade& u) {
             u.accept(1);
             u.accept(1);
             u.bl(133);
         },
         "unexpected status received: Error_Post_Validation (Error_Post_Validation)", {1, 2, 3, 1, 2, 3, 4}, 3},
        {"leave refused",
         [](Upgrade& u) {
             u.accept(1);
             u.accept(1);
             u.bl(protocol::kBlOk);
             u.bl(protocol::kBlOkReceived);
         },
         "unexpected status received: Ok_Received (Ok_Received)", {1, 2, 3, 1, 2, 3, 4, 10}, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Upgrade u;
        r.script(u);
        EXPECT_EQ(u.run(Bytes(10, 1), Bytes(10, 2)).message(), r.err);
        EXPECT_EQ(u.ops(), r.ops);
        EXPECT_EQ(u.reports.size(), r.reports);
    }
}

}  // namespace
}  // namespace orva::device
