// Recording of a run's traffic with the sensors, written as JSON lines while
// the run goes on, so that a crash or an unplugged sensor still leaves every
// line up to that moment in the file.
#include "link/recorder.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

#include "protocol/config_transfer.h"
#include "protocol/packet.h"
#include "topology/portinfo.h"

namespace orva::link {

namespace {

// Where the packet starts in an output report (after the report number), and
// the bytes before its data: address, command, length.
constexpr size_t kReportNumberSize = 1;
constexpr size_t kPacketHead = 3;

}  // namespace

// Trailing zero bytes are left out, zeros in between stay: 01 00 a0 00 00 gives "0100a0", and a
// report of zeros gives an empty string. The read and write events store the size beside it, from
// which the full report can be restored.
std::string reportHex(std::span<const uint8_t> bytes) {
    size_t n = bytes.size();
    while (n > 0 && bytes[n - 1] == 0) --n;
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

// Decodes the packet behind the report number to learn how many of its last data bytes belong to a
// password hash. A report that does not decode, or has no such bytes, comes back as plain hex.
std::string writtenReportHex(std::span<const uint8_t> report) {
    std::string hex = reportHex(report);
    if (report.size() <= kReportNumberSize) return hex;
    protocol::TxResult tx = protocol::TxPkgFromData(report.subspan(kReportNumberSize));
    if (!tx.Pkg) return hex;
    const size_t secret = protocol::passwordTail(tx.Pkg->Cmd, tx.Pkg->Data);
    if (secret == 0) return hex;
    // The hash and the checksum after it: a checksum over a hash would let a
    // guessed password be tried against the file.
    const size_t from = kReportNumberSize + kPacketHead + tx.Pkg->Data.size() - secret;
    // With 20 data bytes of which the last 16 are the hash, from is 1 + 3 + 20 - 16 = 8 and to is
    // 8 + 16 + 1 = 25: bytes 8 to 23 are the hash and byte 24 is the checksum. The limit keeps a
    // report that ends earlier from being overrun.
    const size_t to = std::min(from + secret + 1, report.size());
    if (hex.size() < 2 * to) hex.resize(2 * to, '0');  // a zero byte among them was trimmed
    // Byte i sits at characters 2i and 2i + 1. This holds for the bytes after it only while
    // kHiddenByte is two characters long.
    for (size_t i = from; i < to; ++i) hex.replace(2 * i, 2, kHiddenByte);
    return hex;
}

// Handles both spellings of an option: in "--pw x" the following argument is replaced, in "--pw=x"
// the part after the sign. The option itself stays readable. The list is taken by value, so the
// caller's arguments keep their text.
std::vector<std::string> withoutPasswords(std::vector<std::string> args) {
    // Their hashes match any bytes in a replay, so the line still replays.
    static const char* const kPasswordOptions[] = {"--password", "--pw", "--lock", "--unlock"};
    bool next = false;
    for (std::string& a : args) {
        // Tested before the "--" below, so that a value which happens to be "--" is replaced too
        // and does not end the search.
        if (next) {
            a = kHiddenByte;
            next = false;
            continue;
        }
        // What follows a bare "--" is not an option, so the rest is kept as it stands.
        if (a == "--") break;
        for (const char* o : kPasswordOptions) {
            // An exact match or the name followed by "=" is required, so "--locked" is not taken
            // for "--lock".
            if (a == o) next = true;
            else if (a.starts_with(std::string(o) + "=")) a = std::string(o) + "=" + kHiddenByte;
        }
    }
    return args;
}

// ---- Recording

Result<std::unique_ptr<Recording>> Recording::create(const std::string& file, const std::string& program,
                                                     const std::string& version, const std::vector<std::string>& args,
                                                     const Settings& settings) {
#ifdef _WIN32
    const std::u16string name = text::toUtf16(file);
    // Binary mode keeps "\n" a single byte, and the file is not passed on to child processes. An
    // existing file of this name is emptied.
    int fd = ::_wopen(reinterpret_cast<const wchar_t*>(name.c_str()), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
#else
    // An existing file is emptied. Close-on-exec keeps the descriptor out of programs started
    // during the run.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
    if (fd < 0) return errorf("record: {}: {}", file, std::strerror(errno));
    // The recording owns the descriptor from here on, so each return below closes it when it drops
    // rec.
    std::unique_ptr<Recording> rec(new Recording(fd, file));
    json::Json h;
    h["type"] = "header";
    h["format"] = kRecordingFormat;
    h["version"] = kRecordingVersion;
    h["program"] = program;
    h["program_version"] = version;
    h["command_line"] = args;
    h["catalogue_url"] = settings.catalogueUrl;
    if (settings.firmwareKey) h["firmware_key"] = *settings.firmwareKey;
    h["secrets"] = fmt::format(
        "password hashes in written reports, and the checksum after them, are replaced by \"{}\" per byte",
        kHiddenByte);
    rec->writeLine(h);
    // Writing the header also tries the file out: a full disk, say, fails here and not at the
    // first event.
    if (Error e = rec->failure()) return e;
    return rec;
}

Recording::Recording(int fd, std::string file) : fd_(fd), file_(std::move(file)) {}

// Lines go straight to the descriptor without a buffer of this class, so nothing has to be flushed
// first.
Recording::~Recording() { ::close(fd_); }

void Recording::writeLine(const json::Json& j) {
    std::lock_guard lock(m_);
    writeLocked(j);
}

// The caller holds m_, which keeps the pieces of one line together. Text that is not valid UTF-8
// gets replacement characters, as dump would otherwise throw.
void Recording::writeLocked(const json::Json& j) {
    const std::string line = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
    // The first failure is kept and stops further writing, so no later line follows one that was
    // cut short.
    if (failure_) return;
    size_t done = 0;
    while (done < line.size()) {
        // At most 2^30 bytes go into one call, so the count fits an unsigned.
        const auto chunk = static_cast<unsigned>(std::min(line.size() - done, size_t{1} << 30));
        ssize_t n = ::write(fd_, line.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure as well; going on would repeat the same call without
        // getting further.
        if (n <= 0) {
            failure_ = errorf("record: {}: {}", file_, n < 0 ? std::strerror(errno) : "nothing written");
            return;
        }
        // A write may take only part: if 60 of 100 bytes went out, the next round starts at byte
        // 60.
        done += static_cast<size_t>(n);
    }
}

json::Json Recording::stamped(const std::string& type) const {
    json::Json j;
    j["type"] = type;
    // The steady clock does not jump when the system's time is set, so differences between lines
    // are true durations.
    j["t_us"] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
    return j;
}

void Recording::event(const std::string& type, json::Json fields) {
    json::Json j = stamped(type);
    // The fields are added after type and time, so a field named "type" or "t_us" would overwrite
    // the stamp.
    for (auto& [k, v] : fields.items()) j[k] = std::move(v);
    writeLine(j);
}

void Recording::interrupt(const std::function<void()>& cancel) {
    // Under the file's lock: what the command does about the interrupt is
    // logged after it. The results are counted once the command can see it,
    // so that one written while the interrupt came counts too.
    std::lock_guard lock(m_);
    // The stamp is taken before cancel, so the time is that of the interrupt and not of its
    // handling. cancel runs with m_ held and must not call event, failure or another method that
    // takes m_.
    json::Json j = stamped("interrupt");
    cancel();
    j["writes_out"] = writes_.load();
    writeLocked(j);
}

void Recording::end(int status) { event("end", {{"status", status}}); }

Error Recording::failure() const {
    std::lock_guard lock(m_);
    return failure_;
}

int Recording::nextLink() {
    std::lock_guard lock(m_);
    // Counting under the lock gives two links opened at once different numbers.
    return ++links_;
}

int Recording::nextReport() {
    std::lock_guard lock(m_);
    return ++reports_;
}

// ---- HID

namespace {

// Also the measure of whether a device has changed: deviceSeen and enumerate compare these
// objects, so a field added here takes part in both comparisons.
json::Json deviceJson(const DeviceInfo& d) {
    return {{"path", d.Path},          {"vendor_id", d.VendorID},  {"product_id", d.ProductID},
            {"release", d.Release},    {"serial", d.Serial},       {"manufacturer", d.Manufacturer},
            {"product", d.Product},    {"usage_page", d.UsagePage}, {"usage", d.Usage},
            {"interface", d.Interface}, {"bus_type", d.BusType}};
}

// One open device: every report both ways, and the read time-outs in runs (the
// links' watch and every exchange poll now and then; a line each would bury the rest).
class RecordingHidDevice final : public HidDevice {
public:
    // Keeps a reference to the recording, which must outlive the device because even the
    // destructor writes to it.
    RecordingHidDevice(std::unique_ptr<HidDevice> inner, Recording& rec, int link)
        : inner_(std::move(inner)), rec_(rec), link_(link) {}
    ~RecordingHidDevice() override {
        // The last run of time-outs goes out before the close line. The inner device is destroyed
        // after this body, so its closing comes later than the line.
        endTimeouts();
        rec_.event("close", {{"link", link_}});
    }

    // A quick sensor's answer can be read before the write that asked for it
    // returns: the write is logged under the order lock before a read may log
    // what came after it.
    Error write(std::span<const uint8_t> report) override {
        std::lock_guard order(order_);
        endTimeouts();
        // The report gets its number before it is sent. The line itself is written after the inner
        // write returns, with the error added if there was one, so a failed write is recorded too.
        json::Json j{{"link", link_}, {"n", rec_.nextReport()}, {"size", report.size()}, {"data", writtenReportHex(report)}};
        Error e = inner_->write(report);
        if (e) j["error"] = e.message();
        rec_.event("write", std::move(j));
        return e;
    }

    Result<size_t> read(std::span<uint8_t> buf, int timeoutMs) override {
        // Waits without the order lock; otherwise a write from another thread would be held up for
        // as long as the read's time-out.
        auto r = inner_->read(buf, timeoutMs);
        // An empty read is only counted. The count is written by endTimeouts before the next
        // write, report, loss or close.
        if (r && *r == 0) {
            std::lock_guard lock(m_);
            ++timeouts_;
            return r;
        }
        std::lock_guard order(order_);
        // The time-outs came before this report, so they are written first: three empty reads and
        // a report give one line with count 3, then the read line.
        endTimeouts();
        if (!r)
            rec_.event("unplug", {{"link", link_}, {"error", r.error().message()}});
        else
            rec_.event("read", {{"link", link_}, {"size", *r}, {"data", reportHex(buf.first(*r))}});
        return r;
    }

    const DeviceInfo& info() const override { return inner_->info(); }

private:
    void endTimeouts() {
        int n = 0;
        {
            // The count is taken and reset in one step under the lock, and the event is written
            // after the lock is released. A time-out counted meanwhile belongs to the next run.
            std::lock_guard lock(m_);
            std::swap(n, timeouts_);
        }
        if (n > 0) rec_.event("timeouts", {{"link", link_}, {"count", n}});
    }

    std::unique_ptr<HidDevice> inner_;
    Recording& rec_;
    int link_;
    std::mutex order_;  // a write and its logging, before the reads after it
    // Guards timeouts_. Where both locks are needed, order_ is taken first.
    std::mutex m_;
    int timeouts_ = 0;
};

}  // namespace

// Call with m_ held, as devices_ is read and changed here. A device gets a line when its path is
// new or its description differs from the last one seen there.
void RecordingHidApi::deviceSeen(const DeviceInfo& d) {
    json::Json j = deviceJson(d);
    auto it = devices_.find(d.Path);
    if (it != devices_.end() && it->second == j) return;
    // Stored before the chain and front port are added. The comparison above uses the bare
    // description, so storing the longer one would make the device look changed at the next call.
    devices_[d.Path] = j;
    if (usb_) {
        // The chain as the tree walk finds it, read from the machine's own tree
        // so that the walk's questions are not written twice.
        if (auto info = topology::GetInfoFromHidPath(*usb_, d.Path)) {
            // The chain is an extra: when the tree cannot be read, the device line is written
            // without it.
            j["chain"] = info->Chain.String();
            if (auto hub = info->Chain.OrvaHub()) j["front_port"] = *hub;
        }
    }
    rec_.event("device", std::move(j));
}

std::vector<DeviceInfo> RecordingHidApi::enumerate(uint16_t vendorId, uint16_t productId) {
    std::vector<DeviceInfo> found = inner_.enumerate(vendorId, productId);
    std::lock_guard lock(m_);
    std::vector<std::string> paths;
    std::vector<json::Json> seen;
    for (const DeviceInfo& d : found) {
        // Device lines are written before the enumerate line, so its paths refer to devices
        // already described.
        deviceSeen(d);
        paths.push_back(d.Path);
        seen.push_back(deviceJson(d));
    }
    // Only the enumerations that differ from the one before (a listener asks
    // twice a second); a sensor that came back as its bootloader differs.
    if (lastSeen_ != seen) {
        // The whole descriptions are compared, not the paths alone: the same path with another
        // product id gives a new line.
        rec_.event("enumerate", {{"vendor_id", vendorId}, {"product_id", productId}, {"paths", paths}});
        lastSeen_ = std::move(seen);
    }
    return found;
}

namespace {

const char* aclKind(AclEntry::Kind k) {
    switch (k) {
        case AclEntry::Kind::User: return "user";
        case AclEntry::Kind::Group: return "group";
        case AclEntry::Kind::Mask: return "mask";
    }
    // Reached only with a value outside the enumeration.
    return "";
}

// One answer of the machine: its value, or its error.
template <typename T>
json::Json answerJson(json::Json j, const Result<T>& r, json::Json value) {
    if (r)
        j["value"] = std::move(value);
    else
        j["error"] = r.error().message();
    return j;
}

}  // namespace

Result<NodeAccess> RecordingHidApi::nodeAccess(const std::string& path) {
    auto r = inner_.nodeAccess(path);
    json::Json v;
    if (r) {
        // Made an array explicitly, so that a node without a list is written with [] and not null.
        json::Json acl = json::Json::array();
        for (const AclEntry& e : r->acl)
            acl.push_back({{"kind", aclKind(e.kind)}, {"id", e.id}, {"name", e.name}, {"read", e.read}, {"write", e.write}});
        v = {{"mode", r->mode}, {"uid", r->uid},     {"gid", r->gid},
             {"owner", r->owner}, {"group", r->group}, {"acl", std::move(acl)}};
    }
    rec_.event("node", answerJson({{"path", path}}, r, std::move(v)));
    return r;
}

Result<UserAccess> RecordingHidApi::userAccess() {
    auto r = inner_.userAccess();
    json::Json v;
    if (r)
        v = {{"uid", r->uid}, {"name", r->name}, {"gids", r->gids}, {"groups", r->groups},
             {"account_groups", r->accountGroups}};
    // The question has no argument, so the line starts from an empty object and gets just the
    // value or the error.
    rec_.event("user", answerJson(json::Json::object(), r, std::move(v)));
    return r;
}

Result<std::vector<NodeHolder>> RecordingHidApi::nodeHolders(const std::string& path) {
    auto r = inner_.nodeHolders(path);
    // Starts as an array, so that a device nobody holds is written as [].
    json::Json v = json::Json::array();
    if (r) {
        for (const NodeHolder& h : *r) {
            // Another program's command line may carry a password of ours.
            std::vector<std::string> words;
            // Splits at every single space, so two spaces in a row give an empty word and joining
            // with spaces restores the same text. The last word, which has no space after it, ends
            // the loop.
            for (size_t at = 0;;) {
                const size_t sp = h.command.find(' ', at);
                words.push_back(h.command.substr(at, sp == std::string::npos ? sp : sp - at));
                if (sp == std::string::npos) break;
                at = sp + 1;
            }
            // The replacement affects the line in the file only; the caller gets r as the system
            // answered it.
            v.push_back({{"pid", h.pid}, {"command", fmt::format("{}", fmt::join(withoutPasswords(words), " "))}});
        }
    }
    rec_.event("holders", answerJson({{"path", path}}, r, std::move(v)));
    return r;
}

Result<std::unique_ptr<HidDevice>> RecordingHidApi::openPath(const std::string& path) {
    auto dev = inner_.openPath(path);
    if (!dev) {
        // A failed open is written with its path and error and uses up no link number.
        rec_.event("open", {{"path", path}, {"error", dev.error().message()}});
        return dev;
    }
    {
        std::lock_guard lock(m_);
        // The device may not have been enumerated before, so its description is written here if
        // needed, ahead of the open line.
        deviceSeen((*dev)->info());
    }
    const int link = rec_.nextLink();
    rec_.event("open", {{"link", link}, {"path", path}});
    // The caller gets the wrapper in place of the device, so its reads and writes pass through the
    // recording under this link number.
    return std::unique_ptr<HidDevice>(std::make_unique<RecordingHidDevice>(std::move(*dev), rec_, link));
}

// ---- USB tree

namespace {

// Carries the name a node was opened by, since later questions about the node must say in the file
// which one they concern.
class RecordedNode final : public topology::Node {
public:
    RecordedNode(std::unique_ptr<topology::Node> node, std::string nodeName)
        : inner(std::move(node)), name(std::move(nodeName)) {}
    std::unique_ptr<topology::Node> inner;
    std::string name;
};

class RecordedDevice final : public topology::Device {
public:
    RecordedDevice(std::unique_ptr<topology::Device> inner, std::string id, RecordingUsbSource& src)
        : inner_(std::move(inner)), id_(std::move(id)), src_(src) {}

    Result<std::unique_ptr<topology::Device>> Parent() override {
        auto p = inner_->Parent();
        // A parent is named by its way from the first device: the parent of "A" is "A/..", and
        // that one's parent is "A/../..".
        const std::string id = id_ + "/..";
        // Written before the error is returned, so the end of the chain is in the file too. A
        // success has no value, only the absence of an error.
        src_.answer("parent", id_, std::nullopt, p ? Error{} : p.error(), nullptr);
        if (!p) return p.error();
        return std::unique_ptr<topology::Device>(std::make_unique<RecordedDevice>(std::move(*p), id, src_));
    }

    Result<std::string> DriverKey() override {
        auto k = inner_->DriverKey();
        src_.answer("driver_key", id_, std::nullopt, k ? Error{} : k.error(), k ? json::Json(*k) : json::Json());
        return k;
    }

private:
    std::unique_ptr<topology::Device> inner_;
    std::string id_;
    RecordingUsbSource& src_;
};

// The cast is unchecked: the node must come from RecordingUsbSource::Open, which wraps what it
// returns in a RecordedNode.
RecordedNode& recorded(topology::Node& n) { return static_cast<RecordedNode&>(n); }

template <typename T>
json::Json valueOf(const Result<T>& r) {
    return r ? json::Json(*r) : json::Json();
}

}  // namespace

// Writes one answer of the tree, and each question only once: the first answer stands, and a
// repeated question adds no line even if the answer has changed since.
void RecordingUsbSource::answer(const std::string& op, const std::string& of, std::optional<uint32_t> port,
                                const Error& err, json::Json value) {
    // The line breaks keep the parts apart. Port 3 of hub H asked for its connection gives
    // "connection", "H" and "3"; a question without a port ends in an empty part.
    const std::string key = op + "\n" + of + "\n" + (port ? std::to_string(*port) : "");
    {
        std::lock_guard lock(m_);
        // The lock covers only the set of questions; the event is written after its release.
        if (!asked_.insert(key).second) return;
    }
    json::Json j{{"op", op}, {"of", of}};
    if (port) j["port"] = *port;
    // An error takes precedence over a value. With neither, the line says that the question
    // succeeded and had nothing to return.
    if (err)
        j["error"] = err.message();
    else if (!value.is_null())
        j["value"] = std::move(value);
    rec_.event("tree", std::move(j));
}

std::vector<uint32_t> RecordingUsbSource::HostControllers() {
    auto hcs = inner_.HostControllers();
    answer("host_controllers", "", std::nullopt, {}, hcs);
    return hcs;
}

Result<std::unique_ptr<topology::Node>> RecordingUsbSource::Open(const std::string& name) {
    auto n = inner_.Open(name);
    answer("open", name, std::nullopt, n ? Error{} : n.error(), nullptr);
    if (!n) return n.error();
    // The name goes into the wrapper, where the methods below find it again.
    return std::unique_ptr<topology::Node>(std::make_unique<RecordedNode>(std::move(*n), name));
}

Result<std::string> RecordingUsbSource::RootHubName(topology::Node& hc) {
    // The inner source must get its own node back, not the wrapper; the methods below that take a
    // hub unwrap it the same way.
    auto r = inner_.RootHubName(*recorded(hc).inner);
    answer("root_hub_name", recorded(hc).name, std::nullopt, r ? Error{} : r.error(), valueOf(r));
    return r;
}

Result<uint8_t> RecordingUsbSource::PortCount(topology::Node& hub) {
    auto r = inner_.PortCount(*recorded(hub).inner);
    answer("port_count", recorded(hub).name, std::nullopt, r ? Error{} : r.error(), valueOf(r));
    return r;
}

Result<topology::ConnectionInfo> RecordingUsbSource::Connection(topology::Node& hub, uint32_t port) {
    auto r = inner_.Connection(*recorded(hub).inner, port);
    json::Json v;
    if (r)
        v = {{"vendor_id", r->idVendor},
             {"product_id", r->idProduct},
             {"hub", r->DeviceIsHub},
             {"status", r->ConnectionStatus}};
    // The port is part of the question, so each port of a hub gets its own line.
    answer("connection", recorded(hub).name, port, r ? Error{} : r.error(), std::move(v));
    return r;
}

Result<std::string> RecordingUsbSource::HubName(topology::Node& hub, uint32_t port) {
    auto r = inner_.HubName(*recorded(hub).inner, port);
    answer("hub_name", recorded(hub).name, port, r ? Error{} : r.error(), valueOf(r));
    return r;
}

Result<std::string> RecordingUsbSource::DriverKeyName(topology::Node& hub, uint32_t port) {
    auto r = inner_.DriverKeyName(*recorded(hub).inner, port);
    answer("driver_key_name", recorded(hub).name, port, r ? Error{} : r.error(), valueOf(r));
    return r;
}

Result<std::unique_ptr<topology::Device>> RecordingUsbSource::New(const std::string& instanceId) {
    auto d = inner_.New(instanceId);
    answer("device", instanceId, std::nullopt, d ? Error{} : d.error(), nullptr);
    if (!d) return d.error();
    // The device keeps a reference to this source for its own answers, so the source must outlive
    // it.
    return std::unique_ptr<topology::Device>(std::make_unique<RecordedDevice>(std::move(*d), instanceId, *this));
}

}  // namespace orva::link
