#include "agent/jobs/refusals.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "agent/jobs/result.h"
#include "agent/os/os.h"

namespace agent {

RefusalClock system_refusal_clock() {
  RefusalClock clock;
  clock.steady = [] { return std::chrono::steady_clock::now(); };
  clock.local_text = [] { return local_timestamp(); };
  return clock;
}

std::string refusal_notice(const std::string& origin) {
  return "Un sitio no autorizado intentó imprimir: " + origin;
}

RefusedOrigins::RefusedOrigins(RefusalClock clock) : clock_(std::move(clock)) {}

void RefusedOrigins::record(const std::string& origin, const std::string& route) {
  const std::string now = clock_.local_text();
  std::lock_guard lock(mutex_);
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Refusal& r) { return r.origen == origin; });
  Refusal entry;
  if (it != kept_.end()) {
    entry = std::move(*it);
    kept_.erase(it);
  } else {
    entry.origen = origin;
    entry.primera = now;
  }
  entry.ruta = route;
  entry.veces += 1;
  entry.ultima = now;
  kept_.push_front(std::move(entry));
  if (kept_.size() > REFUSALS_KEPT) kept_.pop_back();

  // One notice per origin and run, and none sooner than REFUSAL_NOTICE_EVERY after the last, so a
  // page that tries many made-up origins can't flood the desktop. The set of origins noticed grows
  // by one a minute at most.
  if (!listener_ || noticed_.contains(origin)) return;
  const auto steady = clock_.steady();
  if (last_notice_ && steady - *last_notice_ < REFUSAL_NOTICE_EVERY) return;
  last_notice_ = steady;
  noticed_.insert(origin);
  listener_(refusal_notice(origin));
}

std::vector<Refusal> RefusedOrigins::newest_first() const {
  std::lock_guard lock(mutex_);
  return {kept_.begin(), kept_.end()};
}

void RefusedOrigins::set_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

Json to_json(const Refusal& r) {
  Json j = Json::object();
  j["origen"] = r.origen;
  j["ruta"] = r.ruta;
  j["veces"] = r.veces;
  j["primera"] = r.primera;
  j["ultima"] = r.ultima;
  return j;
}

}  // namespace agent
