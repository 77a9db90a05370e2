// The doctor command: why a sensor is not found or cannot be used, and what to
// do about it. It only looks: nodes are opened for identification alone, and
// nothing is reset, written or stored.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "cli/doctor.h"
#include "cli/firmware.h"
#include "cli/output.h"
#include "cli/session.h"
#include "topology/portinfo.h"
#include "topology/usbtreemap.h"

namespace orva::cli {

namespace {

using doctor::AccessCause;

// One line of the diagnosis. Doctor collects these in the order its steps run and prints them in
// that order. Severity also decides the outcome: one "error" is enough for exit status 1, while
// "warning" and "info" leave the command successful.
struct Finding {
    std::string code;
    std::string severity;  // "error": needs the user's action; "warning"; "info"
    std::string path;      // the sensor's node, empty when it concerns no node
    std::string chain;     // where on the USB tree, when known
    std::string cause;     // node-no-access: one of the causes of doctor::explainNoAccess
    std::string message;
    std::vector<std::string> fix;
};

// What was learned about one enumerated hidraw node, filled step by step by examine, identify and
// firmware. An empty optional means the step was not reached or could not tell, which the reports
// keep apart from a negative answer.
struct SensorEntry {
    std::string path;
    std::string serial;
    std::string product;
    std::string usbDevice;  // the walk's key, empty when not found
    std::string chain;
    std::optional<topology::OrvaHub> hub;
    std::optional<link::NodeAccess> node;
    std::optional<std::vector<link::NodeHolder>> heldBy;  // other processes with the node open, when known
    bool opened = false;
    // Three states: unset when the node could not be opened, false when the session, Discover or
    // the description failed, true when both requests were answered.
    std::optional<bool> answered;
    double answerMs = 0;
    bool bootloader = false;
    std::optional<ApplicationVersion> firmware;
    std::string latest;  // newest firmware of the catalogue, when newer
    // Set only for a sensor that answered and runs its application; one in its bootloader answers
    // but does not count as usable.
    bool usable = false;
};

// Empty path, chain and cause are left out of the object, while fix is written even when it is
// empty, so a reader can iterate over it without a check.
void to_json(json::Json& j, const Finding& f) {
    j = json::Json{{"code", f.code}, {"severity", f.severity}};
    if (!f.path.empty()) j["path"] = f.path;
    if (!f.chain.empty()) j["chain"] = f.chain;
    if (!f.cause.empty()) j["cause"] = f.cause;
    j["message"] = f.message;
    j["fix"] = f.fix;
}

void to_json(json::Json& j, const SensorEntry& s) {
    j = json::Json{{"path", s.path}, {"serial", s.serial}, {"product", s.product}};
    if (!s.usbDevice.empty()) j["usb_device"] = s.usbDevice;
    if (!s.chain.empty()) j["chain"] = s.chain;
    if (s.hub) j["orva_hub"] = *s.hub;
    if (s.node) doctor::to_json(j["node"], *s.node);
    // An empty array says that no other process has the node open; a missing key says that this
    // could not be determined.
    if (s.heldBy) {
        j["held_by"] = json::Json::array();
        for (const auto& h : *s.heldBy) j["held_by"].push_back(json::Json{{"pid", h.pid}, {"command", h.command}});
    }
    j["opened"] = s.opened;
    if (s.answered) j["answered"] = *s.answered;
    // Rounded to one decimal: 12.345 becomes 123.45, then 123, then 12.3. The time is left out
    // after a failed exchange, although identify measures that too.
    if (s.answered && *s.answered) j["answer_ms"] = std::round(s.answerMs * 10) / 10;
    j["bootloader"] = s.bootloader;
    if (s.firmware) {
        j["firmware"] = json::Json{{"number", s.firmware->number},
                                   {"version", fmt::format("{}.{}", s.firmware->major, s.firmware->minor)}};
        if (!s.latest.empty()) j["firmware"]["latest"] = s.latest;
    }
    j["usable"] = s.usable;
}

// Gives for example "812 (foo), 900 (bar)", and an empty string for no holders.
std::string holdersText(const std::vector<link::NodeHolder>& holders) {
    std::vector<std::string> each;
    for (const auto& h : holders) each.push_back(fmt::format("{} ({})", h.pid, h.command));
    return fmt::format("{}", fmt::join(each, ", "));
}

// The hub part is added only when the chain passes through an OrvaHub. An empty chain gives an
// empty string even when a hub is passed.
std::string whereText(const std::string& chain, const std::optional<topology::OrvaHub>& hub) {
    if (chain.empty()) return "";
    std::string s = "chain " + chain;
    if (hub) s += fmt::format(" ({} serial {}, front port {})", hub->Type, hub->Serial, hub->Port);
    return s;
}

// Runs the diagnosis once and gathers its results in the members, which later steps and both
// printers read. Because state accumulates and is not cleared, each run needs its own object. It
// keeps references to the Command and its Platform, so both must outlive it.
class Doctor {
public:
    explicit Doctor(Command& c) : c_(c), p_(c.platform()) {}

