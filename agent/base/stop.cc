#include "agent/base/stop.h"

#include <utility>

namespace agent {

StopSource::Hook::~Hook() {
  if (!source_) return;
  std::lock_guard lock(source_->mutex_);
  source_->hooks_.erase(id_);
}

StopSource::Hook StopSource::on_stop(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    action();
    return Hook();
  }
  const std::uint64_t id = next_id_++;
  hooks_.emplace(id, std::move(action));
  return Hook(this, id);
}

void StopSource::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& [id, action] : hooks_) action();
  hooks_.clear();
}

bool StopSource::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace agent
