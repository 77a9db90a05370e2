// Replay of a recorded run: the recorded sensors at their paths and in their
// USB tree, answering each report the program writes with the recorded answer
// after the recorded delay, as long as the program writes what was recorded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "catalogue/http.h"
#include "link/hid.h"
#include "topology/source.h"

namespace orva::sim {

// The newest recording format this replay reads.
inline constexpr int kReplayFormatVersion = 2;

class ReplayCore;

class Replay final : public link::HidApi {
public:
    // Reads a recording. Fails with a clear message for a file that is not
    // one, has a bad line, or comes from a newer format.
    static Result<std::unique_ptr<Replay>> load(const std::string& file);
    ~Replay() override;

    std::vector<link::DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override;
    Result<std::unique_ptr<link::HidDevice>> openPath(const std::string& path) override;
    // The machine's recorded answers about nodes and the user.
    Result<link::NodeAccess> nodeAccess(const std::string& path) override;
    Result<link::UserAccess> userAccess() override;
    Result<std::vector<link::NodeHolder>> nodeHolders(const std::string& path) override;

    // Calls `interrupt` when the recorded command was interrupted (Ctrl-C):
    // once everything recorded before the interrupt has happened and the
    // command has written as many results and messages as the recorded one
    // had.
    // What the sensors sent after the interrupt is held back until then.
    Error deliverInterruptTo(std::function<void()> interrupt);
    // To be called before each result or message the command writes.
    void wrote();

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
    std::thread interrupter_;
};

}  // namespace orva::sim