    Error run() {
        const std::string format = c_.String("format");
        // A bad format is refused before any node is opened or any download starts.
        if (Error e = checkFormat(format)) return e;
        std::vector<std::string> dirs = c_.StringSlice("rules-dir");
        if (dirs.empty()) dirs = doctor::defaultRulesDirs();
        // Rules and user are read before the sensors are examined, since examine hands both to
        // explainNoAccess when a node is closed to the user.
        rules_ = doctor::scanUdevRules(dirs);
        if (auto u = p_.hid->userAccess()) user_ = std::move(*u);

        // The order matters: walk fills tree_, examine looks sensors up there and marks them in
        // seen_, and onBusWithoutNode reports what is left unmarked. firmware needs the versions
        // examine stored, and ruleFindings needs noAccess_.
        walk();
        for (const auto& info : p_.hid->enumerate(link::kOrvaVendorId, link::kOrvaProductId)) examine(info);
        onBusWithoutNode();
        firmware();
        ruleFindings();
        // Reported only when nothing at all was noticed. A port that failed or a sensor without a
        // node already has its own finding, and the advice to plug a sensor in would mislead
        // there.
        if (sensors_.empty() && failedPorts_ == 0 && orphans_ == 0)
            add({"no-sensor", "error", "", "", "",
                 fmt::format("no orva sensor (USB {:04x}:{:04x}) on the USB bus", link::kOrvaVendorId,
                             link::kOrvaProductId),
                 {"plug the sensor in, straight into the computer to begin with",
                  "try another cable: a cable for charging only carries no data"}});

        // Sensors without a node count as found but can't be usable. With two entries, one of them
        // usable, one orphan and two errors the text reads "3 sensors found, 1 usable; 2 findings
        // need your action". Failed ports appear among the findings but not in the number of
        // sensors.
        const size_t usable = std::count_if(sensors_.begin(), sensors_.end(), [](auto& s) { return s.usable; });
        const size_t actions =
            std::count_if(findings_.begin(), findings_.end(), [](auto& f) { return f.severity == "error"; });
        const std::string summary =
            fmt::format("{} sensor{} found, {} usable; {}", sensors_.size() + orphans_,
                        sensors_.size() + orphans_ == 1 ? "" : "s", usable,
                        actions == 0 ? std::string("nothing needs your action")
                                     : fmt::format("{} finding{} need{} your action", actions, actions == 1 ? "" : "s",
                                                   actions == 1 ? "s" : ""));
        if (format == "json") printJsonDocument(summary, usable, actions);
        else printText(summary);
        // The report has already been printed, so the error carries no message and only sets the
        // exit status.
        if (actions > 0) return exitError("", 1);
        return {};
    }

private:
    void add(Finding f) { findings_.push_back(std::move(f)); }

    void walk() {
        // Without a USB source tree_ stays empty: sensors are still examined through their nodes,
        // but without chain or hub, and no orphans can be found.
        if (!p_.usb) return;
        std::vector<topology::usbtreemap::FailedPort> failed;
        tree_ = topology::usbtreemap::BuildTreemap(*p_.usb, link::kOrvaVendorId, link::kOrvaProductId, &failed);
        for (const auto& f : failed) {
            auto chain = topology::chainOf(f.Chain);
            auto hub = chain.OrvaHub();
            // Keeps run from adding "no-sensor" when the only trace of a device is a port that
            // failed.
            ++failedPorts_;
            std::string where = whereText(chain.String(), hub ? std::optional(*hub) : std::nullopt);
            add({"port-failed", "error", "", chain.String(), "",
                 fmt::format("a device at {} did not come up: {}", where,
                             topology::usbtreemap::statusText(f.Status)),
                 {"plug the sensor in again, firmly", "try another cable",
                  hub ? "check the hub's power supply: the maker's hub needs its own supply for many sensors"
                      : "check the hub's power supply, or plug the sensor straight into the computer"}});
        }
    }

