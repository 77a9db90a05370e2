// The USB tree walk over the six tree operations of a source.
#include "topology/usbtreemap.h"

#include <atomic>
#include <regex>

namespace orva::topology {

namespace usbtreemap {

namespace {

// Stands in for "no logger", so the walk can log without null checks. Its address also serves as
// the mark by which port skips building JSON.
class Discard final : public Logger {
public:
    void errorLine(std::string_view) override {}
    void infoLine(std::string_view) override {}
};

Discard& discard() {
    static Discard d;
    return d;
}

std::atomic<Logger*>& installed() {
    // Atomic, so a logger can be swapped while another thread starts a walk. Only the pointer is
    // protected, not the logger's lifetime.
    static std::atomic<Logger*> l{&discard()};
    return l;
}

// The instance part of an external hub's device name: the part between the
// second and the third "#".
const std::regex& hubNamePattern() {
    // Group 3 is the instance: "USB#VID_0424&PID_2514#1-3#{...}" gives "1-3". The GUID part
    // matches lower-case letters only; a name that does not match still gets walked, but its
    // link's Serial stays empty.
    static const std::regex re(
        "USB#VID_([0-9a-fA-F]{4})&PID_([0-9a-fA-F]{4})#([^#]+)#\\{[a-h0-9]{8}-[a-h0-9]{4}-[a-h0-9]{4}-[a-h0-9]{4}-"
        "[a-h0-9]{12}\\}");
    return re;
}

// State of a single walk: run goes through the host controllers, iterateHubPorts and port handle
// one hub, and examHub leads back into iterateHubPorts for a hub below. One Chain is extended and
// shortened in place along the way, so whatever is kept must copy it.
class Walk {
public:
    Walk(TreeSource& src, std::optional<uint16_t> vid, std::optional<uint16_t> pid, Logger& log,
         std::vector<FailedPort>* failed)
        : src_(src), vid_(vid), pid_(pid), log_(log), failed_(failed) {}

    Treemap run() {
        // Host controllers and root hubs stay open until the whole walk has ended.
        std::vector<std::unique_ptr<Node>> open;
        for (uint32_t n : src_.HostControllers()) {
            auto hc = src_.Open(fmt::format("{}HCD{}", kDevicePrefix, n));
            if (!hc) continue;
            // Taken before the pointer moves into `open`. The node itself stays where it is, so
            // the reference remains valid even when the vector grows.
            Node& hcNode = **hc;
            open.push_back(std::move(*hc));
            // The chain counts host controllers from 1, so controller 0 starts chains with "1", as
            // in "1-3-2".
            const uint32_t idx = n + 1;
            auto name = src_.RootHubName(hcNode);
            if (!name) {
                log_.Errorf("[RootHub {}]: failed to get root hub name: '{}'\n", idx, name.error());
                continue;
            }
            log_.Infof("[RootHub {}]: {}\n", idx, *name);
            const std::string full = fmt::format("{}{}", kDevicePrefix, *name);
            auto root = src_.Open(full);
            if (!root) {
                log_.Errorf("[RootHub {}] failed to open device '{}': {}\n", idx, full, root.error());
                continue;
            }
            Node& rootNode = **root;
            open.push_back(std::move(*root));
            auto ports = src_.PortCount(rootNode);
            if (!ports) {
                log_.Errorf("[RootHub {}] failed to get note infos: {}\n", idx, ports.error());
                continue;
            }
            Chain chain;
            chain.Links.emplace_back().Idx = idx;
            chain.Links.back().Path = *name;
            iterateHubPorts(rootNode, *ports, chain);
        }
        // Moves the result out, so run is meant to be called once per Walk.
        return std::move(map_);
    }

private:
    void iterateHubPorts(Node& hub, uint32_t portCount, Chain& chain) {
        // Two spaces per link: ports of a root hub are indented by two, ports of a hub below it by
        // four.
        const std::string ind(2 * chain.Links.size(), ' ');
        // The counter is wider than the uint8_t that PortCount returns, so a hub with 255 ports
        // still ends the loop.
        for (uint32_t p = 1; p <= portCount; ++p) {
            // The port's chain: the hub's chain plus this port, shared down the recursion.
            chain.Links.emplace_back().Idx = p;
            port(hub, p, chain, ind);
            chain.Links.pop_back();
        }
    }

