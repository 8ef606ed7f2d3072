// The program's bundle information: named values read from an "Info.json" object (the stand-in
// for a bundle's information list).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace standin {

class Bundle {
 public:
  // Values that are not strings are kept as absent for string lookups.
  explicit Bundle(std::map<std::string, std::string> strings = {},
                  std::map<std::string, std::string> others = {})
      : strings_(std::move(strings)), others_(std::move(others)) {}

  // An unreadable or missing file gives an empty bundle.
  static Bundle fromInfoFile(const std::filesystem::path& file);
  // "Info.json" beside the running executable.
  static const Bundle& mainBundle();

  // None when the key is absent or its value is not a string.
  std::optional<std::string> stringForInfoDictionaryKey(const std::string& key) const;
  bool hasInfoDictionaryKey(const std::string& key) const;

 private:
  std::map<std::string, std::string> strings_;
  std::map<std::string, std::string> others_;  // JSON text of non-string values
};

}  // namespace standin
