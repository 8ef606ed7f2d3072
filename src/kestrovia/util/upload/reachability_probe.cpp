/*
 * Finds a ping program and turns one run of it into a yes or no. ping_probe prepares the command
 * and check_internet_connection runs it, so a caller can hand the second step some other
 * ProbeCommand.
 */
#include "kestrovia/util/upload/reachability_probe.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "standin/system_programs/program_runner.h"

namespace kestrovia {

ProbeCommand ping_probe(const std::string& host) {
  // No "--" precedes the host in the argument vector, so a host such as "-f" would reach ping as
  // an option.
  if (host.empty() || host.front() == '-') throw std::invalid_argument("probe host is not a host name: " + host);
  for (const char* candidate : {"/sbin/ping", "/bin/ping", "/usr/bin/ping"}) {
    if (access(candidate, X_OK) == 0) return {candidate, {"-c", "4", host}};
  }
  throw std::runtime_error("no ping program found (/sbin/ping, /bin/ping, /usr/bin/ping)");
}

bool check_internet_connection(const ProbeCommand& probe) {
  namespace programs = standin::system_programs;
  try {
    const programs::Completed done = programs::system_runner().run(
        {probe.program, probe.args}, {.time_limit = probe.time_limit, .output = programs::Output::capture});
    std::fputs(done.standard_error.c_str(), stderr);
    return done.exit_status == 0;
  } catch (const programs::TimedOut&) {
    return false;
  }
}

}  // namespace kestrovia
