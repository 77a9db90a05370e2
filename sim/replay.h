// Replay of a recorded run: the recorded sensors at their paths and in their
// USB tree, answering each report the program writes with the recorded answer
// after the recorded delay, as long as the program writes what was recorded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "catalogue/http.h"
#include "link/hid.h"
#include "topology/source.h"

namespace orva::sim {

// The newest recording format this replay reads.
inline constexpr int kReplayFormatVersion = 1;

class ReplayCore;

class Replay final : public link::HidApi {
public:
    // Reads a recording. Fails with a clear message for a file that is not
    // one, has a bad line, or comes from a newer format.
    static Result<std::unique_ptr<Replay>> load(const std::string& file);
    ~Replay() override;

    std::vector<link::DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override;
    Result<std::unique_ptr<link::HidDevice>> openPath(const std::string& path) override;

    // The recorded USB tree.
    topology::UsbSource& tree();
    // The recorded downloads, each address answered as it was, in order; none
    // when the recording has none.
    catalogue::HttpClient* downloads();
    // The key the recorded run verified firmware packages with, if it says.
    std::optional<std::string> firmwareKey() const;
    // The catalogue address of the recorded run, if it says.
    std::optional<std::string> catalogueUrl() const;

    // Called when the program's run has ended with `status`: what went wrong
    // with the replay (the first difference, the end of the recording, a
    // status other than the recorded one), or empty when it went through.
    std::string verdict(int status) const;

private:
    explicit Replay(std::shared_ptr<ReplayCore> core);
    std::shared_ptr<ReplayCore> core_;
    std::unique_ptr<topology::UsbSource> tree_;
    std::unique_ptr<catalogue::HttpClient> downloads_;
};

}  // namespace orva::sim
