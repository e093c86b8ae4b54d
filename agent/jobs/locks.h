#pragma once
// The print locks: one per destination, so that the kitchen's printer and the till's print at
// the same time while two jobs to one printer never interleave.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace agent {

// Made once by the agent's start (AgentState holds it) and handed to every job; tests make their own.
class PrintLocks {
 public:
  // The lock of `destination`, made on first use and kept as long as this object. Two texts that
  // name one printer ("tcp://10.0.0.5:9100" and "10.0.0.5:9100") get the same lock. Any thread.
  std::timed_mutex& of(const std::string& destination);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<std::timed_mutex>> locks_;  // guarded by mutex_
};

// What a destination's lock is found by: a network address as "red {host}:{port}" with the host
// in lower case, any other destination trimmed.
std::string lock_key(const std::string& destination);

}  // namespace agent
