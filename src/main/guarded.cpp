/*
 * Turns a captured exception into one line on standard error, flushed at once, and falls back to a
 * fixed reason without a std::exception.
 */
#include "main/guarded.h"

#include <cstdio>
#include <stdexcept>

namespace kestrovia::app {

void report_failure(const char* where, const std::exception_ptr& failure) noexcept {
  const char* reason = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[Kestrovia] %s failed: %s\n", where, reason);
  std::fflush(stderr);
}

}  // namespace kestrovia::app
