/*
 * Works out what state the camera driver is in from the system extension listing.
 * get_driver_state() picks the lines naming the bundle, reads the bracketed state of each and
 * reduces them to one answer by a fixed priority. is_driver_installed() trusts that answer when
 * there is one and otherwise asks the staged installer app, which prints a JSON record. Failures
 * of the listing become an empty string and then "unknown", which is kept apart from "missing".
 * System paths are resolved below access_.root, which the constructor fills in when it is empty.
 */
#include <iostream>
#include <algorithm>
#include <utility>
#include <vector>

#include "kestrovia/platform/macos/virtualcam_driver_manager/virtualcam_driver_manager.h"
#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"
#include "standin/macos_system/system_root.h"

namespace kestrovia::virtualcam_driver_manager {
namespace fs = std::filesystem;
namespace sp = standin::system_programs;
namespace {

constexpr std::chrono::milliseconds QUERY_TIME_LIMIT{10000};
constexpr std::string_view WHITE_SPACE = " \t\n\r\v\f";
constexpr std::string_view UNINSTALL_ON_REBOOT = "terminated waiting to uninstall on reboot";

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(WHITE_SPACE);
  return std::string(text.substr(first, last - first + 1));
}

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before it is filled again.
      line.clear();
      // Takes "\r\n" as one break: "a\r\nb" gives two lines, not three.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// The first bracket group, "[" then one or more characters other than "]" then "]": its
// text trimmed and lower-cased; "present" without one.
std::string line_state(const std::string& line) {
  for (auto open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
    const auto close = line.find(']', open + 1);
    if (close == std::string::npos) break;
    // An empty pair is skipped, so "[][Active ]" gives "active". A group holding only blanks does
    // count and gives an empty state.
    if (close > open + 1) return lower(trimmed(std::string_view(line).substr(open + 1, close - open - 1)));
  }
  return "present";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

DriverManager::DriverManager(SystemAccess access) : access_(std::move(access)) {
  if (!access_.latest_installer_zip) {
    // The locator is consulted when the archive is asked for, not while the manager is being
    // built.
    access_.latest_installer_zip = [] { return virtualcam_installer::macos_locator().get_latest_installer_zip(); };
  }
  if (access_.temporary_root.empty()) access_.temporary_root = fs::temp_directory_path();
  if (access_.root.empty()) access_.root = standin::macos_system::system_root();
}

fs::path DriverManager::under_root(std::string_view absolute) const {
  // The leading slash has to go, because appending an absolute path would discard the root. With
  // root "/mnt/test", "/Applications" becomes "/mnt/test/Applications".
  return access_.root / fs::path(absolute).relative_path();
}

fs::path DriverManager::system_program(const fs::path& program) const {
  return under_root(program.string());
}

std::ostream& DriverManager::console() const { return access_.console ? *access_.console : std::cout; }

bool DriverManager::is_macos() const {
  std::error_code error;
  return fs::exists(under_root("/System/Library/CoreServices/SystemVersion.plist"), error);
}

fs::path DriverManager::staged_installer_app_path() const {
  return under_root(APPLICATIONS_DIR) / INSTALLER_APP_NAME;
}

fs::path DriverManager::installer_binary_path(const fs::path& installer_app_path) {
  return installer_app_path / "Contents" / "MacOS" / INSTALLER_EXECUTABLE_NAME;
}

// Not being on macOS, a non-zero exit and a standard exception from the runner all give the same
// empty text, so callers cannot tell them apart.
std::string DriverManager::systemextensions_output() const {
  if (!is_macos()) return {};
  try {
    auto done = access_.runner->run({system_program(sp::SYSTEMEXTENSIONSCTL), {"list"}}, {QUERY_TIME_LIMIT, sp::Output::capture});
    if (done.exit_status != 0) return {};
    return done.standard_output;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<nlohmann::json> DriverManager::run_headless_status(const fs::path& installer_app_path) const {
  const fs::path executable = installer_binary_path(installer_app_path);
  std::error_code error;
  if (!fs::is_regular_file(executable, error)) return std::nullopt;
  auto done =
      access_.runner->run({executable, {"--headless", "status"}}, {QUERY_TIME_LIMIT, sp::Output::capture});
  // Status 1 is accepted along with 0, and the printed record then decides; other codes mean no
  // answer.
  if (done.exit_status != 0 && done.exit_status != 1) return std::nullopt;
  std::string last;
  for (const auto& line : split_lines(done.standard_output)) {
    // Keeps overwriting, so the last line that is not blank remains. Output of "starting", then
    // {"state":"ready"}, then an empty line leaves the JSON text.
    if (!trimmed(line).empty()) last = line;
  }
  if (last.empty()) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value, which is tested
  // next.
  auto record = nlohmann::json::parse(last, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  return record;
}

// One bundle can be listed on several lines, for instance an old copy awaiting removal beside a
// new one. The tests run from the most to the least decisive state, so "activated enabled" on any
// line wins over "terminated waiting to uninstall on reboot" on another, whatever their order.
std::string DriverManager::get_driver_state(std::string_view bundle_id) const {
  const std::string listing = systemextensions_output();
  if (listing.empty()) return "unknown";
  std::vector<std::string> states;
  for (const auto& line : split_lines(listing)) {
    if (contains(line, bundle_id)) states.push_back(line_state(line));
  }
  if (states.empty()) return "missing";
  auto any = [&states](auto test) { return std::any_of(states.begin(), states.end(), test); };
  if (any([](const std::string& s) { return s == "activated enabled"; })) return "activated enabled";
  if (any([](const std::string& s) { return contains(s, "waiting for user approval"); })) {
    return "waiting for user approval";
  }
  // "uninstall" contains "install", so the state awaiting a reboot has to be excluded here to
  // reach its own test below.
  if (any([](const std::string& s) { return contains(s, "install") && s != UNINSTALL_ON_REBOOT; })) {
    return "in_progress";
  }
  if (any([](const std::string& s) { return s == UNINSTALL_ON_REBOOT; })) return std::string(UNINSTALL_ON_REBOOT);
  // Nothing recognised: the state on the last matching line is passed on as it is, or "present" if
  // that line has no bracket group.
  return states.back();
}

bool DriverManager::is_driver_installed(std::string_view bundle_id) const {
  const std::string state = get_driver_state(bundle_id);
  if (state == "activated enabled") return true;
  // A definite answer such as "missing" or "in_progress" ends here. Only an unavailable listing or
  // an empty state leads to running the installer.
  if (state != "unknown" && !state.empty()) return false;
  const fs::path staged = staged_installer_app_path();
  std::error_code error;
  if (!fs::is_directory(staged, error)) return false;
  auto record = run_headless_status(staged);
  if (!record) return false;
  auto found = record->find("state");
  if (found == record->end() || !found->is_string()) return false;
  const std::string reported = lower(trimmed(found->get<std::string>()));
  return reported == "active" || reported == "activated" || reported == "enabled" || reported == "ready";
}

bool DriverManager::is_driver_waiting_uninstall_reboot(std::string_view bundle_id) const {
  // True only when no line of the bundle has a state that ranks higher in get_driver_state().
  return get_driver_state(bundle_id) == UNINSTALL_ON_REBOOT;
}

const DriverManager& driver_manager() {
  // Built on first use and shared from then on; if construction throws, the next call tries again.
  static const DriverManager manager;
  return manager;
}

}  // namespace kestrovia::virtualcam_driver_manager
