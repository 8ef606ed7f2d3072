// A signed 64-bit counter in memory shared by every process that holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "interprocess/codec.h"

namespace interprocess {

// Changed only by atomic operations and guarded by no lock, so a process killed at any
// instant leaves nothing held. Copies of the handle (and the handle handed to a worker
// process) refer to the same counter. A default-constructed handle refers to none.
class SharedCounter {
 public:
  SharedCounter() = default;
  explicit SharedCounter(std::int64_t initial);

  explicit operator bool() const { return static_cast<bool>(state_); }

  std::int64_t load() const;
  void store(std::int64_t value);
  // Adds delta; returns the new value.
  std::int64_t add(std::int64_t delta);
  // Subtracts one while the value is above 0; returns true when it did.
  bool decrement_if_positive();

  // Handed to a worker process as the same counter (see Process).
  void encode(Writer& out) const;
  void decode(Reader& in);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the shared counter needs lock-free 64-bit atomics");

}  // namespace interprocess
