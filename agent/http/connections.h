#pragma once
// The connections of one agent's listeners, each served on a thread of its own that is owned
// here: finish() waits for them, cuts those that are still open after a while and joins every
// thread, so nothing outlives the stop. After a run of connections the memory their threads used
// goes back to the system.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/base/stop.h"
#include "agent/http/stream.h"

namespace agent {

class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  // `sends`: the stop of the jobs' sends to printers, which finish() gives along with the cut.
  explicit Connections(StopSource& sends) : sends_(sends) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() { end(Clock::now(), false); }

  // Serves `stream` on a new thread with `serve`, whose exceptions it logs, and closes it after.
  // Throws what starting a thread throws.
  void start(std::shared_ptr<ClientStream> stream, std::function<void(ClientStream&)> serve);

  // Gives the open connections until `give_up` to end, then cuts the sockets of the rest (their
  // reads and writes fail at once) and the sends of their jobs, and waits for every thread, the
  // one waiting for the quiet included. Idempotent.
  void finish(Clock::time_point give_up) { end(give_up, true); }

 private:
  struct Open {
    ClientStream* stream = nullptr;
    std::thread thread;
    bool closed = false;  // the socket is closed: it is not cut; guarded by mutex_
    bool ended = false;   // the thread has nothing left to do; guarded by mutex_
  };

  void end(Clock::time_point give_up, bool stop_sends);
  void run(std::list<Open>::iterator it, std::shared_ptr<ClientStream> stream,
           const std::function<void(ClientStream&)>& serve);
  void ended_last(std::unique_lock<std::mutex>& lock);
  void trim(std::unique_lock<std::mutex>& lock);
  void take_finished(std::list<Open>& out);
  static void join(std::list<Open>& done);

  StopSource& sends_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Open> open_;           // guarded by mutex_
  int serving_ = 0;                // connections whose socket is open; guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  bool due_ = false;               // a connection ended since the last trim; guarded by mutex_
  bool waiting_ = false;           // a thread waits for the quiet after a run; guarded by mutex_
  Clock::time_point last_end_{};   // when the last connection ended; guarded by mutex_
  Clock::time_point last_trim_{};  // when the memory was last given back; guarded by mutex_
};

}  // namespace agent