    // Expects the port's link to be the last of the chain already. The order of the tests matters:
    // hubs are descended into before status and ids are looked at, so the filters cannot hide
    // devices behind a hub.
    void port(Node& hub, uint32_t p, Chain& chain, const std::string& ind) {
        auto ci = src_.Connection(hub, p);
        if (!ci) {
            log_.Errorf("{}[Port {}] error getting node infos: {}\n", ind, p, ci.error());
            return;
        }
        Link& link = chain.Links.back();
        if (ci->DeviceIsHub) {
            log_.Infof("{}[Port {}] {}\n", ind, p, "USB Hub");
            auto name = src_.HubName(hub, p);
            if (!name) {
                log_.Errorf("{}[Port {}] error getting name: {}\n", ind, p, name.error());
                return;
            }
            std::smatch m;
            if (std::regex_search(*name, m, hubNamePattern())) link.Serial = m[3].str();
            link.Path = *name;
            link.Vid = ci->idVendor;
            link.Pid = ci->idProduct;
            // The recursion appends to chain.Links and may reallocate it, which would leave `link`
            // dangling. Fill the link before this call, since the levels below copy it into their
            // entries, and do not touch it afterwards.
            if (Error e = examHub(*name, chain)) log_.Errorf("{}[Port {}] error examining hub: {}\n", ind, p, e);
            return;
        }
        if (ci->ConnectionStatus == NoDeviceConnected) {
            log_.Infof("{}[Port {}] {}\n", ind, p, "NoDeviceConnected");
            return;
        }
        if (ci->ConnectionStatus != DeviceConnected) {
            // Comes before the id filters: a device that did not enumerate may have no ids (the
            // sysfs source reports 0), so failures are collected whatever vid and pid ask for.
            if (failed_) failed_->push_back(FailedPort{chain, ci->ConnectionStatus});
            return;
        }
        // An unset filter accepts everything; with both set, both have to match.
        if (vid_ && ci->idVendor != *vid_) return;
        if (pid_ && ci->idProduct != *pid_) return;
        auto key = src_.DriverKeyName(hub, p);
        if (!key) {
            log_.Errorf("{}[Port {}]: failed to get driver key: {}\n", ind, p, key.error());
            return;
        }
        // If a key turns up twice, the later port replaces the earlier entry.
        Entry& e = map_[*key];
        e = Entry{.Vid = ci->idVendor, .Pid = ci->idProduct, .Chain = chain};
        // The entry's JSON is built only for a logger that shows it.
        if (&log_ != &discard()) log_.Infof("{}[Port {}]: {}\n", ind, p, indented(e, ind + "  "));
    }

    // The hub stays open until its whole subtree is walked and closes on return. Only a failed
    // open or port count is returned; failures on ports below are logged where they occur.
    Error examHub(const std::string& name, Chain& chain) {
        auto hub = src_.Open(fmt::format("{}{}", kDevicePrefix, name));
        if (!hub) return hub.error();
        auto ports = src_.PortCount(**hub);
        if (!ports) return ports.error();
        iterateHubPorts(**hub, *ports, chain);
        return {};
    }

    // Indented JSON whose lines after the first start with `prefix`.
    static std::string indented(const Entry& e, const std::string& prefix) {
        // This conversion goes through the to_json overloads at the end of the namespace.
        std::string text = json::Json(e).dump(2);
        std::string out;
        for (char c : text) {
            out += c;
            if (c == '\n') out += prefix;
        }
        return out;
    }

    TreeSource& src_;
    std::optional<uint16_t> vid_, pid_;
    Logger& log_;
    std::vector<FailedPort>* failed_;
    Treemap map_;
};

}  // namespace

// The logger is not owned and must outlive every walk that uses it. BuildTreemap fetches it once
// at the start, so a change takes effect from the next walk on.
void SetLogger(Logger* l) { installed().store(l ? l : &discard()); }
Logger& logger() { return *installed().load(); }

Treemap BuildTreemap(TreeSource& src, std::optional<uint16_t> vid, std::optional<uint16_t> pid,
                     std::vector<FailedPort>* failed) {
    return Walk(src, vid, pid, logger(), failed).run();
}

std::string_view statusText(uint32_t status) {
    switch (status) {
        case NoDeviceConnected: return "no device";
        case DeviceConnected: return "connected";
        case DeviceFailedEnumeration: return "enumeration failed";
        case DeviceGeneralFailure: return "device failure";
        case DeviceCausedOvercurrent: return "over-current";
        case DeviceNotEnoughPower: return "not enough power";
        // The walk records every status other than 0 and 1 as failed, so numbers outside the enum
        // can arrive here.
        default: return "failed";
    }
}

void to_json(json::Json& j, const Link& l) {
    j = json::Json{{"Idx", l.Idx}, {"Vid", l.Vid}, {"Pid", l.Pid}, {"Serial", l.Serial}, {"Path", l.Path}};
}

void to_json(json::Json& j, const Entry& e) {
    // Created explicitly as an array, so a chain without links becomes [] and not null.
    json::Json chain = json::Json::array();
    for (const auto& l : e.Chain.Links) chain.push_back(l);
    j = json::Json{{"Vid", e.Vid}, {"Pid", e.Pid}, {"Chain", std::move(chain)}};
}

}  // namespace usbtreemap
}  // namespace orva::topology
