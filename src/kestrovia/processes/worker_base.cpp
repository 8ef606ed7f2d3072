/*
 * Prepares the standard streams of a process and then lets the interprocess library decide whether
 * it is a worker. The set-up comes first, so a worker's run already finds usable output streams.
 */
#include "kestrovia/processes/worker_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "debug_tools.h"

namespace kestrovia {

namespace {

void replace_missing_stream_with_null_device(int fd) {
  // Only EBADF means that the descriptor is closed; an open one is left alone.
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device < 0) return;
  // open may return fd itself, being the lowest free number. dup2 would then leave close-on-exec
  // set, so the other branch clears it by hand.
  if (null_device != fd) {
    ::dup2(null_device, fd);  // the copy on fd is inherited by started workers
    ::close(null_device);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

}  // namespace

void set_up_processes_module() {
  DebugTools::verbose = false;
  replace_missing_stream_with_null_device(STDOUT_FILENO);
  replace_missing_stream_with_null_device(STDERR_FILENO);
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

std::optional<int> run_worker_if_requested(int argc, char** argv, const interprocess::WorkerTable& workers) {
  set_up_processes_module();
  return interprocess::run_worker_if_requested(argc, argv, workers);
}

}  // namespace kestrovia
