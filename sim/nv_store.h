// Non-volatile memory of the simulated sensors: one small JSON file per serial number in a state directory.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orva::sim {

// The state directory: $ORVA_SIM_STATE, else $XDG_STATE_HOME/orva-sim, else
// ~/.local/state/orva-sim; empty when none can be found (nothing is stored then).
std::string defaultStateDir();

// One sensor's stored data as a JSON object. Each part of the firmware owns its
// members; members nobody reads are kept as they are when the file is rewritten.
class NvStore {
public:
    NvStore() = default;  // stores nothing
    NvStore(const std::string& dir, uint32_t serial);

    bool enabled() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // The stored object; an empty object when there is no file yet. A file that
    // cannot be read or is not a JSON object is an error naming the file.
    Result<nlohmann::ordered_json> load() const;
    // Writes the object atomically: a temporary file in the same directory,
    // then a rename over the old one.
    Error save(const nlohmann::ordered_json& doc) const;

private:
    std::string path_;
};

}  // namespace orva::sim
