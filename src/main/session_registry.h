// The session threads running in this process, so that the application never ends while one
// of them still runs.
//
// A window that starts a session thread registers how to stop it; the returned handle
// unregisters on destruction. The window stops and joins its own session when it closes;
// run() calls stop_and_join_all_sessions() after the event loop has ended, for any session
// still registered then. Everything here is called on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>

namespace kestrovia::app {

class SessionRegistration {
 public:
  SessionRegistration() = default;
  ~SessionRegistration();
  SessionRegistration(SessionRegistration&& other) noexcept;
  SessionRegistration& operator=(SessionRegistration&& other) noexcept;
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;

  // Removes the entry now (nothing when already removed).
  void reset() noexcept;

 private:
  friend SessionRegistration register_session_thread(std::function<void()> stop_and_join);
  explicit SessionRegistration(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Registers a running session. `stop_and_join` sets the session's stop event and joins its
// thread (bounded by the session runner's own shutdown); it must be harmless when the
// session has already ended.
[[nodiscard]] SessionRegistration register_session_thread(std::function<void()> stop_and_join);

// Stops and joins every registered session, one after another, and empties the registry.
// A failure of one stopper is reported on standard error and the others still run.
void stop_and_join_all_sessions() noexcept;

}  // namespace kestrovia::app
