#pragma once
// The web sites the agent refused: the last REFUSALS_KEPT origins of the denied class, on any
// route and preflights included, each with its last route, count, and first and last time, kept
// in memory for the run; and the one notice per origin and run that the tray shows of them, at
// most one every REFUSAL_NOTICE_EVERY.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/base/json.h"

namespace agent {

inline constexpr std::size_t REFUSALS_KEPT = 20;
inline constexpr std::chrono::seconds REFUSAL_NOTICE_EVERY{60};

// One refused origin (members in this order in GET /rechazos).
struct Refusal {
  std::string origen;  // the normalised origin, as admission compared it
  std::string ruta;    // the route path of its last refusal
  long long veces = 0;
  std::string primera;  // local time of the first refusal in this run, as the job history writes it
  std::string ultima;   // and of the last one
};

// The clocks a memory reads: a steady one for the pace of the notices, and the local time as text
// ("2026-03-01T14:05:09") for the records. Tests pass clocks of their own.
struct RefusalClock {
  std::function<std::chrono::steady_clock::time_point()> steady;
  std::function<std::string()> local_text;
};
RefusalClock system_refusal_clock();

// The notice text for a refused origin.
std::string refusal_notice(const std::string& origin);

class RefusedOrigins {
 public:
  explicit RefusedOrigins(RefusalClock clock = system_refusal_clock());

  // Notes one refusal. When a listener is set, the origin has not been noticed in this run and no
  // notice was given in the last REFUSAL_NOTICE_EVERY, the listener gets its notice (on this
  // thread, while the memory's lock is held: it must only hand the text on). An origin that came
  // while notices had to wait is noticed at a later refusal. Callable from any thread.
  void record(const std::string& origin, const std::string& route);
  // The origins kept, the most recently refused first.
  std::vector<Refusal> newest_first() const;
  // Who hears the notices (the tray while it runs); an empty one stops them. Once this returns, the
  // listener it replaced is not called again.
  void set_listener(std::function<void(const std::string&)> listener);

 private:
  RefusalClock clock_;
  mutable std::mutex mutex_;
  std::deque<Refusal> kept_;                        // newest first; guarded by mutex_
  std::set<std::string> noticed_;                   // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_notice_;  // guarded by mutex_
  std::function<void(const std::string&)> listener_;                  // guarded by mutex_
};

Json to_json(const Refusal& r);

}  // namespace agent
