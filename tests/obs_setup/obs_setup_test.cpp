#include "obs_setup/obs_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "standin/system_programs/recording_program_runner.h"

// POSIX leaves this declaration to the program; posix_spawn below hands the environment on to the
// server process.
extern char** environ;

namespace obs_setup {
namespace {
namespace fs = std::filesystem;
namespace sp = standin::system_programs;
using nlohmann::json;

// Owns a fresh folder for its lifetime; the destructor removes it with all its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a modifiable buffer and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "obs-setup-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders first. The stream is a temporary that closes at the end of its
// statement, so the content can be read as soon as the call returns, and an existing file is
// replaced.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A real HTTP server (Python's http.server) over a folder of release files.
class ReleaseServer {
 public:
  // Starts the script with the folder to serve and the path of a port file, then blocks until that
  // file appears. Its number becomes part of the addresses that host() builds.
  ReleaseServer() {
    const std::string script = std::string(KESTROVIA_SOURCE_DIR) + "/tests/obs_setup/release_server.py";
    const std::string folder = dir_.path().string(), port_file = (dir_.path() / "port").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, folder, port_file};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not change or go away before the
    // spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Zero marks a server that did not start. The destructor must not pass it to kill(), where 0
    // means the caller's whole process group.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // At most 600 rounds of 50 ms, so 30 seconds, but it goes on as soon as the file exists.
    for (int i = 0; i < 600 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(port_file) >> port_;
  }
  ~ReleaseServer() {
    // Runs before dir_ is destroyed, so the server is gone when its folder is removed; waitpid
    // keeps it from staying behind as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string file_url(const std::string& name) const { return host() + "/files/" + name; }
  void release(const json& document) { write_file(dir_.path() / "release.json", document.dump()); }
  void release_text(const std::string& text) { write_file(dir_.path() / "release.json", text); }
  void file(const std::string& name, const std::string& content) { write_file(dir_.path() / name, content); }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// An empty digest leaves the key out altogether, which is how a test describes an asset with no
// published checksum.
json asset(const std::string& name, const std::string& url, const std::string& digest = "") {
  json a = {{"name", name}, {"browser_download_url", url}};
  if (!digest.empty()) a["digest"] = digest;
  return a;
}

// The access given to ObsSetup points back into this object, so the harness must outlive each
// ObsSetup that setup() returns. Tests change existing, shell and runner between calls to alter
// what the code meets, and read sleeps and console afterwards.
struct Harness {
  ReleaseServer server;
  TempDir home;
  std::set<std::string> existing;
  std::vector<double> sleeps;
  sp::RecordingProgramRunner runner;
  standin::win32_shell::RecordingShell shell;
  std::ostringstream console;

  ObsSetup setup(const std::string& system) {
    SetupAccess access;
    access.system_name = system;
    access.release_api_host = server.host();
    // Paths match by their exact text; the real file system is not consulted.
    access.path_exists = [this](const std::string& path) { return existing.count(path) > 0; };
    access.home_folder = [this] { return home.path().string(); };
    // Notes the requested seconds and returns at once.
    access.sleep = [this](double seconds) { sleeps.push_back(seconds); };
    access.runner = &runner;
    access.shell = &shell;
    access.console = &console;
    return ObsSetup(access);
  }
};

// Turns an outcome into one comparable text: the message of a std::exception, or "no error" when
// the action returns normally.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(ObsSetup, PresenceCheck) {
  struct Case {
    std::string system;
    std::set<std::string> existing;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"Windows", {R"(C:\Program Files (x86)\obs-studio\bin\64bit\obs64.exe)"}, true},
      {"Windows", {R"(C:\Program Files\obs-studio\bin\64bit\obs64.exe)"}, true},
      {"Windows", {"/Applications/OBS.app"}, false},
      {"Darwin", {"/Applications/OBS.app"}, true},
      {"Darwin", {}, false},
      {"Linux", {"/Applications/OBS.app", R"(C:\Program Files\obs-studio\bin\64bit\obs64.exe)"}, false},
  };
  Harness h;
  for (const auto& c : cases) {
    // Replaces the whole set, so no path carries over from the case before. The false cases
    // include paths that belong to another system.
    h.existing = c.existing;
    EXPECT_EQ(h.setup(c.system).is_obs_installed(), c.installed) << c.system;
  }
}

TEST(ObsSetup, InstallerLookupTakesTheFirstFittingAsset) {
  struct Case {
    std::string system;
    std::vector<std::string> names;
    std::string chosen;  // empty: no fit
  };
  const std::vector<Case> cases = {
      {"Windows", {"OBS-Studio-31.0-Full-x64.zip", "OBS-Studio-31.0-Full-INSTALLER-x64.EXE", "obs-installer-2.exe"},
       "OBS-Studio-31.0-Full-INSTALLER-x64.EXE"},
      {"Darwin", {"obs-studio-31.0-universal.dmg", "OBS-Studio-31.0-macOS-Apple.dmg", "obs-osx.dmg"},
       "OBS-Studio-31.0-macOS-Apple.dmg"},
      {"Darwin", {"obs-osx-x86.DMG"}, "obs-osx-x86.DMG"},
      {"Darwin", {"obs-studio-31.0-universal.dmg", "OBS-macOS.zip"}, ""},
      {"Linux", {"OBS-Studio-31.0-Full-Installer-x64.exe", "OBS-Studio-31.0-macOS.dmg"}, ""},
  };
  Harness h;
  for (const auto& c : cases) {
    json assets = json::array();
    // Order matters here: in the first Windows case the zip is passed over and the upper-case .EXE
    // wins over the later obs-installer-2.exe, which would fit as well.
    for (const auto& name : c.names) assets.push_back(asset(name, "https://dl.example/" + name));
    h.server.release({{"tag_name", "31.0"}, {"assets", assets}});
    const auto setup = h.setup(c.system);
    if (!c.chosen.empty()) {
      EXPECT_EQ(setup.get_latest_obs_url(), "https://dl.example/" + c.chosen);
    } else {
      std::string listed;
      // Rebuilds the list in document order, such as "obs-studio-31.0-universal.dmg,
      // OBS-macOS.zip" for the Darwin case without a fit.
      for (const auto& name : c.names) listed += (listed.empty() ? "" : ", ") + name;
      EXPECT_EQ(failure_of([&] { setup.get_latest_obs_url(); }),
                "No suitable OBS installer found for " + c.system + ". Available assets: " + listed);
    }
  }
}

TEST(ObsSetup, LookupFailuresReachTheCaller) {
  Harness h;
  // One ObsSetup serves all the lookups below and still meets each new document, so an earlier
  // answer must not be kept.
  const auto setup = h.setup("Darwin");
  EXPECT_NE(failure_of([&] { setup.get_latest_obs_url(); }), "no error");  // no document: 404
  h.server.release_text("<html>rate limited</html>");
  EXPECT_NE(failure_of([&] { setup.get_latest_obs_url(); }), "no error");
  // Valid JSON without an assets list gets its own message, and the download passes the same one
  // on instead of returning an empty result.
  h.server.release({{"message", "Not Found"}});
  EXPECT_EQ(failure_of([&] { setup.get_latest_obs_url(); }), "release document has no assets list");
  EXPECT_EQ(failure_of([&] { (void)setup.download_obs_installer(); }), "release document has no assets list");
}

TEST(ObsSetup, DownloadsFolder) {
  Harness h;
  EXPECT_EQ(h.setup("Windows").get_downloads_folder(), (h.home.path() / "Downloads").string());
  EXPECT_EQ(h.setup("Darwin").get_downloads_folder(), (h.home.path() / "Downloads").string());
  EXPECT_EQ(failure_of([&] { h.setup("Linux").get_downloads_folder(); }), "Unsupported operating system");
  // Asking for the folder must not create it.
  EXPECT_FALSE(fs::exists(h.home.path() / "Downloads"));
}

TEST(ObsSetup, DownloadFollowsRedirectsAndReplacesAnEarlierFile) {
  Harness h;
  const std::string name = "OBS-Studio-31.0-macOS-Apple.dmg";
  h.server.file(name, "disk image bytes");
  // The braces around asset() make a JSON array with one element, the list that the lookup
  // expects.
  h.server.release({{"assets", {asset(name, h.server.host() + "/redirect/" + name)}}});
  const fs::path target = h.home.path() / "Downloads" / name;
  // The old text has 42 characters and the new content 16, so writing over it without truncating
  // would leave a tail that the comparison below catches.
  write_file(target, "an older, longer download of the same name");

  const auto path = h.setup("Darwin").download_obs_installer();
  // Stops the test here if there is no path, since the next line dereferences it.
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, target.string());
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "disk image bytes");
  EXPECT_EQ(h.console.str(), "[OBS Setup] Downloading OBS installer to " + target.string() +
                                 "...\n[OBS Setup] Download complete.\n");
}

