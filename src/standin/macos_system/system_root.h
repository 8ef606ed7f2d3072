// The folder that stands for "/" of the macOS system on this host: its /Applications, its
// system version file, its system programs (stand-ins built with this project) and the
// record of its system extensions live under it.
#pragma once

#include <filesystem>

namespace standin::macos_system {

inline constexpr const char* ROOT_VARIABLE = "KESTROVIA_STANDIN_MACOS_ROOT";

// KESTROVIA_STANDIN_MACOS_ROOT when it is an absolute path, else
// "<user data folder>/Kestrovia/macos-root" ($XDG_DATA_HOME, or ~/.local/share).
std::filesystem::path configured_root();

// Lays out the root: the system version file, the stand-in programs in usr/bin (copied
// anew when the build's copy changed) and /Applications; then starts the approved
// extensions that are not running, as the system does at start-up.
void prepare_root(const std::filesystem::path& root);

// configured_root(), prepared on the first call that succeeds in laying it out.
const std::filesystem::path& system_root();

}  // namespace standin::macos_system
