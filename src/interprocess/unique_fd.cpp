/*
 * Owns descriptors through UniqueFd and creates the pipes and memory files that are handed out in
 * it. System calls that fail here mostly end in throw_errno(), which reads errno and so must
 * directly follow the failed call.
 */
#include "interprocess/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace interprocess {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
#ifdef __linux__
  // pipe2 sets both flags in one step, so a process spawned by another thread cannot inherit the
  // ends in between.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
#else
  if (::pipe(fds) != 0) throw_errno("pipe");
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#endif
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd make_anonymous_file(const char* name) {
#ifdef __linux__
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw_errno("memfd_create");
  return UniqueFd(fd);
#else
  // Elsewhere a POSIX shared-memory object that is unlinked at once.
  static std::atomic<unsigned> serial{0};
  // The process id and the serial keep names apart between processes and between calls, as O_EXCL
  // refuses a name that exists.
  const std::string path = std::string("/") + name + "." + std::to_string(::getpid()) + "." +
                           std::to_string(serial.fetch_add(1));
  const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw_errno("shm_open");
  ::shm_unlink(path.c_str());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return UniqueFd(fd);
#endif
}

bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int n = ::poll(&entry, 1, timeout_ms);
    // 0 means that the time ran out.
    if (n >= 0) return n > 0;
    if (errno != EINTR) throw_errno("poll");
  }
}

}  // namespace interprocess
