// A flag shared between processes that can be waited for.
#pragma once

#include <memory>
#include <optional>

#include "interprocess/codec.h"

namespace interprocess {

// set, clear, is_set and wait(timeout) act on one flag in every process that holds the
// event. The flag is kernel state (a pipe holding a byte while set), so a process killed
// at any instant leaves no lock held. Copies of the handle, and the handle handed to a
// worker process, refer to the same event. A default-constructed handle refers to none.
class Event {
 public:
  struct Create {};
  Event() = default;
  explicit Event(Create);
  static Event create() { return Event(Create{}); }

  explicit operator bool() const { return static_cast<bool>(state_); }

  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set, at most timeout seconds (none: without limit); returns
  // whether it is set.
  bool wait(std::optional<double> timeout = std::nullopt) const;

  void encode(Writer& out) const;
  void decode(Reader& in);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace interprocess
