// Per-user folders of the application: session files and the remembered user name.
#pragma once

#include <filesystem>

namespace kestrovia {

// LOCALAPPDATA when it names an absolute folder, otherwise the home folder (HOME when
// absolute, else the account's home from the user database). An empty or relative value
// never places files below the current working folder. Throws std::runtime_error when no
// absolute home folder can be determined (it is looked up even when LOCALAPPDATA is used).
std::filesystem::path base_directory();

// base/Quillmere/Kestrovia/data, created with its missing parents.
std::filesystem::path get_data_directory();

// base/Quillmere/Kestrovia/credentials/.kestrovia_credentials.json; the folder is created,
// the file is neither created nor opened.
std::filesystem::path get_credentials_path();

}  // namespace kestrovia
