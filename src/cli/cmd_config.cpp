// The config commands: read and write a sensor's user and calibration configuration as
// JSON documents, with password hashes, signing and signature checks.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/files.h"
#include "cli/config_document.h"
#include "cli/jsonfmt.h"
#include "cli/keys.h"
#include "cli/session.h"
#include "device/orva_device.h"
#include "device/password_hash.h"

namespace orva::cli {

namespace {

using protocol::ConfigOpt;

// An open sensor and its device object.
struct Sensor {
    Session session;
    std::shared_ptr<device::OrvaDevice> dev;
};

Result<Sensor> openSensor(Command& c) {
    auto s = getOrvabus(c);
    if (!s) return exitError(s.error(), 1);
    auto dev = device::CreateOrvaDevice(s->shared());
    if (!dev) return exitErrorf(1, dev.error(), "error creating device: {}", dev.error().message());
    return Sensor{std::move(*s), std::move(*dev)};
}

// Said on the line after "no data given".
constexpr std::string_view kHowToGiveData =
    "give the JSON document as the argument, a file with --input FILE, or on standard input";

const Error& errNoData() {
    static const Error e = errorf("no data given\n{}", kHowToGiveData);
    return e;
}

// Whether a text starts as a JSON document does (after blanks).
bool startsLikeJson(std::string_view t) {
    const size_t at = t.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos) return false;
    const char c = t[at];
    return std::string_view("{[\"-0123456789tfn").find(c) != std::string_view::npos;
}

// A document that does not read: when it came as the argument and does not
// start as JSON does, the argument was meant as a file's name.
Error documentError(Command& c, const Error& e, std::string message) {
    if (const std::string a = c.arg(0); !a.empty() && !startsLikeJson(a))
        message += "\nthe argument is the JSON document itself; give a file with --input FILE or on standard input";
    return Error::wrapping(std::move(message), {e});
}

// A record is at most 65535 bytes; as JSON, every text byte escaped and indented,
// it stays below 1 MiB. More than this is no configuration document.
constexpr files::ReadLimit kDocumentLimit{size_t{4} << 20, "a configuration document"};

// Standard input is a pipe, a file or a socket, not a console.
bool stdinIsData() {
#ifdef _WIN32
    const DWORD type = ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE));
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK;
#else
    struct stat st {};
    return ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
#endif
}

// The JSON text: the argument itself, else the file named by --input, else what
// arrives on standard input when it is a pipe or a file (not a terminal).
Result<std::string> inputText(Command& c) {
    if (std::string a = c.arg(0); !a.empty()) return a;
    if (std::string in = c.Path("input"); !in.empty()) return files::readFile(in, kDocumentLimit);
    if (stdinIsData()) return files::readAll(0, "standard input", kDocumentLimit);
    return errNoData();
}

// A document for another sensor needs --force; one for other firmware is never written.
Error checkSensor(Command& c, const device::OrvaDevice& dev, const ConfigSensor& doc) {
    if (doc.SerialNumber != 0 && doc.SerialNumber != dev.Serial && !c.Bool("force"))
        return exitError(fmt::format("warning: serial number does not match ({} <-> {}), use --force to proceed",
                                     dev.Serial, doc.SerialNumber),
                         1);
    const uint16_t sw = dev.Description ? dev.Description->SwNumber : 0;
    if (doc.SwNumber != 0 && doc.SwNumber != sw)
        return exitError(fmt::format("software number in provided configuration does not match software number of "
                                     "device ({} <-> {})",
                                     sw, doc.SwNumber),
                         1);
    return {};
}

// The option that sends the hash of a typed password.
Error addPassword(std::vector<ConfigOpt>& opts, const std::string& pw, uint32_t serial,
                  ConfigOpt (*opt)(std::vector<uint8_t>)) {
    if (pw.empty()) return {};
    auto hash = device::CreatePasswordHash(pw, serial);
    if (!hash) return exitErrorf(1, hash.error(), "error hashing password: {}", hash.error().message());
    opts.push_back(opt(std::move(*hash)));
    return {};
}

// --password sets both hashes; otherwise --unlock and --lock each set theirs.
Result<std::vector<ConfigOpt>> passwordOptions(Command& c, uint32_t serial) {
    std::vector<ConfigOpt> opts;
    const auto add = [&](const std::string& pw, ConfigOpt (*opt)(std::vector<uint8_t>)) {
        return addPassword(opts, pw, serial, opt);
    };
    if (std::string pw = c.String("password"); !pw.empty()) {
        if (Error e = add(pw, protocol::WithConfigOptPassword)) return e;
        return opts;
    }
    if (Error e = add(c.String("unlock"), protocol::WithConfigOptUnlockPassword)) return e;
    if (Error e = add(c.String("lock"), protocol::WithConfigOptLockPassword)) return e;
    return opts;
}

// A password the sensor refused on a write ends with status 2, anything else with 1.
Error transferFailed(const Error& e, std::string_view what) {
    return exitErrorf(e == protocol::ErrWrongPassword() ? 2 : 1, e, "{}: {}", what, e.message());
}

// To --output (indented; the file replaced atomically, or written in place
// where replacing it would take away what the user named) or to standard output.
Error writeDocument(Command& c, const json::Json& doc) {
    if (Error e = json::checkEncodable(doc)) return exitErrorf(1, e, "error encoding json: {}", e.message());
    const std::string compact = json::dump(doc);
    if (std::string out = c.Path("output"); !out.empty()) {
        std::string text = FormatJson(true, false, compact);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (Error e = files::writeFile(out, std::move(text), 0666, files::Mode::KeepOrNew))
            return exitErrorf(1, e, "error writing json file: {}", e.message());
        return {};
    }
    c.print("{}\n", formatJsonAsString(c, compact));
    return {};
}

