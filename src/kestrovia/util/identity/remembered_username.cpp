/*
 * Keeps one user name in a small JSON file. Loading calls the save function when it finds a
 * password member, so the rewritten file has the same format as a normal save. Both turn
 * exceptions into an empty or false result, while removal lets filesystem errors reach the caller.
 */
#include "kestrovia/util/identity/remembered_username.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kestrovia::identity {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> load_remembered_username(const fs::path& file) {
  try {
    std::error_code missing;
    if (!fs::exists(file, missing)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    json content = json::parse(text.str(), nullptr, false);
    if (!content.is_object()) return std::nullopt;
    std::string username;
    if (auto it = content.find("username"); it != content.end()) {
      if (!it->is_string()) return std::nullopt;
      username = it->get<std::string>();
    }
    if (content.contains("password")) save_remembered_username(file, username);
    return username;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool save_remembered_username(const fs::path& file, const std::string& username) {
  try {
    // Built before the file is opened: dump throws on invalid UTF-8, and the previous file then
    // stays intact instead of being truncated.
    const std::string line = "{\"username\": " + json(username).dump(-1, ' ', true) + "}";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (!out) return false;
      out << line;
      // Closing flushes the buffer, so a late write error such as a full disk shows in the stream
      // state tested next.
      out.close();
      if (!out) return false;
    }
    std::error_code refused;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, refused);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void forget_remembered_username(const fs::path& file) {
  fs::remove(file);
}

}  // namespace kestrovia::identity
