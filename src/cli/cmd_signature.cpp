// The signature command: makes an Ed25519 key pair as two PEM files.
#include <filesystem>

#include "base/files.h"
#include "cli/command.h"
#include "cli/keys.h"

namespace orva::cli {

namespace {

constexpr std::string_view kDefaultKeyName = "orva-sign-key";

bool isDir(const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_directory(files::pathOf(p), ec);
}

// Anything at the name, a dangling symbolic link too.
bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(files::pathOf(p), ec));
}

// Lexically cleaned "dir/name".
std::string join(const std::string& dir, const std::string& name) {
    std::string p = files::utf8Of(files::pathOf(dir + "/" + name).lexically_normal());
    return p.empty() ? "." : p;
}

// Everything up to the last separator, cleaned ("." when there is none).
std::string dirPart(const std::string& p) {
    const size_t i = p.find_last_of(files::kSeparators);
    if (i == std::string::npos) return ".";
    std::string d = files::utf8Of(files::pathOf(p.substr(0, i + 1)).lexically_normal());
    while (d.size() > 1 && files::kSeparators.find(d.back()) != std::string_view::npos) d.pop_back();
    return d.empty() ? "." : d;
}

// What follows the last separator once trailing ones are dropped ("/" for slashes only, "." for nothing).
std::string lastElement(std::string p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && files::kSeparators.find(p.back()) != std::string_view::npos) p.pop_back();
    if (p.size() == 1 && files::kSeparators.find(p[0]) != std::string_view::npos) return "/";
    const size_t i = p.find_last_of(files::kSeparators);
    return i == std::string::npos ? p : p.substr(i + 1);
}

// A key file that appeared after the check gets the same message as one that
// was there before; any other failure its own text.
Error keyFileError(const Error& e, const std::string& path, fmt::format_string<const std::string&> exists) {
    if (is(e, files::errExists()))
        return exitError(fmt::format(exists, path) + ", use '-f/--force' to overwrite it", 1);
    return exitError(e, 1);
}

Error cmdCreateKeyPair(Command& c) {
    std::error_code ec;
    const std::string wd = files::utf8Of(std::filesystem::current_path(ec));
    const std::string arg = c.arg(0);
    std::string dir = wd;
    std::string base(kDefaultKeyName);
    if (!arg.empty() && isDir(arg)) {
        dir = arg;
    } else if (!arg.empty()) {
        dir = dirPart(arg);
        if (dir == ".") dir = wd;
        base = lastElement(arg);
        if (base == "." || base == "/") base = kDefaultKeyName;
    }
    std::string ext = ".pem";
    if (size_t dot = base.rfind('.'); dot != std::string::npos) {
        ext = base.substr(dot);
        base.erase(dot);
    }
    if (!isDir(dir)) return exitError("could not parse path or path contain non-existent directory", 1);
    const std::string pubPath = join(dir, base + ".pub" + ext);
    const std::string privPath = join(dir, base + ext);

    const bool force = c.Bool("force");
    if (exists(pubPath)) {
        if (!force) return keyFileError(files::errExists(), pubPath, "'{}' already exists");
        c.eprint("file '{}' already exists, overwriting it\n", pubPath);
    }
    if (exists(privPath)) {
        if (!force) return keyFileError(files::errExists(), privPath, "'{}'already exists");
        c.eprint("file '{}' already exists, overwriting it\n", privPath);
    }

    auto pair = generateEd25519PemPair();
    if (!pair) return exitError(pair.error(), 1);
    // Both files are written beside their names before either name changes, so
    // that a failure on the way leaves the former pair as it was. Without
    // --force a file that appears at a name meanwhile is never replaced.
    const auto replace = force ? files::Replace::Allow : files::Replace::Never;
    auto pub = files::prepareWrite(pubPath, std::move(pair->publicPem), 0666, files::Mode::KeepOrNew, replace);
    if (!pub) return keyFileError(pub.error(), pubPath, "'{}' already exists");
    // The private key is never readable by others, also when it replaces a file that was.
    auto priv = files::prepareWrite(privPath, std::move(pair->privatePem), 0600, files::Mode::Create, replace);
    if (!priv) return keyFileError(priv.error(), privPath, "'{}'already exists");
    if (Error e = pub->commit()) return keyFileError(e, pubPath, "'{}' already exists");
    if (Error e = priv->commit()) return keyFileError(e, privPath, "'{}'already exists");
    return {};
}

}  // namespace

void addSignatureCommands(HandlerTable& table) { table.add("signature create", cmdCreateKeyPair); }

}  // namespace orva::cli
