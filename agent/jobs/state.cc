#include "agent/jobs/state.h"

#include <utility>

namespace agent {

AgentState::AgentState(Config cfg, std::optional<DamagedFile> damaged)
    : AgentState(std::move(cfg), std::move(damaged), history_path()) {}

AgentState::AgentState(Config cfg, std::optional<DamagedFile> damaged, std::string history_file)
    : settings_(std::move(cfg), std::move(damaged)),
      history_(std::move(history_file)),
      renderer_(std::make_shared<InProcessRenderer>()) {}

std::shared_ptr<Renderer> AgentState::renderer() const {
  std::lock_guard lock(mutex_);
  return renderer_;
}

void AgentState::use_renderer(std::shared_ptr<Renderer> renderer) {
  std::lock_guard lock(mutex_);
  renderer_ = renderer ? std::move(renderer) : std::make_shared<InProcessRenderer>();
}

std::optional<JobResult> AgentState::last_job() const {
  std::shared_ptr<const JobResult> record;
  {
    std::lock_guard lock(mutex_);
    record = last_job_;
  }
  if (!record) return std::nullopt;
  return *record;
}

void AgentState::set_last_job(const JobResult& r) {
  auto record = std::make_shared<const JobResult>(r);
  std::lock_guard lock(mutex_);
  last_job_ = std::move(record);
}

std::optional<Json> AgentState::last_check(const std::string& destination) const {
  std::lock_guard lock(mutex_);
  if (auto it = last_checks_.find(destination); it != last_checks_.end()) return it->second;
  return std::nullopt;
}

void AgentState::keep_check(const std::string& destination, const Json& answer) {
  std::lock_guard lock(mutex_);
  last_checks_[destination] = answer;
}

}  // namespace agent
