// The remembered-username file: {"username": "<name>"} on one line, owner-only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrovia::identity {

// The file's user name (empty when the member is missing), or none when the file is absent
// or unreadable, not a JSON object, or its user name is not text; such a file is left as it
// is. A file that also holds a "password" member is rewritten at once with the user name only.
std::optional<std::string> load_remembered_username(const std::filesystem::path& file);

// Writes the file for `username` (characters outside ASCII as \u escapes, no final line
// break) and sets its mode to 0600. True when written; never throws.
bool save_remembered_username(const std::filesystem::path& file, const std::string& username);

// Removes the file when it exists; throws std::filesystem::filesystem_error when it cannot.
void forget_remembered_username(const std::filesystem::path& file);

}  // namespace kestrovia::identity