    // Examines one node from the outside first (place on the bus, permissions, holders) and opens
    // it last, so that these facts are there to explain a failed open. Each path through it stores
    // the entry, so a sensor that cannot be opened is still listed and counted.
    void examine(const link::DeviceInfo& info) {
        SensorEntry s;
        s.path = info.Path;
        s.serial = info.Serial;
        s.product = info.Product;
        if (p_.usb) {
            if (auto key = topology::UsbKeyOfHidPath(*p_.usb, info.Path)) {
                // A key that is missing from the tree leaves usbDevice and chain empty, and the
                // sensor is not marked as seen.
                if (auto it = tree_.find(*key); it != tree_.end()) {
                    s.usbDevice = *key;
                    seen_.push_back(*key);
                    auto chain = topology::chainOf(it->second.Chain);
                    s.chain = chain.String();
                    if (auto hub = chain.OrvaHub()) s.hub = *hub;
                }
            }
        }
        if (auto n = p_.hid->nodeAccess(info.Path)) s.node = std::move(*n);
        // Other openers before this one: hidraw lets several programs have the
        // node, and each gets every answer while their requests mix.
        if (auto h = p_.hid->nodeHolders(info.Path)) {
            s.heldBy = std::move(*h);
            // Only a warning: a shared node can still be opened and examined, so the steps below
            // go on.
            if (!s.heldBy->empty())
                add({"node-held", "warning", s.path, s.chain, "",
                     fmt::format("{} is open in {}: {}", s.path,
                                 s.heldBy->size() == 1 ? "another program" : "other programs", holdersText(*s.heldBy)),
                     {"close the other programs while this one uses the sensor: each program gets every answer "
                      "and their requests mix"}});
        }
        auto dev = p_.hid->openPath(info.Path);
        if (!dev) {
            if (permissionDenied(dev.error())) {
                // Node and user are passed as null when they could not be read.
                AccessCause why = doctor::explainNoAccess(s.node ? &*s.node : nullptr, user_ ? &*user_ : nullptr,
                                                          rules_, p_.program);
                // Raises the severity of the udev rule findings later on: a missing rule then
                // explains a real failure.
                noAccess_ = true;
                add({"node-no-access", "error", s.path, s.chain, why.cause,
                     fmt::format("{} cannot be opened for reading and writing by {}: {}", s.path, userText(),
                                 why.message),
                     why.fix});
            } else {
                add({"node-open-failed", "error", s.path, s.chain, "",
                     fmt::format("{} cannot be opened: {}", s.path, dev.error().message()),
                     {"unplug the sensor and plug it in again"}});
            }
            // answered stays unset here, because nothing was asked.
            sensors_.push_back(std::move(s));
            return;
        }
        s.opened = true;
        // Must come before the entry is moved into sensors_, since identify writes to it and reads
        // its path and chain.
        identify(s, std::move(*dev));
        sensors_.push_back(std::move(s));
    }

    // Discover and the description: what every command asks first.
    void identify(SensorEntry& s, std::unique_ptr<link::HidDevice> dev) {
        auto bus = openSession(std::move(dev));
        if (!bus) {
            s.answered = false;
            add({"no-answer", "error", s.path, s.chain, "", fmt::format("{}: {}", s.path, bus.error().message()),
                 {"unplug the sensor and plug it in again"}});
            return;
        }
        Session session(std::move(*bus));
        // The clock starts after the session is open, so the time covers just the two requests.
        const auto start = std::chrono::steady_clock::now();
        auto disc = session->Discover();
        // The description is requested only after Discover succeeded; otherwise its result takes
        // over Discover's error, and the message below names the request that failed.
        Result<protocol::Description> desc = disc ? session->Description() : Result<protocol::Description>(disc.error());
        s.answerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!disc || !desc) {
            s.answered = false;
            const Error& e = disc ? desc.error() : disc.error();
            add({"no-answer", "error", s.path, s.chain, "",
                 fmt::format("{} does not answer {}: {}", s.path, disc ? "its description" : "Discover", e.message()),
                 {"close other programs that use the sensor", "unplug the sensor and plug it in again"}});
            return;
        }
        s.answered = true;
        // Class 1 in the Discover answer is what counts as the bootloader here.
        s.bootloader = disc->Class == 1;
        ApplicationVersion v{desc->SwNumber, desc->SwMajor, desc->SwMinor};
        if (s.bootloader) {
            // In the bootloader the top-level numbers of the description are not used as the
            // application's. They come from the application entry, or else from otp1, which gives
            // a firmware number but no version: number 7 is then shown as "bootloader, application
            // 0.0 (number 7)". With neither entry the version stays at its default.
            v = {};
            if (desc->Dict.application) v = {desc->Dict.application->SwNumber, desc->Dict.application->SwMajor,
                                             desc->Dict.application->SwMinor};
            else if (desc->Dict.otp1) v = {desc->Dict.otp1->ApplicationSwNumber, 0, 0};
            add({"bootloader", "error", s.path, s.chain, "",
                 fmt::format("{} is in its bootloader: a firmware upgrade was not completed", s.path),
                 {fmt::format("{} --path {} firmware upgrade", p_.program, s.path)}});
        } else {
            s.usable = true;
        }
        s.firmware = v;
    }

