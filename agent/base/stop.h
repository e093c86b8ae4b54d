#pragma once
// A stop for waits on the world outside (a printer's socket, a program the agent runs): each such
// wait hooks how to end itself for as long as it waits, stop() runs the hooks, and a wait that
// begins after the stop ends at once.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace agent {

class StopSource {
 public:
  // While it lives, stop() runs its action; once it is gone (its destructor waits for an action
  // that is running), the action never runs.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept : source_(other.source_), id_(other.id_) { other.source_ = nullptr; }
    Hook& operator=(Hook&&) = delete;
    ~Hook();

   private:
    friend class StopSource;
    Hook(StopSource* source, std::uint64_t id) : source_(source), id_(id) {}
    StopSource* source_ = nullptr;
    std::uint64_t id_ = 0;
  };

  StopSource() = default;
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // `action` must be short (close a socket, end a process): it runs under the source's lock.
  // After the stop it runs at once, and the hook holds nothing.
  [[nodiscard]] Hook on_stop(std::function<void()> action);
  // Runs every action hooked now; later ones run as they are hooked. Idempotent.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;                                 // guarded by mutex_
  std::uint64_t next_id_ = 1;                            // guarded by mutex_
  std::map<std::uint64_t, std::function<void()>> hooks_;  // guarded by mutex_
};

// A hook on `source` when there is one, else none.
inline StopSource::Hook hook_stop(StopSource* source, std::function<void()> action) {
  return source ? source->on_stop(std::move(action)) : StopSource::Hook();
}

}  // namespace agent
