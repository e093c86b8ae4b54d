#include "agent/http/connections.h"

#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "agent/os/log.h"
#include "agent/os/os.h"

namespace agent {

namespace {

constexpr const char* LOG = "agent.server";

// The memory that connections' threads used goes back to the system when the last open
// connection ends, at most once every TRIM_EVERY, and once more when no connection has been open
// for TRIM_EVERY. Given back each time, it went back between the jobs of a run of tickets and each
// next job had to fault it in again; never given back during a long run, it would pile up. The
// quiet that follows a run is waited for by the thread of the run's last connection, so that an
// idle agent has nothing to wake up for.
constexpr std::chrono::milliseconds TRIM_EVERY{500};

}  // namespace

void Connections::start(std::shared_ptr<ClientStream> stream, std::function<void(ClientStream&)> serve) {
  std::list<Open> finished;
  std::unique_lock lock(mutex_);
  take_finished(finished);
  const auto it = open_.emplace(open_.end());
  it->stream = stream.get();
  ++serving_;
  try {
    it->thread = std::thread([this, it, stream = std::move(stream), serve = std::move(serve)]() mutable {
      run(it, std::move(stream), serve);
    });
  } catch (...) {
    --serving_;
    open_.erase(it);
    throw;
  }
  lock.unlock();
  join(finished);
}

void Connections::end(Clock::time_point give_up, bool stop_sends) {
  std::list<Open> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_until(lock, give_up, [this] { return serving_ == 0; });
    if (stop_sends && serving_ > 0) sends_.stop();
    for (Open& c : open_) {
      if (!c.closed) c.stream->cut();
    }
    changed_.wait(lock, [this] { return serving_ == 0 && !waiting_; });
    all.splice(all.end(), open_);
  }
  join(all);
}

void Connections::run(std::list<Open>::iterator it, std::shared_ptr<ClientStream> stream,
                      const std::function<void(ClientStream&)>& serve) {
  try {
    serve(*stream);
  } catch (const std::exception& e) {
    log_error(LOG, std::string("Error inesperado en una conexión: ") + e.what());
  } catch (...) {
    log_error(LOG, "Error inesperado en una conexión");
  }
  std::unique_lock lock(mutex_);
  // The connection is closed here, before any wait for the quiet below: the client reads the
  // answer to its end only once the socket is closed. Under the lock, so that finish() never
  // cuts a descriptor that is closed (and may already be another file's).
  stream->close();
  it->closed = true;
  lock.unlock();
  stream.reset();
  lock.lock();
  // The last of a burst of connections has the memory their threads used given back to the
  // system shortly, so a thousand idle clients leave no trace once they are gone.
  if (--serving_ == 0) ended_last(lock);
  it->ended = true;
  changed_.notify_all();
}

// Called with the lock held as the last open connection ends. Waits on the calling thread until
// no connection has ended for TRIM_EVERY, then gives the memory back. One thread waits at a
// time: the others of a run end at once, so that a run of tickets leaves no crowd of waiting
// threads (each with its memory) behind it. A connection open when the wait is over takes it up
// again when it ends.
void Connections::ended_last(std::unique_lock<std::mutex>& lock) {
  last_end_ = Clock::now();
  due_ = true;
  if (last_end_ - last_trim_ >= TRIM_EVERY) {
    trim(lock);
    return;
  }
  if (waiting_) return;
  waiting_ = true;
  while (!stopping_ && serving_ == 0 && due_) {
    const Clock::time_point wake = last_end_ + TRIM_EVERY;
    changed_.wait_until(lock, wake);
    if (!stopping_ && serving_ == 0 && due_ && Clock::now() - last_end_ >= TRIM_EVERY) {
      trim(lock);
      break;
    }
  }
  waiting_ = false;
  changed_.notify_all();
}

void Connections::trim(std::unique_lock<std::mutex>& lock) {
  due_ = false;
  last_trim_ = Clock::now();
  lock.unlock();
  release_free_memory();
  lock.lock();
}

// Moves the connections whose threads are done into `out`, to be joined without the lock.
void Connections::take_finished(std::list<Open>& out) {
  for (auto it = open_.begin(); it != open_.end();) {
    const auto next = std::next(it);
    if (it->ended) out.splice(out.end(), open_, it);
    it = next;
  }
}

void Connections::join(std::list<Open>& done) {
  for (Open& c : done) c.thread.join();
}

}  // namespace agent
