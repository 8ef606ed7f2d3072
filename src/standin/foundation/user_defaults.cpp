/*
 * Keeps typed values in a map that is loaded from a JSON file at construction and written back
 * whole after each set or remove. Each value is stored as a one-member object whose key tells its
 * kind, so it returns as the same variant alternative. Lookups and changes take the instance's
 * mutex, which persist() expects to be held already. A failed write is not reported: memory then
 * holds the change and the file does not.
 */
#include "standin/foundation/user_defaults.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace standin {
namespace {

using json = nlohmann::json;

// Stored form of one value: {"data": [bytes...]}, {"string": "..."} or {"integer": n}.
json encode(const UserDefaults::Value& value) {
  if (const auto* data = std::get_if<UserDefaults::Data>(&value)) return {{"data", *data}};
  if (const auto* text = std::get_if<std::string>(&value)) return {{"string", *text}};
  return {{"integer", std::get<std::int64_t>(value)}};
}

std::optional<UserDefaults::Value> decode(const json& stored) {
  // Exactly one member is required, so {"string": "a", "integer": 1} is refused rather than
  // decided by the order of the tests below.
  if (!stored.is_object() || stored.size() != 1) return std::nullopt;
  if (stored.contains("data") && stored["data"].is_array()) {
    UserDefaults::Data data;
    for (const auto& byte : stored["data"]) {
      // One element outside 0 to 255 rejects the whole value: [12, 300] gives nothing, not a
      // shortened array.
      if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
      data.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    return data;
  }
  if (stored.contains("string") && stored["string"].is_string()) {
    return stored["string"].get<std::string>();
  }
  if (stored.contains("integer") && stored["integer"].is_number_integer()) {
    return stored["integer"].get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  std::ifstream in(file_);
  if (!in) return;
  const json stored = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!stored.is_object()) return;
  for (const auto& [key, item] : stored.items()) {
    // Entries that do not decode are left out of the map, and so disappear from the file at the
    // next write.
    if (auto value = decode(item)) values_.emplace(key, std::move(*value));
  }
}

UserDefaults& UserDefaults::standardUserDefaults(const std::string& domain) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<UserDefaults>> stores;
  std::lock_guard lock(mutex);
  // All callers of a domain share one store and its mutex, so their changes do not overwrite one
  // another. Stores are not removed while the process runs, which keeps returned references valid.
  auto& store = stores[domain];
  if (!store) {
    const char* home = std::getenv("HOME");
    const std::filesystem::path folder =
        std::filesystem::path(home != nullptr ? home : ".") / "Library" / "Preferences";
    store = std::make_unique<UserDefaults>(folder / (domain + ".json"));
  }
  return *store;
}

std::optional<UserDefaults::Data> UserDefaults::dataForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  if (const auto* data = std::get_if<Data>(&found->second)) return *data;
  return std::nullopt;
}

std::optional<UserDefaults::Value> UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void UserDefaults::setObject(Value value, const std::string& key) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  persist();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  persist();
}

void UserDefaults::persist() const {
  if (file_.empty()) return;
  json stored = json::object();
  for (const auto& [key, value] : values_) stored[key] = encode(value);
  const std::string text = stored.dump();
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);

  // A new file of our own beside the target, never an existing name (nor a link planted
  // there), then renamed over the target.
  std::string temporary = file_.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool written = true;
  // write() may take only part of the text, so the loop resumes where it stopped.
  for (std::size_t done = 0; done < text.size() && written;) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // close() comes first in the expression so that the descriptor is released even after a failed
  // write; its own error counts as a failure too.
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace standin
