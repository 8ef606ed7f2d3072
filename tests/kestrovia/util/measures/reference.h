// The numpy/scipy reference values of tests/fixtures/measures (see tests/tools).
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrovia::testing {

// Parsed once, on the first call, and shared afterwards. Missing or malformed JSON makes parse
// throw. The document is const, so callers must ask for keys that exist.
inline const nlohmann::json& reference() {
  static const nlohmann::json doc = [] {
    std::ifstream in(std::string(KESTROVIA_SOURCE_DIR) + "/tests/fixtures/measures/reference.json");
    return nlohmann::json::parse(in);
  }();
  return doc;
}

inline std::vector<double> doubles(const nlohmann::json& j) { return j.get<std::vector<double>>(); }

}  // namespace kestrovia::testing
