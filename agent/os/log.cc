#include "agent/os/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "agent/os/os.h"
#include "agent/base/utf8_path.h"

namespace agent {
namespace {

constexpr std::size_t MAX_LOG_BYTES = 2097152;
constexpr int OLD_LOGS = 3;

// "2025-01-31 09:15:02,117 INFO    agent.server: message" followed by the line end.
std::string format_line(const spdlog::details::log_msg& msg, const char* eol) {
  using namespace std::chrono;
  auto t = msg.time;
  std::time_t secs = system_clock::to_time_t(t);
  auto millis = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  const std::tm local = local_time(secs);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  const char* level = "INFO";
  switch (msg.level) {
    case spdlog::level::debug: level = "DEBUG"; break;
    case spdlog::level::info: level = "INFO"; break;
    case spdlog::level::warn: level = "WARNING"; break;
    default: level = "ERROR"; break;
  }
  std::string line = stamp;
  line += ' ';
  line += level;
  line.append(7 - std::string_view(level).size(), ' ');
  line += ' ';
  line.append(msg.logger_name.data(), msg.logger_name.size());
  line += ": ";
  line.append(msg.payload.data(), msg.payload.size());
  line += eol;
  return line;
}

// agent.log with its own rotation: before a line that would bring the file to the limit, the old
// files move up one (agent.log.2 -> .3, .1 -> .2, agent.log -> .1) and a new file is opened.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::string path, const char* eol) : path_(std::move(path)), eol_(eol) { open(); }
  ~RotatingSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg, eol_);
    if (!file_) open();
    if (!file_) return;
    if (size_ + line.size() >= MAX_LOG_BYTES && size_ > 0) rotate();
    if (!file_) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) {
      size_ += line.size();
    } else {
      std::clearerr(file_);
    }
    std::fflush(file_);
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  void open() {
    file_ = open_file(path_, "ab");
    if (!file_) return;
    std::error_code ec;
    auto n = std::filesystem::file_size(utf8_path(path_), ec);
    size_ = ec ? 0 : static_cast<std::size_t>(n);
  }
  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    rotate_numbered(path_, OLD_LOGS);
    file_ = open_file(path_, "wb");
    size_ = 0;
  }

  std::string path_;
  const char* eol_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_line(msg, "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// Every named logger writes to the one set of sinks; the level is one for all.
struct Root {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::atomic<int> level{static_cast<int>(Level::info)};
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;  // guarded by mutex

  Root() { sinks->add_sink(std::make_shared<StderrSink>()); }

  std::shared_ptr<spdlog::logger> get(std::string_view name) {
    std::lock_guard lock(mutex);
    auto it = loggers.find(name);
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), sinks);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    logger->set_error_handler([](const std::string&) {});
    loggers.emplace(std::string(name), logger);
    return logger;
  }
};

// Made at the first record; it goes with the process, after every thread that logs has ended.
Root& root() {
  static Root r;
  return r;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}


}  // namespace

void setup_logging(bool verbose, const std::string& log_file) {
  Root& r = root();
  r.level = static_cast<int>(verbose ? Level::debug : Level::info);
  // Asked before the log file is opened: without a standard error stream, the file would take
  // descriptor 2 and every line would be written to it twice.
  const bool with_stderr = has_standard_error();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  sinks.push_back(std::make_shared<RotatingSink>(log_file, is_windows() ? "\r\n" : "\n"));
  if (with_stderr) {
    // A reader of standard error that has gone away (a closed terminal or pipe) must fail the
    // write, not end the process with SIGPIPE. Started programs get the default back (os_posix.cc).
    ignore_broken_pipes();
    sinks.push_back(std::make_shared<StderrSink>());
  }
  r.sinks->set_sinks(std::move(sinks));
}

bool log_enabled(Level level) { return static_cast<int>(level) >= root().level.load(); }

void log(Level level, std::string_view logger, std::string_view message) {
  if (!log_enabled(level)) return;
  try {
    root().get(logger)->log(to_spdlog(level), message);
  } catch (...) {
    // A record that can't be written is dropped; logging never stops the agent.
  }
}

void flush_log() {
  try {
    root().sinks->flush();
  } catch (...) {
  }
}

void rotate_numbered(const std::string& path, int keep) {
  std::error_code ec;
  for (int i = keep - 1; i >= 1; --i) {
    const std::filesystem::path from = utf8_path(path + "." + std::to_string(i));
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, utf8_path(path + "." + std::to_string(i + 1)), ec);
  }
  std::filesystem::rename(utf8_path(path), utf8_path(path + ".1"), ec);
}

}  // namespace agent
