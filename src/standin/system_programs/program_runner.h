// Running the system's own programs: always by absolute path with an argument vector, never
// through a shell, with a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin::system_programs {

// Where the macOS programs the application runs are installed.
inline const std::filesystem::path SYSTEMEXTENSIONSCTL = "/usr/bin/systemextensionsctl";
inline const std::filesystem::path DITTO = "/usr/bin/ditto";
inline const std::filesystem::path XATTR = "/usr/bin/xattr";
inline const std::filesystem::path OPEN = "/usr/bin/open";

struct Invocation {
  std::filesystem::path program;  // absolute
  std::vector<std::string> args;  // without the program name
};

enum class Output {
  capture,  // standard output and error are collected as text
  inherit,  // the child writes to this process's standard output and error
};

struct RunOptions {
  std::chrono::milliseconds time_limit{10000};
  Output output = Output::capture;
};

struct Completed {
  int exit_status = 0;  // a child ended by a signal reports 128 + the signal number
  std::string standard_output;
  std::string standard_error;
};

// The program could not be started (missing, not executable, relative path).
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program ran past its time limit; it has been killed and reaped.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A started program inherits no descriptor of this process but its standard streams.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs the program to its end; standard input is the null device.
  virtual Completed run(const Invocation& invocation, const RunOptions& options) = 0;
  // Starts the program in a session of its own, standard streams on the null device, and
  // returns without waiting; the program outlives this process. Throws StartError when it
  // cannot be executed.
  virtual void launch_detached(const Invocation& invocation) = 0;
};

// Real child processes.
class PosixProgramRunner final : public ProgramRunner {
 public:
  Completed run(const Invocation& invocation, const RunOptions& options) override;
  void launch_detached(const Invocation& invocation) override;
};

// The runner of this process (a PosixProgramRunner).
ProgramRunner& system_runner();

// "'/usr/bin/ditto' '-x' ..." for error texts.
std::string describe(const Invocation& invocation);

}  // namespace standin::system_programs
