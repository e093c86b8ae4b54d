#include "agent/jobs/state.h"

#include <utility>

#include "agent/base/utf8_path.h"
#include "agent/os/log.h"

namespace agent {

AgentState::AgentState(Config cfg, std::optional<DamagedFile> damaged)
    : AgentState(std::move(cfg), std::move(damaged), history_path()) {}

AgentState::AgentState(Config cfg, std::optional<DamagedFile> damaged, std::string history_file)
    : settings_(std::move(cfg), std::move(damaged)),
      history_(history_file),
      tickets_(utf8_text(utf8_path(history_file).parent_path() / "tickets")),
      renderer_(std::make_shared<InProcessRenderer>()) {
  // A kept ticket's number stays taken even when the history that named it is gone.
  if (const std::optional<long long> newest = tickets_.newest()) history_.number_above(*newest);
  forget_tickets_unless_kept(settings_.cfg());
}

Config AgentState::update(const Json& changes) {
  Config saved = settings_.update(changes);
  forget_tickets_unless_kept(saved);
  return saved;
}

void AgentState::forget_tickets_unless_kept(const Config& cfg) {
  if (cfg.guardar_tickets) return;
  if (const std::size_t removed = tickets_.clear(); removed > 0) {
    log_info("agent.jobs", "Se borraron los tickets guardados (" + std::to_string(removed) +
                               "): guardar_tickets está desactivado");
  }
}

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
