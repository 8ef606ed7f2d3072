// Helpers that work on any queue of the worker module, plain or counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace kestrovia {

// The queue's qsize(), or none when it cannot tell: the plain queue on macOS, a queue
// that is none, or any failure of the call.
template <typename Q>
std::optional<std::int64_t> safe_queue_size(const Q& queue) {
  try {
    if (!queue) return std::nullopt;
    return static_cast<std::int64_t>(queue.qsize());
  } catch (...) {
    return std::nullopt;
  }
}

inline std::optional<std::int64_t> safe_queue_size(std::nullptr_t) { return std::nullopt; }

namespace detail {

inline void release_queue(std::nullptr_t) {}

template <typename Q>
void release_queue(Q& queue) {
  if (!queue) return;
  try {
    queue.cancel_join_thread();
  } catch (const std::exception& error) {
    const std::string line = std::string("_release_queues() - error releasing queue: ") + error.what() + "\n";
    std::fputs(line.c_str(), stdout);
  }
}

}  // namespace detail

// Lets this process end without waiting for the items it put that nobody will read: calls
// cancel_join_thread() of each queue in order, skipping none, and prints a line for each
// queue it could not release. Every worker calls it with the queues it writes to as it
// leaves its main loop.
template <typename... Q>
void _release_queues(Q&&... queues) {
  (detail::release_queue(queues), ...);
}

}  // namespace kestrovia