// Unlike a failed lookup, a failed transfer does not throw: the caller gets an empty result and
// the console tells why.
TEST(ObsSetup, FailedDownloadGivesNoPath) {
  Harness h;
  const std::string name = "OBS-Studio-31.0-macOS-Apple.dmg";
  fs::create_directories(h.home.path() / "Downloads");
  h.server.release({{"assets", {asset(name, h.server.file_url(name))}}});  // the file is missing: 404
  EXPECT_FALSE(h.setup("Darwin").download_obs_installer());
  const fs::path target = h.home.path() / "Downloads" / name;
  EXPECT_EQ(h.console.str(), "[OBS Setup] Downloading OBS installer to " + target.string() +
                                 "...\n[OBS Setup] Could not download OBS to Downloads Folder.\n");
}

TEST(ObsSetup, DownloadAddressMustEndInAFileName) {
  Harness h;
  // The last segment is a parent reference, empty, or holds a backslash, which separates folders
  // on Windows. The asset name fits macOS, so the lookup succeeds and the address alone causes the
  // failure.
  for (const std::string url : {"https://dl.example/osx/..", "https://dl.example/osx/", "https://dl.example/a\\b.dmg"}) {
    h.server.release({{"assets", {asset("obs-osx.dmg", url)}}});
    EXPECT_NE(failure_of([&] { (void)h.setup("Darwin").download_obs_installer(); }).find("does not end in a file name"),
              std::string::npos)
        << url;
  }
  // The refusal has to come before anything is created on disk.
  EXPECT_FALSE(fs::exists(h.home.path() / "Downloads"));
}

