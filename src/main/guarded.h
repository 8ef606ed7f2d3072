// Failure containment for everything the event loop calls: slots, timer callbacks and the
// bodies of the windows' threads. An exception through Qt's dispatch would abort the process;
// here it is written to standard error and the event loop goes on.
#pragma once

#include <exception>
#include <utility>

namespace kestrovia::app {

// Writes "[Kestrovia] <where> failed: <reason>" to standard error. Never throws.
void report_failure(const char* where, const std::exception_ptr& failure) noexcept;

// Runs `body` now; a failure is reported and swallowed.
template <typename Body>
void guarded(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    report_failure(where, std::current_exception());
  }
}

// `body` wrapped so that every call runs guarded; for connect(), QTimer::singleShot and
// std::thread. `where` must outlive the wrapper (a string literal).
template <typename Body>
auto guard(const char* where, Body body) {
  return [where, body = std::move(body)](auto&&... args) mutable noexcept {
    guarded(where, [&] { body(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace kestrovia::app