// The key of --private-key (kept in `priv`) or, for checking only, of --public-key;
// gives the public key to check with. Keys are read before the sensor is opened.
enum class KeyUse { Sign, Verify };
Result<std::optional<protocol::Ed25519PublicKey>> readKeyOption(Command& c, KeyUse use,
                                                                std::optional<protocol::Ed25519PrivateKey>& priv) {
    const std::string privPath = c.Path("private-key");
    const std::string pubPath = use == KeyUse::Verify ? c.Path("public-key") : std::string();
    const bool wantPrivate = !privPath.empty();
    if (!wantPrivate && pubPath.empty()) return std::optional<protocol::Ed25519PublicKey>{};
    auto key = readEd25519KeyFromFile(wantPrivate ? privPath : pubPath);
    if (!key) return exitErrorf(1, key.error(), "error reading key: {}", key.error().message());
    if (wantPrivate) {
        const auto* k = std::get_if<protocol::Ed25519PrivateKey>(&*key);
        if (!k) return exitError("error reading key: wrong key type", 1);
        priv = *k;
        protocol::Ed25519PublicKey pub{};
        std::copy(k->begin() + 32, k->end(), pub.begin());
        return std::optional<protocol::Ed25519PublicKey>(pub);
    }
    const auto* k = std::get_if<protocol::Ed25519PublicKey>(&*key);
    if (!k) return exitError("error reading key: wrong key type", 1);
    return std::optional<protocol::Ed25519PublicKey>(*k);
}

Error cmdReadUserConfig(Command& c) {
    auto sensor = openSensor(c);
    if (!sensor) return sensor.error();
    const auto& dev = *sensor->dev;
    // Firmware that locks reading wants the unlock password with the read Start.
    std::vector<ConfigOpt> opts;
    if (Error e = addPassword(opts, c.String("password"), dev.Serial, protocol::WithConfigOptUnlockPassword)) return e;
    auto rec = (*sensor->session).ReadUserConfig(opts);
    // A refused password is a failed read like any other: status 1.
    if (!rec) return exitErrorf(1, rec.error(), "error reading user configuration: {}", rec.error().message());
    return writeDocument(c, documentJson(UserConfigDocument{std::move(*rec), {sensorOf(dev)}}));
}

Error cmdWriteUserConfig(Command& c) {
    auto text = inputText(c);
    if (!text) return text.error();
    UserConfigDocument doc;
    if (Error e = doc.UnmarshalJSON(*text)) return documentError(c, e, e.message());
    auto sensor = openSensor(c);
    if (!sensor) return sensor.error();
    const auto& dev = *sensor->dev;
    if (Error e = checkSensor(c, dev, doc.Extension.Sensor)) return e;
    auto passwords = passwordOptions(c, dev.Serial);
    if (!passwords) return passwords.error();
    if (Error e = (*sensor->session).WriteUserConfig(doc.Record, *passwords))
        return transferFailed(e, "error writing user config");
    return {};
}

Error cmdReadCalibrationConfig(Command& c) {
    std::optional<protocol::Ed25519PrivateKey> priv;
    auto key = readKeyOption(c, KeyUse::Verify, priv);
    if (!key) return key.error();
    auto sensor = openSensor(c);
    if (!sensor) return sensor.error();
    const auto& dev = *sensor->dev;
    auto rec = (*sensor->session).ReadCalibrationConfig();
    if (!rec) return exitErrorf(1, rec.error(), "error reading calibration configuration: {}", rec.error().message());
    CalibrationConfigDocument doc{std::move(*rec), {sensorOf(dev)}};
    if (Error e = writeDocument(c, documentJson(doc))) return e;
    if (*key && doc.Record.Id == protocol::kCalibrationConfigId && doc.Record.Config) {
        if (doc.Record.Config->Verify(protocol::CalibrationConfig1SignaturVerifyType1Helper(**key, dev.Serial)))
            return exitError("signature verification successful!", 0);
        return exitError("signature verification failed", 2);
    }
    return {};
}

Error cmdWriteCalibrationConfig(Command& c) {
    std::optional<protocol::Ed25519PrivateKey> priv;
    if (auto key = readKeyOption(c, KeyUse::Sign, priv); !key) return key.error();
    auto text = inputText(c);
    if (!text) return text.error();
    CalibrationConfigDocument doc;
    if (Error e = doc.UnmarshalJSON(*text))
        return exitError(documentError(c, e, fmt::format("could not parse json data: {}", e.message())), 1);
    auto sensor = openSensor(c);
    if (!sensor) return sensor.error();
    const auto& dev = *sensor->dev;
    if (Error e = checkSensor(c, dev, doc.Extension.Sensor)) return e;
    // Signed for the connected sensor, whatever serial number the document names.
    if (priv && doc.Record.Id == protocol::kCalibrationConfigId && doc.Record.Config) {
        if (Error e = doc.Record.Config->Sign(protocol::CalibrationConfig1SignaturSignType1Helper(*priv, dev.Serial)))
            return exitErrorf(1, e, "error while signing: {}", e.message());
    }
    auto passwords = passwordOptions(c, dev.Serial);
    if (!passwords) return passwords.error();
    if (Error e = (*sensor->session).WriteCalibrationConfig(doc.Record, *passwords))
        return transferFailed(e, "error writing calibration config");
    return {};
}

}  // namespace

void addConfigCommands(HandlerTable& table) {
    table.add("config read-user", cmdReadUserConfig);
    table.add("config write-user", cmdWriteUserConfig);
    table.add("config read-calibration", cmdReadCalibrationConfig);
    table.add("config write-calibration", cmdWriteCalibrationConfig);
}

}  // namespace orva::cli