// The SHA-256 the release publishes, as "sha256:<hex>", of the given content.
std::string published_digest(const std::string& content) {
  // Hashes a scratch copy with sha256_of_file, so the digest follows whatever content a test uses.
  TempDir d;
  write_file(d.path() / "f", content);
  return "sha256:" + sha256_of_file(d.path() / "f");
}

TEST(ObsSetup, InstallerStartsOnlyAfterVerification) {
  Harness h;
  const std::string name = "OBS-Studio-31.0-Full-Installer-x64.exe";
  const fs::path installer = h.home.path() / "Downloads" / name;
  write_file(installer, "installer bytes");

  struct Case {
    std::string digest;
    bool starts;
  };
  // In order: the matching digest, a well-formed but different one, a cut one and none. The cut
  // text keeps "sha256:" and 13 hex digits, so a correct beginning must not count as a match.
  const std::vector<Case> cases = {
      {published_digest("installer bytes"), true},
      {"sha256:" + std::string(64, '0'), false},
      {published_digest("installer bytes").substr(0, 20), false},
      {"", false},
  };
  for (const auto& c : cases) {
    h.server.release({{"assets", {asset(name, h.server.file_url(name), c.digest)}}});
    // Cleared so that the count below belongs to this case alone.
    h.shell.launches.clear();
    const std::string failure = failure_of([&] { h.setup("Windows").run_obs_installer(installer.string()); });
    EXPECT_EQ(failure == "no error", c.starts) << failure;
    EXPECT_EQ(h.shell.launches.size(), c.starts ? 1u : 0u);
  }
  // An installer that is not an asset of the release is not started either.
  const fs::path stranger = h.home.path() / "Downloads" / "other.exe";
  // Same bytes as the listed installer under another name, so it is the name that gets it refused.
  write_file(stranger, "installer bytes");
  EXPECT_NE(failure_of([&] { h.setup("Windows").run_obs_installer(stranger.string()); }).find("not an asset"),
            std::string::npos);
}

