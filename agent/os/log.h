#pragma once
// The agent's log: one line per record with local time to the millisecond, the level padded to 7,
// the logger's name and the message; written to agent.log (rotated at 2 MiB into agent.log.1..3)
// and to stderr. Every module logs through a named logger ("agent", "agent.server", ...).

#include <string>
#include <string_view>

namespace agent {

enum class Level { debug, info, warning, error };

// Called once, before the first record. Opens `log_file` for appending (folders must exist).
// A file that can't be opened or written never stops the agent.
void setup_logging(bool verbose, const std::string& log_file);

// Writes one record. Safe from any thread, before and after setup_logging (before it, records go
// to stderr only). Never throws.
void log(Level level, std::string_view logger, std::string_view message);
bool log_enabled(Level level);

inline void log_debug(std::string_view logger, std::string_view m) { log(Level::debug, logger, m); }
inline void log_info(std::string_view logger, std::string_view m) { log(Level::info, logger, m); }
inline void log_warning(std::string_view logger, std::string_view m) { log(Level::warning, logger, m); }
inline void log_error(std::string_view logger, std::string_view m) { log(Level::error, logger, m); }

// Writes everything buffered to the file.
void flush_log();

// Moves `path` aside as the log's files are: path.{keep-1} -> path.{keep}, ..., path -> path.1.
// Failures leave the files where they are.
void rotate_numbered(const std::string& path, int keep);

}  // namespace agent