    // Sensors the walk found on the bus that have no hidraw node.
    void onBusWithoutNode() {
        // Matches by the walk's key: whatever examine did not put in seen_ is on the bus but was
        // not reached through a node.
        for (const auto& [key, entry] : tree_) {
            if (std::find(seen_.begin(), seen_.end(), key) != seen_.end()) continue;
            ++orphans_;
            auto chain = topology::chainOf(entry.Chain);
            auto hub = chain.OrvaHub();
            add({"no-hidraw-node", "error", "", chain.String(), "",
                 fmt::format("a sensor is on the USB bus at {} ({}) but has no hidraw node",
                             whereText(chain.String(), hub ? std::optional(*hub) : std::nullopt), key),
                 {"unplug the sensor and plug it in again",
                  "check that the kernel has hidraw (modprobe hid-generic; lsmod | grep hid)"}});
        }
    }

    void firmware() {
        // Nothing is downloaded unless at least one sensor gave a version to compare.
        const bool any = std::any_of(sensors_.begin(), sensors_.end(), [](auto& s) { return s.firmware.has_value(); });
        if (!any) return;
        auto cat = downloadCatalogue(c_);
        if (!cat) {
            // Being offline is only "info", so it does not change the exit status.
            add({"catalogue-offline", "info", "", "", "",
                 fmt::format("the firmware catalogue cannot be reached, so firmware versions are not compared: {}",
                             cat.error().message()),
                 {}});
            return;
        }
        for (auto& s : sensors_) {
            // Skips sensors that did not answer and those whose application number is 0, for which
            // there is no model to look up.
            if (!s.firmware || s.firmware->number == 0) continue;
            auto* v = latestVariant(*cat, s.firmware->number);
            if (!v || !v->IsVersionNewerNb(s.firmware->major, s.firmware->minor)) continue;
            // Stored before the bootloader check, so the reports show the newest version for a
            // sensor in its bootloader as well, without a second finding that repeats the same
            // upgrade command.
            s.latest = v->version;
            if (s.bootloader) continue;  // the upgrade it needs anyway brings the newest
            add({"firmware-outdated", "warning", s.path, s.chain, "",
                 fmt::format("{} runs firmware {}.{}; {} is available", s.path, s.firmware->major, s.firmware->minor,
                             v->version),
                 {fmt::format("{} --path {} firmware upgrade", p_.program, s.path)}});
        }
    }

    void ruleFindings() {
        if (!rules_.applies) return;
        bool hidraw = false;
        // One rule that opens the hidraw nodes is enough; it silences the findings about rules
        // that match only usb.
        for (const auto& r : rules_.rules) hidraw = hidraw || (r.opens && r.hidraw);
        // Without the rule only root can use the sensors: a cause when a node
        // is closed, worth knowing otherwise.
        const std::string severity = noAccess_ ? "error" : "warning";
        for (const auto& r : rules_.rules) {
            if (!r.opens || r.hidraw || hidraw) continue;
            add({"rule-usb-only", severity, "", "", "",
                 fmt::format("the udev rule in {} line {} matches only the usb subsystem, not the hidraw node", r.file,
                             r.line),
                 doctor::installRuleFix()});
        }
        // Excludes "rule-usb-only": that one needs a rule that opens something, this one needs
        // that none does.
        if (!hidraw && std::none_of(rules_.rules.begin(), rules_.rules.end(), [](auto& r) { return r.opens; }))
            add({"rule-missing", severity, "", "", "", "no udev rule gives the sensors' hidraw nodes to users",
                 doctor::installRuleFix()});
        for (const auto& u : rules_.unreadable)
            add({"rule-unreadable", "warning", "", "", "", u, {}});
    }

    // Falls back from the name to the uid, as in "user 1000", and to "this user" when the user
    // could not be read.
    std::string userText() const {
        if (!user_) return "this user";
        return user_->name.empty() ? fmt::format("user {}", user_->uid) : user_->name;
    }

