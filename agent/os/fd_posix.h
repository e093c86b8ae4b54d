#pragma once
// A file descriptor of a POSIX system, closed when its owner goes.

#include <unistd.h>

#include <utility>

namespace agent {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes now and reports the failure of close itself.
  int close_now() { return ::close(std::exchange(fd, -1)); }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace agent
