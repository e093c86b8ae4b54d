#pragma once
// Work split into independent parts, run on a few threads at once.

#include <cstddef>
#include <functional>

namespace agent {

// Calls `work(part)` once for every part in [0, parts), on this thread and on up to
// `max_threads - 1` others (never more threads than parts or than the processor has cores), and
// returns when every part is done. The first exception a part threw is rethrown then; the other
// parts still run. Where the system refuses a thread, the threads already running do its parts.
void for_each_part(std::size_t parts, std::size_t max_threads, const std::function<void(std::size_t part)>& work);

}  // namespace agent
