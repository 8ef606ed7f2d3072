/*
 * Splits a JSON object into strings and other values kept as JSON text, so that a string lookup
 * can miss a key that the presence check still finds.
 */
#include "standin/foundation/bundle.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace standin {

Bundle Bundle::fromInfoFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return Bundle();
  // Malformed text gives a discarded value instead of an exception; it is not an object, so it
  // leaves by the same exit as a top-level array.
  const auto info = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return Bundle();
  std::map<std::string, std::string> strings;
  std::map<std::string, std::string> others;
  for (const auto& [key, value] : info.items()) {
    if (value.is_string()) {
      strings.emplace(key, value.get<std::string>());
    } else {
      others.emplace(key, value.dump());
    }
  }
  return Bundle(std::move(strings), std::move(others));
}

const Bundle& Bundle::mainBundle() {
  // Read once, on first use; later edits to the file go unseen by this process.
  static const Bundle bundle = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? Bundle() : fromInfoFile(exe.parent_path() / "Info.json");
  }();
  return bundle;
}

std::optional<std::string> Bundle::stringForInfoDictionaryKey(const std::string& key) const {
  const auto found = strings_.find(key);
  if (found == strings_.end()) return std::nullopt;
  return found->second;
}

bool Bundle::hasInfoDictionaryKey(const std::string& key) const {
  return strings_.contains(key) || others_.contains(key);
}

}  // namespace standin
