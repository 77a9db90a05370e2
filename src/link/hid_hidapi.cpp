// Placeholder until the hidapi side lands.
#include "link/hid.h"
namespace orva::link {
namespace {
class NoHid final : public HidApi {
public:
    std::vector<DeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    Result<std::unique_ptr<HidDevice>> openPath(const std::string&) override { return Error::make("hidapi: failed to open device"); }
};
}  // namespace
HidApi& hidapi() { static NoHid h; return h; }
}  // namespace orva::link
