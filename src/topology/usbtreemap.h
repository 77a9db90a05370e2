// The USB tree walk: from every host controller through its root hub and all hubs
// below, a map from each connected device's key to its ids and chain of hub ports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "topology/source.h"

namespace orva::topology {

// The chain text of any list of links: every Idx in decimal, joined by "-".
template <typename L>
std::string chainText(const std::vector<L>& links) {
    std::string s;
    for (const auto& l : links) {
        if (!s.empty()) s += '-';
        s += std::to_string(l.Idx);
    }
    return s;
}

namespace usbtreemap {

// One step of a chain.
struct Link {
    uint32_t Idx = 0;    // root link: host controller number + 1; else the port on the previous hub
    uint16_t Vid = 0;    // ids of the external hub this link leads to, else 0
    uint16_t Pid = 0;
    std::string Serial;  // instance part of that hub's device name, when it has the hub-name form
    std::string Path;    // root link: the root hub's name; a hub link: the hub's device name
};

// The links from the root hub to a device.
struct Chain {
    std::vector<Link> Links;
    // "1-3-2"; empty for an empty chain.
    std::string String() const { return chainText(Links); }
};

// What the walk stores per device.
struct Entry {
    uint16_t Vid = 0;
    uint16_t Pid = 0;
    usbtreemap::Chain Chain;
};

// Device key -> entry.
using Treemap = std::map<std::string, Entry>;

// A port with a device on it that did not come up: its enumeration failed, it
// drew too much current or its hub could not give it power.
struct FailedPort {
    usbtreemap::Chain Chain;  // the chain to the port, the port last
    uint32_t Status = 0;      // ConnectionStatus
};

// The walk's log. The default discards everything; another one is installed
// only to see the walk at work (tests, diagnosis).
class Logger {
public:
    virtual ~Logger() = default;
    virtual void errorLine(std::string_view text) = 0;
    virtual void infoLine(std::string_view text) = 0;

    template <typename... A>
    void Errorf(fmt::format_string<A...> f, A&&... a) {
        errorLine(fmt::format(f, std::forward<A>(a)...));
    }
    template <typename... A>
    void Infof(fmt::format_string<A...> f, A&&... a) {
        infoLine(fmt::format(f, std::forward<A>(a)...));
    }
};

// The installed logger; nullptr puts back the discarding default.
void SetLogger(Logger* l);
Logger& logger();

// Walks the whole tree of `src` and returns every connected device that passes
// the filters (hubs are always descended into, never entered). Never fails:
// every failure is logged and skipped.
// With `failed`, the ports whose device did not come up are added to it in
// the walk's order.
Treemap BuildTreemap(TreeSource& src, std::optional<uint16_t> vid = std::nullopt,
                     std::optional<uint16_t> pid = std::nullopt, std::vector<FailedPort>* failed = nullptr);

// What a connection status says, in words ("enumeration failed").
std::string_view statusText(uint32_t status);

// The JSON of an entry with the member names Vid, Pid, Chain and per link Idx,
// Vid, Pid, Serial, Path (as the walk's log shows it).
void to_json(json::Json& j, const Link& l);
void to_json(json::Json& j, const Entry& e);

}  // namespace usbtreemap
}  // namespace orva::topology
