// Owning wrapper of a file descriptor.
#pragma once

#include <utility>

namespace interprocess {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Throws std::system_error with the current errno and what.
[[noreturn]] void throw_errno(const char* what);

// A pipe whose ends are close-on-exec and non-blocking: {read end, write end}.
std::pair<UniqueFd, UniqueFd> make_pipe();

// A file in memory that no other process can open by name; close-on-exec.
UniqueFd make_anonymous_file(const char* name);

// poll() on one descriptor for events; timeout_ms < 0 waits without limit.
// True when the descriptor is ready; retries on EINTR.
bool wait_ready(int fd, short events, int timeout_ms);

}  // namespace interprocess