TEST(ObsSetup, InstallerStartPerSystem) {
  Harness h;
  const std::string name = "OBS-Studio-31.0-macOS-Apple.dmg";
  const fs::path installer = h.home.path() / "Downloads" / name;
  write_file(installer, "image");
  // The digest fits the file, so the cases below get past verification and show how each system
  // starts the installer.
  h.server.release({{"assets", {asset(name, h.server.file_url(name), published_digest("image"))}}});

  // Windows without administrator rights: an elevated shell start, not waited for.
  h.setup("Windows").run_obs_installer(installer.string());
  // Must hold before launches[0] is read.
  ASSERT_EQ(h.shell.launches.size(), 1u);
  const auto& launch = h.shell.launches[0];
  EXPECT_EQ(launch.owner_window, nullptr);
  // The Windows shell verb that asks for elevation.
  EXPECT_EQ(launch.verb, L"runas");
  EXPECT_EQ(launch.file, standin::win32_shell::widen(installer.string()));
  EXPECT_EQ(launch.parameters, L"");
  EXPECT_EQ(launch.directory, L"");
  EXPECT_EQ(launch.show_command, standin::win32_shell::SW_SHOWNORMAL);
  EXPECT_EQ(h.console.str(), "[OBS Setup] Requesting administrator privileges...\n");
  // The elevated start goes through the shell alone; no child process is run.
  EXPECT_TRUE(h.runner.runs.empty());

  // Windows as administrator: the installer runs as a child and a failure is raised.
  h.shell.administrator = true;
  h.runner.on_run = [](const sp::Invocation&, const sp::RunOptions&) { return sp::Completed{1603, "", ""}; };
  EXPECT_NE(failure_of([&] { h.setup("Windows").run_obs_installer(installer.string()); }).find("exit status 1603"),
            std::string::npos);
  // The runner had no runs before this point, so the single entry comes from the administrator
  // case.
  ASSERT_EQ(h.runner.runs.size(), 1u);
  EXPECT_EQ(h.runner.runs[0].program, installer);
  EXPECT_TRUE(h.runner.runs[0].args.empty());

  // macOS: `open` with the disk image; its failure is raised.
  h.runner.runs.clear();
  h.runner.on_run = [](const sp::Invocation&, const sp::RunOptions&) { return sp::Completed{0, "", ""}; };
  EXPECT_NO_THROW(h.setup("Darwin").run_obs_installer(installer.string()));
  ASSERT_EQ(h.runner.runs.size(), 1u);
  EXPECT_EQ(h.runner.runs[0].program, sp::OPEN);
  EXPECT_EQ(h.runner.runs[0].args, std::vector<std::string>{installer.string()});
  // The same start as above, now with exit status 1, to show that the status of `open` is not
  // ignored.
  h.runner.on_run = [](const sp::Invocation&, const sp::RunOptions&) { return sp::Completed{1, "", ""}; };
  EXPECT_NE(failure_of([&] { h.setup("Darwin").run_obs_installer(installer.string()); }).find("exit status 1"),
            std::string::npos);

  EXPECT_EQ(failure_of([&] { h.setup("Linux").run_obs_installer(installer.string()); }),
            "[OBS Setup] Unsupported operating system");
}

TEST(ObsSetup, InstallationWaitCountsItsSleeps) {
  {
    Harness h;
    h.existing = {"/Applications/OBS.app"};
    // Found at the first look, so no sleep is requested.
    EXPECT_TRUE(h.setup("Darwin").wait_for_obs_install());
    EXPECT_TRUE(h.sleeps.empty());
    EXPECT_EQ(h.console.str(), "[OBS Setup] Waiting for OBS installation to complete...\nOBS installation detected.\n");
  }
  {
    Harness h;
    h.existing = {"/Applications/OBS.app"};
    // With a timeout of 0 the answer is false even though the application is present.
    EXPECT_FALSE(h.setup("Darwin").wait_for_obs_install(0));
    EXPECT_EQ(h.console.str(),
              "[OBS Setup] Waiting for OBS installation to complete...\n"
              "[OBS Setup] OBS installation not detected within timeout.\n");
  }
  {
    Harness h;
    EXPECT_FALSE(h.setup("Darwin").wait_for_obs_install());
    // The defaults amount to 12 sleeps of 5 seconds, one minute in all.
    EXPECT_EQ(h.sleeps, std::vector<double>(12, 5.0));
  }
  {  // found after the third sleep
    Harness h;
    // Built by hand because the harness looks paths up in a fixed set, while here the answer
    // depends on the number of sleeps. The wait needs just these four members.
    SetupAccess access;
    access.system_name = "Darwin";
    // False after 0, 1 and 2 sleeps and true after the third, so detection comes after 15 of the
    // 60 seconds.
    access.path_exists = [&h](const std::string&) { return h.sleeps.size() == 3; };
    access.sleep = [&h](double s) { h.sleeps.push_back(s); };
    access.console = &h.console;
    EXPECT_TRUE(ObsSetup(access).wait_for_obs_install(60, 5));
    EXPECT_EQ(h.sleeps.size(), 3u);
    // Three sleeps are still on record, so the path would be found at once; the zero interval must
    // be refused before any look. As the wait counts its sleeps, such an interval would never use
    // up the timeout.
    EXPECT_THROW(ObsSetup(access).wait_for_obs_install(10, 0), std::invalid_argument);
  }
}

}  // namespace
}  // namespace obs_setup
