#pragma once
// What one running agent holds between requests: the live settings, the print lock, the job
// history, the recent request ids, the renderer and the last job. run() makes one and hands it to
// the server and the tray; a test makes its own.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/base/json.h"
#include "agent/base/stop.h"
#include "agent/jobs/history.h"
#include "agent/jobs/locks.h"
#include "agent/jobs/recent_ids.h"
#include "agent/jobs/refusals.h"
#include "agent/jobs/result.h"
#include "agent/jobs/tickets.h"
#include "agent/render/renderer.h"
#include "agent/settings/config.h"
#include "agent/settings/live.h"

namespace agent {

class AgentState {
 public:
  // The history in jobs.jsonl of the data folder, the kept tickets in tickets/ beside it; pages
  // made in this process until use_renderer(). Settings that keep no tickets remove those kept.
  explicit AgentState(Config cfg, std::optional<DamagedFile> damaged = std::nullopt);
  AgentState(Config cfg, std::optional<DamagedFile> damaged, std::string history_file);
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // The live settings (live.h).
  Config cfg() const { return settings_.cfg(); }
  // A change that turns `guardar_tickets` off removes the tickets kept.
  Config update(const Json& changes);
  std::optional<std::string> damaged_copy() const { return settings_.damaged_copy(); }

  JobHistory& history() { return history_; }
  const JobHistory& history() const { return history_; }
  RecentIds& recent_ids() { return recent_ids_; }
  const RecentIds& recent_ids() const { return recent_ids_; }
  // The last printed tickets, numbered as their history entries.
  TicketStore& tickets() { return tickets_; }
  const TicketStore& tickets() const { return tickets_; }

  // Where the jobs' pages are made.
  std::shared_ptr<Renderer> renderer() const;
  void use_renderer(std::shared_ptr<Renderer> renderer);

  // One job at a time builds its ticket and sends its copies on each destination, so copies of two
  // jobs never interleave on a printer, while the kitchen's and the till's print at the same time.
  // Held by the job while it sends, and by a readiness check while it talks to the printer (many
  // printers take one connection at a time).
  std::timed_mutex& print_lock(const std::string& destination) { return print_locks_.of(destination); }

  // The last job finished in this run, replaced as a whole so a reader never sees half of one.
  std::optional<JobResult> last_job() const;
  void set_last_job(const JobResult& r);

  // The web sites refused in this run (GET /rechazos, the tray's notices); guarded by its own lock.
  RefusedOrigins& refusals() { return refusals_; }

  // Stopped when the agent stops for good: a job still sending to a printer then ends at once.
  StopSource& stopping() { return stopping_; }

  // The last readiness check of each destination, for the answer given while a job is sending.
  std::optional<Json> last_check(const std::string& destination) const;
  void keep_check(const std::string& destination, const Json& answer);

 private:
  void forget_tickets_unless_kept(const Config& cfg);

  LiveSettings settings_;
  JobHistory history_;
  TicketStore tickets_;
  RecentIds recent_ids_;
  PrintLocks print_locks_;
  StopSource stopping_;
  RefusedOrigins refusals_;

  mutable std::mutex mutex_;
  std::shared_ptr<Renderer> renderer_;            // guarded by mutex_
  std::shared_ptr<const JobResult> last_job_;     // guarded by mutex_
  std::map<std::string, Json> last_checks_;       // guarded by mutex_
};

}  // namespace agent
