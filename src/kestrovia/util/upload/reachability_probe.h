// The upload's network probe: the system's ping program, run without a shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia {

struct ProbeCommand {
  std::filesystem::path program;   // absolute path
  std::vector<std::string> args;   // argument vector after the program name
  std::chrono::milliseconds time_limit{20000};
};

// Four echo requests to `host` by the system's ping program, found at its usual absolute
// path (/sbin/ping, /bin/ping, /usr/bin/ping; the first that exists). Throws
// std::invalid_argument for a host that is empty or could be read as an option, and
// std::runtime_error when no ping program is installed.
ProbeCommand ping_probe(const std::string& host);

// Runs the command with its standard output discarded and its error output passed on; true
// when it ends with status 0 within the time limit. A command still running at the limit
// is killed and counts as no answer. Throws std::runtime_error when the program cannot be
// started (also for a relative path).
bool check_internet_connection(const ProbeCommand& probe);

}  // namespace kestrovia
