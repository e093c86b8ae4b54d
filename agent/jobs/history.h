#pragma once
// The job history: the last jobs, printed and failed alike, in memory and in jobs.jsonl in the
// data folder (one JSON object per line, rotated at 1 MB as the log is), so that a shop owner
// sees on the agent's page the prints that a billing page refused to show.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "agent/jobs/result.h"
#include "agent/base/json.h"

namespace agent {

inline constexpr std::size_t HISTORY_JOBS = 50;
inline constexpr std::size_t HISTORY_FILE_BYTES = 1024 * 1024;
inline constexpr int HISTORY_OLD_FILES = 3;

class JobHistory {
 public:
  // Reads the newest HISTORY_JOBS lines of `path`. A file that can't be read or holds a line that
  // is no JSON object is moved aside (as a rotated file) with a WARNING, and a fresh one begins.
  explicit JobHistory(std::string path);

  // A printed job: its JobResult as the client got it, then the request's `id` when it had one.
  void add_printed(const JobResult& r, const std::optional<std::string>& id = std::nullopt);
  // A refused or failed print: the local time, the kind ("pdf", "image", "text", "prueba", or
  // null when it was never known), the HTTP status and the error text, then the request's `id`
  // when it had one.
  void add_failed(const std::string& tipo, int status, const std::string& error,
                  const std::optional<std::string>& id = std::nullopt);

  // The jobs kept, newest first.
  Json newest_first() const;
  // The newest entry of a ticket that printed (`ok` true; not a drawer opened alone), or null.
  Json newest_printed() const;
  // The newest entry of a job with this `id` that printed, or null (a failed one is no answer).
  Json printed_with_id(const std::string& id) const;

 private:
  void add(Json entry);
  void load();

  std::string path_;
  mutable std::mutex mutex_;
  std::deque<Json> jobs_;           // oldest first; guarded by mutex_
  bool write_failed_ = false;       // the last write failed (warned once until one succeeds)
};

// A printed job's entry: its JobResult's members, then `id` when the request had one.
Json printed_entry(const JobResult& r, const std::optional<std::string>& id);

// Where it is kept: jobs.jsonl in the data folder.
std::string history_path();

}  // namespace agent
