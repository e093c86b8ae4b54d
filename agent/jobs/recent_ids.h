#pragma once
// Retry-safe print requests: the billing application may give each request an `id`, and a
// request whose id already printed a few minutes ago gets that job's answer instead of a second
// ticket. A request whose first try is still running waits for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/jobs/result.h"

namespace agent {

inline constexpr std::size_t RECENT_IDS = 500;
inline constexpr std::chrono::minutes REPEAT_WINDOW{10};
inline constexpr std::size_t MAX_ID_CHARS = 100;

class RecentIds {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecentIds(std::size_t capacity = RECENT_IDS, Clock::duration window = REPEAT_WINDOW,
                     std::function<Clock::time_point()> now = Clock::now);

  struct Outcome {
    JobResult result;
    bool repeated = false;  // the stored answer of an earlier job with this id
  };

  // Runs `job` for `id`, unless a job with this id printed within the window: then that job's
  // result. A job with this id that is still running is waited for and its result taken; if it
  // fails, this one runs. A failed job is not remembered; its exception passes through.
  Outcome run(const std::string& id, const std::function<JobResult()>& job);

  // What is known now of the job with `id`: still running (its result empty), printed within the
  // window (its result), or nothing (never seen, failed, or forgotten). A job moves from running
  // to printed under the same lock, so a reader sees one or the other.
  struct Found {
    bool running = false;
    JobResult result;
  };
  std::optional<Found> find(const std::string& id) const;

  // Ids remembered now, running ones included.
  std::size_t size() const;

 private:
  struct Entry {
    bool running = true;
    JobResult result;
    Clock::time_point finished;
  };
  void forget_old(Clock::time_point now);  // caller holds mutex_

  std::size_t capacity_;
  Clock::duration window_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_
  std::deque<std::string> finished_order_;  // ids of finished entries, oldest first; guarded by mutex_
};

// The request's `id` member (null when absent): nothing for none, else the text. Throws
// PayloadError for any other type, and for a text of no characters or more than MAX_ID_CHARS.
std::optional<std::string> request_id(const Json& value);

}  // namespace agent
