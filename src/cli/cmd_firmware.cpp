// The firmware commands: check the catalogue for newer firmware, restart a sensor
// into its bootloader, and upgrade it from a verified package.
#include <algorithm>

#include "base/console.h"
#include "base/logger.h"
#include "base/text.h"
#include "catalogue/orva_sensors.h"
#include "cli/bootloader_entry.h"
#include "cli/firmware.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "protocol/firmware_package.h"
#include "topology/portinfo.h"

namespace orva::cli {

Result<catalogue::OrvaSensors> downloadCatalogue(Command& c) {
    auto& p = c.platform();
    if (!p.http) return Error::make("no downloads in this build");
    auto cat = catalogue::Download(c.ctx(), *p.http, p.catalogueUrl);
    if (!cat && p.placeholderCatalogue)
        return wrapf(cat.error(),
                     "{} ({} is a placeholder: this {} was built without the maker's catalogue address, "
                     "build setting ORVA_CATALOGUE_URL)",
                     cat.error(), p.catalogueUrl, p.program);
    return cat;
}

catalogue::FirmwareVariant* latestVariant(catalogue::OrvaSensors& cat, uint16_t number) {
    catalogue::Model* m = cat.models.FindByFirmwareNumber(number);
    return m ? m->firmware->GetLatestVariant() : nullptr;
}

namespace {

// The report lines of one outdated sensor. The sensor's name and the
// catalogue's version text are shown, never obeyed, by the terminal.
std::string outdatedReport(Command& c, const device::OrvaDevice& dev, const catalogue::FirmwareVariant& v,
                           const std::string& path) {
    std::string r = fmt::format("{}: version: '{}.{}' -> '{}' available\n  serial: {}\n  usb path: {}\n",
                                text::terminalSafe(dev.Name), dev.Description->SwMajor, dev.Description->SwMinor,
                                text::terminalSafe(v.version), dev.Serial, text::terminalSafe(path));
    topology::UsbSource* usb = c.platform().usb;
    if (!usb) return r;
    auto info = topology::GetInfoFromHidPath(*usb, path);
    if (!info) return r;
    r += fmt::format("  chain: {}\n", info->Chain.String());
    if (auto hub = info->Chain.OrvaHub())
        r += fmt::format("  orvahub:\n    type: {}\n    serial: {}\n    port: {}\n", hub->Type, hub->Serial, hub->Port);
    return r;
}

Error cmdFirmwareCheck(Command& c) {
    auto cat = downloadCatalogue(c);
    if (!cat) return exitErrorf(1, cat.error(), "error downloading sensors list: {}", cat.error());
    auto& hid = *c.platform().hid;
    // Every sensor stays open until the command ends.
    std::vector<Session> open;
    bool outdated = false;
    for (const auto& info : hid.enumerate(link::kOrvaVendorId, link::kOrvaProductId)) {
        auto hd = hid.openPath(info.Path);
        if (!hd) {
            c.eprint("error opening hid device: {}\n", withDoctorHint(hd.error(), c.platform().program));
            continue;
        }
        auto bus = openSession(std::move(*hd));
        if (!bus) {
            c.eprint("error opening hid device: {}\n", bus.error());
            continue;
        }
        open.emplace_back(std::move(*bus));
        auto dev = device::CreateOrvaDevice(open.back().shared());
        if (!dev) {
            c.eprint("error accessing device: {}\n", dev.error());
            continue;
        }
        const auto& d = **dev;
        if (!d.Description) continue;
        auto* v = latestVariant(*cat, d.Description->SwNumber);
        if (!v || !v->IsVersionNewerNb(d.Description->SwMajor, d.Description->SwMinor)) continue;
        c.out(outdatedReport(c, d, *v, info.Path));
        outdated = true;
    }
    if (!outdated) return exitError("not outdate device found", 0);
    return {};
}

Error cmdFirmwareBootloader(Command& c) {
    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    auto dev = device::CreateOrvaDevice(s->shared());
    if (!dev) return exitError(dev.error(), 1);
    if ((*dev)->IsBootloader()) return exitError("already in bootloader mode", 0);
    auto bl = enterBootloader(c.ctx(), *c.platform().hid, **dev);
    if (!bl) return exitError(bl.error(), 1);
    (*bl)->Disconnect();
    return {};
}

// Runs the upgrade with three bars on the terminal, the log lines above them.
Error upgradeWithBars(Command& c, device::OrvaDevice& dev, const protocol::FirmwarePackage& pkg) {
    ProgressBars bars(c.ctx(), [&c](std::string_view s) { writeProgress(c.platform(), s); }, std::min(terminalWidth(80), 80),
                      {{"write description", static_cast<int64_t>(pkg.desc.size()), ""},
                       {"write image", static_cast<int64_t>(pkg.image.size()), ""},
                       {"apply update", 1, "update completed"}});
    auto* logger = dynamic_cast<log::Logger*>(&log::logger());
    log::Writer previous;
    if (logger) previous = logger->SetWriter(bars.lineWriter());
    Error err = dev.UpgradeFirmware(c.ctx(), pkg.desc, pkg.image, [&](int step, int64_t done, int64_t) {
        bars.set(static_cast<size_t>(step - 1), done);
    });
    bars.finish();
    if (logger) logger->SetWriter(previous);
    return err;
}

// The key packages are verified with, as the program is wired: without one,
// or with one that does not decode, no package verifies.
Result<protocol::FirmwarePublicKey> firmwareKey(const Platform& p) {
    if (!p.firmwareKeyPem) return Error::make("no firmware verification key");
    return protocol::FirmwarePublicKey::parse(*p.firmwareKeyPem);
}

// The variant's package, downloaded, opened and verified; the failures as the
// upgrade reports them.
Result<protocol::FirmwarePackage> fetchPackage(Command& c, const protocol::FirmwarePublicKey& key,
                                               const catalogue::FirmwareVariant& v) {
    auto zip = v.Download(c.ctx(), *c.platform().http);
    if (!zip) return exitErrorf(1, zip.error(), "error downloading firmware archive: {}", zip.error());
    auto pkg = protocol::BootloaderOpenZip(*zip);
    if (!pkg) return exitErrorf(1, pkg.error(), "error decompressing firmware archive: {}", pkg.error());
    if (Error e = protocol::BootloaderVerify(key, pkg->desc, pkg->image, pkg->metadata))
        return exitErrorf(1, e, "error verifying firmware: {}", e);
    return pkg;
}

Error cmdFirmwareUpgrade(Command& c) {
    // A package can only be verified with a key that decodes: no sensor is
    // touched without one.
    const auto key = firmwareKey(c.platform());
    if (!key) return exitError(key.error(), 1);
    const bool force = c.Bool("force");
    auto cat = downloadCatalogue(c);
    if (!cat) return wrapf(cat.error(), "error downloading sensors list: {}", cat.error());

    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    auto dev = device::CreateOrvaDevice(s->shared());
    if (!dev) return exitError(dev.error(), 1);

    // Closes the bootloader session on every way out.
    std::optional<Session> blSession;
    // The package fetched while the sensor still ran its application, and the
    // firmware number it was fetched for.
    std::optional<protocol::FirmwarePackage> pkg;
    uint16_t pkgNumber = 0;
    // Whether this run restarted the sensor into its bootloader.
    bool restarted = false;
    if (!(*dev)->IsBootloader()) {
        const auto& d = *(*dev)->Description;
        auto* v = latestVariant(*cat, d.SwNumber);
        if (!force && v && !v->IsVersionNewerNb(d.SwMajor, d.SwMinor)) return exitError("firmware already up to date", 0);
        // A package that cannot be had or does not verify must not cost the
        // sensor its application: it is fetched before the restart.
        if (v) {
            auto p = fetchPackage(c, *key, *v);
            if (!p) return p.error();
            pkg = std::move(*p);
            pkgNumber = d.SwNumber;
        }
        auto bl = enterBootloader(c.ctx(), *c.platform().hid, **dev);
        if (!bl) return exitError(bl.error(), 1);
        blSession.emplace(*bl);
        restarted = true;
        dev = device::CreateOrvaDevice(*bl);
        if (!dev) return exitError(dev.error(), 1);
    }
    // A sensor this run restarted goes back to its application when the upgrade
    // cannot go on; one found in its bootloader stays there.
    auto giveUp = [&](Error err) {
        if (restarted && (*dev)->IsBootloader()) {
            if (Error e = (*dev)->Bus()->BootloaderLeave())
                log::logger().Warnf("sensor {} not sent back to its application: {}", (*dev)->Serial, e);
        }
        return err;
    };
    ApplicationVersion app;
    if ((*dev)->IsBootloader()) app = applicationVersion(**dev);

    auto* v = latestVariant(*cat, app.number);
    if (!v) return giveUp(exitError("nothing to update", 1));
    if (!force && !v->IsVersionNewerNb(app.major, app.minor)) {
        // Back to the application, which is as new as it gets.
        if (Error e = (*dev)->Bus()->BootloaderLeave()) return exitError(e, 1);
        return exitError("firmware already up to date", 0);
    }
    // The bootloader names another application than the one that ran: its package.
    if (!pkg || pkgNumber != app.number) {
        pkg.reset();
        auto p = fetchPackage(c, *key, *v);
        if (!p) return giveUp(p.error());
        pkg = std::move(*p);
    }

    // The upgrade is not cut short when the reader of its progress goes away
    // (`| head`): a sensor left half written would need another run.
    const bool bars = !c.Bool("no-progress-bar") && !c.platform().out && console::interactive(1);
    Error err;
    if (bars) {
        err = upgradeWithBars(c, **dev, *pkg);
    } else {
        err = (*dev)->UpgradeFirmware(c.ctx(), pkg->desc, pkg->image, [&](int step, int64_t done, int64_t total) {
            writeProgress(c.platform(), fmt::format("{}/3;{}/{}\n", step, done, total));
        });
    }
    if (err) return exitErrorf(1, err, "an error occurred during the update: {}", err);
    return {};
}

}  // namespace

ApplicationVersion applicationVersion(const device::OrvaDevice& dev) {
    if (!dev.Description) return {};
    const auto& d = *dev.Description;
    if (!dev.IsBootloader()) return {d.SwNumber, d.SwMajor, d.SwMinor};
    if (d.Dict.application) return {d.Dict.application->SwNumber, d.Dict.application->SwMajor, d.Dict.application->SwMinor};
    if (d.Dict.otp1) return {d.Dict.otp1->ApplicationSwNumber, 0, 0};
    return {};
}

void addFirmwareCommands(HandlerTable& table) {
    table.add("firmware check", cmdFirmwareCheck);
    table.add("firmware upgrade", cmdFirmwareUpgrade);
    table.add("firmware bootloader", cmdFirmwareBootloader);
}

}  // namespace orva::cli
