// Pieces of the diagnostics archive that stand on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "standin/foundation/process_info.h"

namespace kestrovia::vantrelkit {

class VantrelKitError : public std::runtime_error {
 public:
  static VantrelKitError utilityNotFound(const std::string& path) {
    return VantrelKitError("ZIP utility not found at path: " + path);
  }
  static VantrelKitError executionFailed(std::int32_t status) {
    return VantrelKitError("ZIP process failed with exit code " + std::to_string(status));
  }

 private:
  explicit VantrelKitError(const std::string& description) : std::runtime_error(description) {}
};

// The last `count` user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::string lastCharacters(std::string_view text, std::size_t count);

// "system.txt" and "processes.txt" of the archive.
std::string systemReport(const standin::ProcessInfo& info, const std::string& machine);
std::string processReport(const std::vector<standin::RunningApplication>& apps);

}  // namespace kestrovia::vantrelkit
