// A user-defaults store: named values of a few kinds, kept in a JSON file that is rewritten
// on every change (a new temporary file beside it, renamed over it). Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace standin {

class UserDefaults {
 public:
  using Data = std::vector<std::uint8_t>;
  using Value = std::variant<Data, std::string, std::int64_t>;

  // Reads `file` when it exists; an unreadable file starts empty. An empty path keeps the
  // values in memory only.
  explicit UserDefaults(std::filesystem::path file = {});

  // The process's standard defaults for `domain`: $HOME/Library/Preferences/<domain>.json.
  static UserDefaults& standardUserDefaults(const std::string& domain);

  // None when the key is absent or holds a value that is not data.
  std::optional<Data> dataForKey(const std::string& key) const;
  std::optional<Value> objectForKey(const std::string& key) const;
  void setObject(Value value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  const std::filesystem::path& file() const { return file_; }

 private:
  void persist() const;  // under mutex_

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
};

}  // namespace standin
