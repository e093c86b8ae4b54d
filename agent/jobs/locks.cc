#include "agent/jobs/locks.h"

#include "agent/base/text.h"
#include "agent/print/printers.h"

namespace agent {

std::string lock_key(const std::string& destination) {
  const std::string trimmed = trim(destination);
  if (const auto network = _network_form(trimmed)) {
    return "red " + to_lower(network->host) + ":" + std::to_string(network->port);
  }
  return trimmed;
}

std::timed_mutex& PrintLocks::of(const std::string& destination) {
  const std::string key = lock_key(destination);
  std::lock_guard lock(mutex_);
  std::unique_ptr<std::timed_mutex>& found = locks_[key];
  if (!found) found = std::make_unique<std::timed_mutex>();
  return *found;
}

}  // namespace agent
