// Non-volatile memory of the simulated sensors: reading and atomically replacing the state files.
#include "sim/nv_store.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace orva::sim {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

// An environment variable in UTF-8 (the narrow environment is in the code page).
std::string environment(const wchar_t* name) {
    const wchar_t* v = ::_wgetenv(name);
    if (!v) return {};
    // wchar_t has 16 bits on Windows, so copying unit by unit keeps the UTF-16 intact, surrogate
    // pairs included.
    const std::wstring_view w(v);
    return text::fromUtf16(std::u16string(w.begin(), w.end()));
}

}  // namespace

// Windows keeps a program's own state of each user under %LOCALAPPDATA%.
std::string defaultStateDir() {
    // This variable names the directory itself, while the one below gets a subdirectory added. An
    // empty value counts as unset.
    if (std::string s = environment(L"ORVA_SIM_STATE"); !s.empty()) return s;
    if (std::string s = environment(L"LOCALAPPDATA"); !s.empty()) return files::utf8Of(files::pathOf(s) / "orva-sim");
    return {};
}

#else

std::string defaultStateDir() {
    // A variable that is set but empty falls through to the next one, so it cannot lead to a path
    // relative to the working directory or the root.
    if (const char* s = std::getenv("ORVA_SIM_STATE"); s && *s) return s;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return (fs::path(s) / "orva-sim").string();
    if (const char* s = std::getenv("HOME"); s && *s) return (fs::path(s) / ".local" / "state" / "orva-sim").string();
    return {};
}

#endif

NvStore::NvStore(const std::string& dir, uint32_t serial) {
    // Serial 42 in "/s" is stored in "/s/42.json". Without a directory the path stays empty, which
    // makes load() return an empty object and save() succeed without writing.
    if (!dir.empty()) path_ = files::utf8Of(files::pathOf(dir) / fmt::format("{}.json", serial));
}

Result<nlohmann::ordered_json> NvStore::load() const {
    if (path_.empty()) return nlohmann::ordered_json::object();
    std::error_code ec;
    // A missing file is normal and sets no error; ec tells it from a path that could not be
    // examined, which must not pass for an empty memory.
    if (!fs::exists(files::pathOf(path_), ec)) {
        if (ec) return errorf("state file {}: {}", path_, ec.message());
        return nlohmann::ordered_json::object();
    }
    std::ifstream in(files::pathOf(path_), std::ios::binary);
    if (!in) return errorf("state file {}: cannot be read: {}", path_, std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = json::parse(ss.str());
    if (!doc) return errorf("state file {}: not valid JSON; fix or remove it", path_);
    if (!doc->is_object()) return errorf("state file {}: not a JSON object; fix or remove it", path_);
    return std::move(*doc);
}

Error NvStore::save(const nlohmann::ordered_json& doc) const {
    if (path_.empty()) return {};
    std::string text;
    try {
        text = doc.dump(2);
    } catch (const nlohmann::json::exception& e) {  // a text that is not UTF-8: the old file stays
        return errorf("state file {}: {}", path_, e.what());
    }
    // Shared by all stores of the process; together with the process number it gives each save a
    // temporary file of its own, such as "42.json.tmp.1234.0".
    static std::atomic<unsigned> counter{0};
    const fs::path target = files::pathOf(path_);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return errorf("state directory {}: {}", files::utf8Of(target.parent_path()), ec.message());
    // The state may later hold secrets: keep the directory to its owner.
    fs::permissions(target.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
    auto tmp = target;
    tmp += fmt::format(".tmp.{}.{}", static_cast<long>(::getpid()), counter.fetch_add(1));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return errorf("state file {}: cannot be written: {}", files::utf8Of(tmp), std::strerror(errno));
        out << text << '\n';
        // Brings the buffered text out now, so that a full disk shows in the check below, before
        // the old file is replaced.
        out.flush();
        if (!out) {
            // Windows does not remove a file that is still open here, so it is closed first. On
            // success the end of the block closes it before the rename.
            out.close();
            fs::remove(tmp, ec);
            return errorf("state file {}: write failed", files::utf8Of(tmp));
        }
    }
    // Both names are in one directory and so on one file system, which lets the rename replace the
    // old file in one step.
    fs::rename(tmp, target, ec);
    if (ec) {
        // A second error code, so that the clean-up does not overwrite the reason the rename
        // failed.
        std::error_code ec2;
        fs::remove(tmp, ec2);
        return errorf("state file {}: {}", path_, ec.message());
    }
    return {};
}

}  // namespace orva::sim
