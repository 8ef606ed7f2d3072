// Entry program of the desktop application.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include <opencv2/core/utility.hpp>

#include "kestrovia/processes/worker_base.h"
#include "kestrovia/session/session_display.h"
#include "kestrovia/session/worker_pipeline.h"
#include "kestrovia/util/resource_paths/platform.h"
#include "main/run.h"

namespace {

// A standard stream the process was started without is opened on the null device, so that
// printing never fails and no descriptor opened later (a queue's pipe) becomes 0, 1 or 2 and
// is handed to every worker as its standard stream.
void reserve_standard_streams(int, char**, char**) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (opened < 0) continue;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    } else {
      fcntl(fd, F_SETFD, 0);
    }
  }
}

// Runs before every initialiser of the program and of the libraries it loads.
[[gnu::section(".preinit_array"), gnu::used]] void (*const reserve_streams_first)(int, char**, char**) =
    reserve_standard_streams;

}  // namespace

int main(int argc, char** argv) {
  try {
    // A process started as a worker runs only its worker class and builds no window.
    if (auto code = kestrovia::run_worker_if_requested(argc, argv, kestrovia::session_worker_table())) return *code;
    // The engine refuses a system that is neither macOS nor Windows before any window exists.
    kestrovia::util::platform();
    // Set before any thread starts; each worker process makes its own choice.
    cv::setNumThreads(kestrovia::kDisplayProcessOpenCvThreads);
    return kestrovia::app::run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "kestrovia_app: unknown failure\n");
  }
  return 1;
}
