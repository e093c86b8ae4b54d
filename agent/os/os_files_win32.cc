// Files and devices on Windows: temporary files, files named in UTF-8, writing through to the disk,
// and the device a ticket is written to.
#include "agent/os/os.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <io.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "agent/os/win32_handle.h"
#include "agent/os/win32_text.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// A device opened for writing only: Windows has no device nodes of the /dev/ form to ask.
class WriteOnlyConversation final : public Conversation {
 public:
  explicit WriteOnlyConversation(HANDLE h) : h_(h) {}
  ~WriteOnlyConversation() override { ::CloseHandle(h_); }
  WriteOnlyConversation(const WriteOnlyConversation&) = delete;
  WriteOnlyConversation& operator=(const WriteOnlyConversation&) = delete;
  bool send(std::span<const std::uint8_t> data) override {
    DWORD written = 0;
    return ::WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
  }
  std::vector<std::uint8_t> receive(std::size_t, Clock::time_point) override { return {}; }

 private:
  HANDLE h_;
};

}  // namespace

std::string write_temp_file(std::string_view prefix, std::string_view suffix,
                            std::span<const std::uint8_t> data) {
  wchar_t dir[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH + 1) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "GetTempPathW");
  }
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof LETTERS) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name += LETTERS[pick(rng)];
    name.append(suffix);
    const std::wstring path = std::wstring(dir) + wide(name);
    // CREATE_NEW fails when the name is taken, so the file is ours alone.
    OwnedHandle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.h == nullptr) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
      throw std::system_error(static_cast<int>(e), std::system_category(), narrow(path));
    }
    DWORD written = 0;
    const bool ok = data.empty() ||
                    (::WriteFile(file.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                     written == data.size());
    const DWORD e = ::GetLastError();
    file.reset();
    if (!ok) {
      ::DeleteFileW(path.c_str());
      throw std::system_error(static_cast<int>(e ? e : ERROR_WRITE_FAULT), std::system_category(),
                              narrow(path));
    }
    return narrow(path);
  }
  throw std::system_error(ERROR_FILE_EXISTS, std::system_category(), "write_temp_file");
}

std::unique_ptr<Conversation> device_conversation(const std::string& path, std::string& failure) {
  const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failure = failure_text(static_cast<int>(::GetLastError()));
    return nullptr;
  }
  return std::make_unique<WriteOnlyConversation>(h);
}

std::optional<std::string> write_device(const std::string& path, std::span<const std::uint8_t> data) {
  // OPEN_EXISTING: a device that is gone must fail the job, not leave the ticket in a new file
  // of that name. Shared as the C runtime's files are, so a reader of a file there changes nothing.
  OwnedHandle device(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (device.h == nullptr) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::string(NO_SUCH_DEVICE);
    return failure_text(static_cast<int>(e));
  }
  // A regular file found there is emptied first, as a device has nothing to empty.
  if (::GetFileType(device.h) == FILE_TYPE_DISK && !::SetEndOfFile(device.h)) {
    return failure_text(static_cast<int>(::GetLastError()));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(device.h, data.data() + done, chunk, &written, nullptr)) {
      return failure_text(static_cast<int>(::GetLastError()));
    }
    if (written == 0) return failure_text(ERROR_WRITE_FAULT);
    done += written;
  }
  if (!::CloseHandle(device.release())) return failure_text(static_cast<int>(::GetLastError()));
  return std::nullopt;
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return ::_wfopen(wide(path).c_str(), wide(mode).c_str());
}

int sync_to_disk(std::FILE* file) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  if (h == INVALID_HANDLE_VALUE || !::FlushFileBuffers(h)) return EIO;
  return 0;
}

}  // namespace agent
