// Recording of a run's traffic with the sensors: a HID access and a USB tree that
// pass everything through to the real (or simulated) ones and write what went
// by to a file of JSON lines, one line per event, as it happens.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "link/hid.h"
#include "topology/source.h"

namespace orva::link {

// The recording file format; a reader refuses a newer one. Version 2 added the
// interruption and the machine's answers about node access, the user and the
// node's holders: a reader of version 1 would skip them and replay another run.
inline constexpr int kRecordingVersion = 2;
inline constexpr const char* kRecordingFormat = "orva-recording";
// What stands in a written report for each byte of a password hash, and for
// the checksum computed over it.
inline constexpr const char* kHiddenByte = "??";

// Bytes as lower-case hex, two digits each, trailing zero bytes left out
// (reports are zero padded; the size is kept beside).
std::string reportHex(std::span<const uint8_t> bytes);
// The hex of a written output report (report number first) with the password
// hashes of configuration transfers and their checksums as kHiddenByte.
std::string writtenReportHex(std::span<const uint8_t> report);
// A command line with the passwords of the configuration commands (given as
// the next argument or after "=") replaced by kHiddenByte.
std::vector<std::string> withoutPasswords(std::vector<std::string> args);

// The file and the clock of one recording. Thread-safe: links of several
// threads write to it at once; every line goes out with one write.
class Recording {
public:
    // What the header says about the run beyond its command line: the
    // catalogue address and the public key firmware packages verify with.
    struct Settings {
        std::string catalogueUrl;
        std::optional<std::string> firmwareKey;
    };
    // Creates `file` (replacing one there) and writes the header.
    static Result<std::unique_ptr<Recording>> create(const std::string& file, const std::string& program,
                                                     const std::string& version, const std::vector<std::string>& args,
                                                     const Settings& settings);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // One event: `type` and the time since the start are added in front.
    void event(const std::string& type, json::Json fields);
    // The console interrupt (Ctrl-C): calls `cancel`, which ends the command,
    // and logs it before anything the command does about it, with the number
    // of results and messages written until the command learnt of it.
    void interrupt(const std::function<void()>& cancel);
    // Counts a result or message about to be written.
    void wrote() { ++writes_; }
    // The last line: the run's exit status.
    void end(int status);
    // The first failure to write the file, if any.
    Error failure() const;
    // A number for a new link, and for a new written report (both from 1).
    int nextLink();
    int nextReport();

private:
    Recording(int fd, std::string file);
    void writeLine(const json::Json& j);
    void writeLocked(const json::Json& j);  // with m_ held
    json::Json stamped(const std::string& type) const;

    int fd_;
    std::string file_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    mutable std::mutex m_;
    Error failure_;
    int links_ = 0;
    int reports_ = 0;
    std::atomic<uint64_t> writes_{0};
};

// HID access that records what passes through it to `inner`. The USB tree is
// used, when given, to write down each sensor's hub chain with its first
// enumeration.
class RecordingHidApi final : public HidApi {
public:
    RecordingHidApi(HidApi& inner, topology::UsbSource* usb, Recording& rec) : inner_(inner), usb_(usb), rec_(rec) {}

    std::vector<DeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override;
    Result<std::unique_ptr<HidDevice>> openPath(const std::string& path) override;
    // The machine's answers about who may use a node are recorded as they
    // come, for a replay of the doctor.
    Result<NodeAccess> nodeAccess(const std::string& path) override;
    Result<UserAccess> userAccess() override;
    Result<std::vector<NodeHolder>> nodeHolders(const std::string& path) override;

private:
    void deviceSeen(const DeviceInfo& d);

    HidApi& inner_;
    topology::UsbSource* usb_;
    Recording& rec_;
    std::mutex m_;
    std::map<std::string, json::Json> devices_;  // the device lines written, by path
    std::optional<std::vector<json::Json>> lastSeen_;
};

// A USB tree that records each question of the walk and the device lookup
// with its first answer.
class RecordingUsbSource final : public topology::UsbSource {
public:
    RecordingUsbSource(topology::UsbSource& inner, Recording& rec) : inner_(inner), rec_(rec) {}

    std::vector<uint32_t> HostControllers() override;
    Result<std::unique_ptr<topology::Node>> Open(const std::string& name) override;
    Result<std::string> RootHubName(topology::Node& hostController) override;
    Result<uint8_t> PortCount(topology::Node& hub) override;
    Result<topology::ConnectionInfo> Connection(topology::Node& hub, uint32_t port) override;
    Result<std::string> HubName(topology::Node& hub, uint32_t port) override;
    Result<std::string> DriverKeyName(topology::Node& hub, uint32_t port) override;
    Result<std::unique_ptr<topology::Device>> New(const std::string& instanceId) override;

    // Writes one answer the first time its question is asked.
    void answer(const std::string& op, const std::string& of, std::optional<uint32_t> port, const Error& err,
                json::Json value);

private:
    topology::UsbSource& inner_;
    Recording& rec_;
    std::mutex m_;
    std::set<std::string> asked_;
};

}  // namespace orva::link
