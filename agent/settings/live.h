#pragma once
// The live settings: what config.json holds now, changed only through update(), which saves
// before it adopts.

#include <mutex>
#include <optional>
#include <string>

#include "agent/base/json.h"
#include "agent/settings/config.h"

namespace agent {

// Lock order: mutex_, then config's file lock.
class LiveSettings {
 public:
  // `damaged`: config.json could not be read at start (load's report).
  explicit LiveSettings(Config cfg, std::optional<DamagedFile> damaged = std::nullopt);
  // A copy of the live settings.
  Config cfg() const;
  // Lays the members of `changes` (an object) that are settings keys over the live settings,
  // saves them and adopts the saved record. Over a config.json that could not be read, its copy is
  // kept first (keep_damaged_copy) unless load already kept it. On a failed copy or save nothing
  // changes and the error passes.
  Config update(const Json& changes);
  // Where the copy of a config.json that could not be read at start was kept, until the first
  // save writes over that file; nothing otherwise.
  std::optional<std::string> damaged_copy() const;

 private:
  mutable std::mutex mutex_;
  Config cfg_;                           // guarded by mutex_
  std::optional<DamagedFile> damaged_;   // guarded by mutex_
};

}  // namespace agent
