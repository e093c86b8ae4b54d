#pragma once
// For the Windows files (*_win32.cc) alone: a handle of the Windows API owned by one object and
// closed when it goes. INVALID_HANDLE_VALUE, what CreateFile and CreateNamedPipe give when they
// fail, is kept as no handle (nullptr), so a failed call leaves the object empty.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace agent {

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset(HANDLE handle = nullptr) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
  HANDLE release() {
    HANDLE out = h;
    h = nullptr;
    return out;
  }
};

}  // namespace agent