    // Builds the whole report as one string and writes it once: user, rules, sensors, findings,
    // then the summary as the last line.
    void printText(const std::string& summary) {
        std::string out;
        if (user_)
            out += fmt::format("user: {} (uid {}), groups {}\n", userText(), user_->uid,
                               fmt::join(user_->groups, ", "));
        bool anyRule = false;
        for (const auto& r : rules_.rules) {
            // Rules that open nothing are left out here, whereas the JSON document lists them with
            // opens set to false.
            if (!r.opens) continue;
            anyRule = true;
            out += fmt::format("udev rule: {} line {}{}: {}\n", r.file, r.line, r.package ? " (the package's)" : "",
                               r.hidraw ? "opens the hidraw nodes" : "matches only the usb subsystem");
        }
        // Says nothing where udev rules do not apply, so that their absence does not look like a
        // problem.
        if (!anyRule && rules_.applies) out += "udev rule: none for the sensors\n";
        for (const auto& s : sensors_) {
            out += fmt::format("sensor {} at {}", text::terminalSafe(s.serial), text::terminalSafe(s.path));
            if (!s.usbDevice.empty()) out += fmt::format(", USB device {}, {}", s.usbDevice, whereText(s.chain, s.hub));
            out += "\n";
            if (s.node) out += fmt::format("  node: {}\n", doctor::nodeText(*s.node));
            if (s.heldBy && !s.heldBy->empty())
                out += fmt::format("  held by: {}\n", text::terminalSafe(holdersText(*s.heldBy)));
            out += fmt::format("  access: {}\n", s.opened ? "opened for reading and writing" : "cannot be opened");
            // A sensor that could not be opened gets no "answers" line; its access line already
            // tells why there is none.
            if (s.answered) {
                if (*s.answered)
                    out += fmt::format("  answers: Discover and description in {:.1f} ms\n", s.answerMs);
                else
                    out += "  answers: no\n";
            }
            if (s.firmware) {
                out += fmt::format("  firmware: {}{}.{} (number {})", s.bootloader ? "bootloader, application " : "",
                                   s.firmware->major, s.firmware->minor, s.firmware->number);
                if (!s.latest.empty()) out += fmt::format(", {} available", text::terminalSafe(s.latest));
                out += "\n";
            }
            out += fmt::format("  usable: {}\n", s.usable ? "yes" : "no");
        }
        for (const auto& f : findings_) {
            out += fmt::format("{} [{}]: {}\n", f.severity, f.code, text::terminalSafe(f.message));
            for (const auto& x : f.fix) out += fmt::format("  fix: {}\n", text::terminalSafe(x));
        }
        out += summary + "\n";
        c_.out(out);
    }

    // The counts come from run, so both formats report the same numbers. The "user" key is missing
    // when the user could not be read.
    void printJsonDocument(const std::string& summary, size_t usable, size_t actions) {
        json::Json j;
        if (user_)
            j["user"] = json::Json{{"name", user_->name}, {"uid", user_->uid}, {"groups", user_->groups},
                                   {"account_groups", user_->accountGroups}};
        json::Json rules = json::Json::array();
        for (const auto& r : rules_.rules)
            rules.push_back(json::Json{{"file", r.file}, {"line", r.line}, {"package", r.package},
                                       {"subsystem", r.hidraw ? "hidraw" : "usb"}, {"opens", r.opens},
                                       {"group", r.group}, {"uaccess", r.uaccess}});
        j["udev_rules"] = std::move(rules);
        // Sensors and findings are converted by the to_json overloads at the top, which decide
        // what keys are left out.
        j["sensors"] = sensors_;
        j["findings"] = findings_;
        j["summary"] = json::Json{{"sensors", sensors_.size() + orphans_}, {"usable", usable},
                                  {"needs_action", actions > 0}, {"text", summary}};
        printJson(c_, j);
    }

    Command& c_;
    Platform& p_;
    doctor::RulesScan rules_;
    std::optional<link::UserAccess> user_;
    topology::usbtreemap::Treemap tree_;
    // Keys of tree_ entries that examine matched to a hidraw node.
    std::vector<std::string> seen_;
    std::vector<SensorEntry> sensors_;
    std::vector<Finding> findings_;
    size_t failedPorts_ = 0;
    // Sensors on the bus without a node. They have no SensorEntry, so totals must add this to
    // sensors_.size().
    size_t orphans_ = 0;
    bool noAccess_ = false;
};

Error cmdDoctor(Command& c) { return Doctor(c).run(); }

}  // namespace

void addDoctorCommands(HandlerTable& table) { table.add("doctor", cmdDoctor); }

}  // namespace orva::cli
