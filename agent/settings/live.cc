#include "agent/settings/live.h"

#include <utility>

namespace agent {

LiveSettings::LiveSettings(Config cfg, std::optional<DamagedFile> damaged)
    : cfg_(std::move(cfg)), damaged_(std::move(damaged)) {}

Config LiveSettings::cfg() const {
  std::lock_guard lock(mutex_);
  return cfg_;
}

Config LiveSettings::update(const Json& changes) {
  // The lock covers the merge, the normalisation and the file write, so concurrent updates apply
  // one after the other and none is lost.
  std::lock_guard lock(mutex_);
  Json merged = to_json(cfg_);
  if (changes.is_object()) {
    for (const auto& [key, value] : changes.items()) {
      if (is_setting_key(key)) merged[key] = value;
    }
  }
  // The first write over a file that could not be read comes only after its copy.
  if (damaged_ && !damaged_->copia) damaged_->copia = keep_damaged_copy();
  Config saved = save(merged);
  cfg_ = saved;
  damaged_.reset();
  return saved;
}

std::optional<std::string> LiveSettings::damaged_copy() const {
  std::lock_guard lock(mutex_);
  if (!damaged_) return std::nullopt;
  return damaged_->copia;
}

}  // namespace agent
