#pragma once
// The job history: the last jobs, printed and failed alike, in memory and in jobs.jsonl in the
// data folder (one JSON object per line, rotated at 1 MB as the log is), so that a shop owner
// sees on the agent's page the prints that a billing page refused to show. Each entry has its
// number `n`, which no later entry gets again, across restarts too.

#include <cstddef>
#include <deque>
#include <functional>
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
  // The next number is one past the highest `n` of the file and of its rotated files, whose lines
  // are looked at for it alone (entries of older versions have none and load all the same).
  explicit JobHistory(std::string path);

  // Keeps a printed job's ticket under the number its entry gets, before the entry is written;
  // says what it kept ("escpos": the stream sent; "paginas": the driver's page images), nothing
  // when it kept none. Runs under the history's lock, so numbers are written in order. Must not throw.
  using KeepTicket = std::function<std::optional<std::string>(long long n)>;

  // A printed job: its JobResult as the client got it, then the request's `id` when it had one,
  // its number `n`, `reimpresion_de` (the number of the entry it printed again) for a reprint,
  // and `ticket_guardado` when `keep` kept its ticket. Returns the number.
  long long add_printed(const JobResult& r, const std::optional<std::string>& id = std::nullopt,
                        std::optional<long long> reimpresion_de = std::nullopt, const KeepTicket& keep = nullptr);
  // A refused or failed print: the local time, the kind ("pdf", "image", "text", "prueba", or
  // null when it was never known), the HTTP status and the error text, then the request's `id`
  // when it had one, its number `n`, and `reimpresion_de` for a reprint. Returns the number.
  long long add_failed(const std::string& tipo, int status, const std::string& error,
                       const std::optional<std::string>& id = std::nullopt,
                       std::optional<long long> reimpresion_de = std::nullopt);

  // The next entry is numbered above `highest` (a kept ticket's number, for one, when the
  // history that named it is gone).
  void number_above(long long highest);
  // The number the next entry gets.
  long long next_number() const;

  // The jobs kept, newest first.
  Json newest_first() const;
  // The newest entry of a ticket that printed (`ok` true; not a drawer opened alone), or null.
  Json newest_printed() const;
  // The newest entry of a job with this `id` that printed, or null (a failed one is no answer).
  Json printed_with_id(const std::string& id) const;

 private:
  long long add(Json entry, std::optional<long long> reimpresion_de, const KeepTicket& keep);
  void load();

  std::string path_;
  mutable std::mutex mutex_;
  std::deque<Json> jobs_;           // oldest first; guarded by mutex_
  bool write_failed_ = false;       // the last write failed (warned once until one succeeds)
  long long next_n_ = 1;            // guarded by mutex_
};

// A printed job's entry: its JobResult's members, then `id` when the request had one (the
// history adds `n` and the rest).
Json printed_entry(const JobResult& r, const std::optional<std::string>& id);

// Where it is kept: jobs.jsonl in the data folder.
std::string history_path();

}  // namespace agent
