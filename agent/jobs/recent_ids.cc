#include "agent/jobs/recent_ids.h"

#include <algorithm>
#include <utility>

#include "agent/base/errors.h"
#include "agent/base/text.h"

namespace agent {

RecentIds::RecentIds(std::size_t capacity, Clock::duration window, std::function<Clock::time_point()> now)
    : capacity_(capacity), window_(window), now_(std::move(now)) {}

RecentIds::Outcome RecentIds::run(const std::string& id, const std::function<JobResult()>& job) {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      forget_old(now_());
      auto it = entries_.find(id);
      if (it == entries_.end()) break;
      if (!it->second.running) return Outcome{it->second.result, true};
      changed_.wait(lock);  // the first try is running: its end decides
    }
    entries_.emplace(id, Entry{});
  }
  try {
    JobResult result = job();
    std::lock_guard lock(mutex_);
    Entry& e = entries_.at(id);
    e.running = false;
    e.result = result;
    e.finished = now_();
    finished_order_.push_back(id);
    forget_old(e.finished);
    changed_.notify_all();
    return Outcome{std::move(result), false};
  } catch (...) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
    changed_.notify_all();
    throw;
  }
}

std::optional<RecentIds::Found> RecentIds::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.running) return Found{true, {}};
  if (now_() - it->second.finished >= window_) return std::nullopt;  // past the window, waiting to be forgotten
  return Found{false, it->second.result};
}

std::size_t RecentIds::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void RecentIds::forget_old(Clock::time_point now) {
  // Finished entries leave in the order they finished: past the window, or past the capacity.
  while (!finished_order_.empty()) {
    auto it = entries_.find(finished_order_.front());
    const bool stale = it == entries_.end() || it->second.running;  // re-run since: not this record
    if (!stale && now - it->second.finished < window_ && entries_.size() <= capacity_) break;
    if (!stale) entries_.erase(it);
    finished_order_.pop_front();
  }
}

std::optional<std::string> request_id(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const auto refuse = [] {
    throw PayloadError("El campo 'id' debe ser un texto de 1 a " + std::to_string(MAX_ID_CHARS) + " caracteres");
  };
  if (!value.is_string()) refuse();
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t chars = to_u32(text).size();
  if (chars < 1 || chars > MAX_ID_CHARS) refuse();
  return text;
}

}  // namespace agent
