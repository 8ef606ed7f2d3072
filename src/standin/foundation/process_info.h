// What the system reports about itself and its running applications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace standin {

struct ProcessInfo {
  std::string operatingSystemVersionString;
  std::string hostName;
  std::uint64_t physicalMemory = 0;  // bytes
  int processorCount = 0;
  int activeProcessorCount = 0;
};
ProcessInfo processInfo();

// The hardware machine name (sysctl "hw.machine"; the kernel's machine field here).
std::string hardwareMachine();

struct RunningApplication {
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
  pid_t processIdentifier = 0;
};

// This user's processes in process-id order. A process counts as an application with an
// identifier when an "Info.json" beside its executable names its CFBundleIdentifier; its name is
// that file's CFBundleName, else the process name.
std::vector<RunningApplication> runningApplications();

}  // namespace standin
