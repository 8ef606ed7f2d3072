/*
 * Drives the Windows camera manager through extraction, launch and waiting, without a real
 * registry, shell or clock. Harness supplies in-memory replacements, and run_install unpacks the
 * archive into the install folder, launches the installer elevated and polls the registry until
 * the camera server is registered or time runs out. run_uninstall launches the program already in
 * that folder and waits for the registration to go. Waiting advances a simulated clock, and the
 * on_sleep hook changes the registry in the middle of a wait. Member names and the install folder
 * are checked before files are written.
 */
#include "kestrovia/platform/windows/vcam_manager/vcam_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "kestrovia/platform/windows/vcam_manager/archive_extract.h"
#include "standin/system_programs/program_runner.h"

namespace kestrovia::vcam_manager {
namespace {
namespace fs = std::filesystem;
namespace ws = standin::win32_shell;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vcam-manager-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  // Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
  // comparison with expected text still fails.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A real ZIP archive written by Python's zipfile, member names exactly as given.
fs::path make_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::string> args = {"-c",
                                   "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                   "    for i in range(2, len(sys.argv), 2):\n"
                                   "        z.writestr(sys.argv[i], sys.argv[i + 1])\n",
                                   zip.string()};
  // Names and contents alternate after the archive path. Under "-c", sys.argv[0] is "-c" and
  // argv[1] the path, so the script starts its pairs at index 2 and steps by two.
  for (const auto& [name, content] : members) {
    args.push_back(name);
    args.push_back(content);
  }
  standin::system_programs::PosixProgramRunner runner;
  auto done = runner.run({"/usr/bin/python3", args}, {});
  // EXPECT is used because ASSERT expands to a plain return, which does not compile in a function
  // that returns a value.
  EXPECT_EQ(done.exit_status, 0) << done.standard_error;
  return zip;
}

// Tests write and erase the registration under this key, so it has to be the same one the manager
// reads.
const std::wstring KEY = L"CLSID\\{B8C8C4E5-5F5A-4A5A-8F5A-5A5A5A5A5A5A}\\InprocServer32";

// Holds everything a manager touches. The access object keeps pointers to these members and
// lambdas that capture this, so the harness must outlive its managers and must not be moved.
// Calling manager() again gives another manager over the same registry, shell and clock.
struct Harness {
  TempDir dir;
  ws::MemoryRegistry registry;
  ws::RecordingShell shell;
  std::ostringstream console;
  fs::path zip;
  // Simulated time in seconds. Only the sleep callback moves it, so a full timeout costs no real
  // waiting.
  double now = 100.0;
  std::vector<double> sleeps;
  std::function<void()> on_sleep;  // acts out the installer while the manager waits

  fs::path install_dir() const { return dir.path() / "LocalAppData/Kestrovia/VirtualCamera"; }

  VCamManager manager() {
    ManagerAccess access;
    access.registry = &registry;
    access.shell = &shell;
    access.install_dir = install_dir();
    access.latest_installer_zip = [this] {
      // An empty zip path plays the part of a locator that finds no archive.
      if (zip.empty()) throw std::runtime_error("No installer ZIP found in installers/virtualcam.");
      return zip;
    };
    access.clock = [this] { return now; };
    // The sleep is recorded and the clock advanced before the hook runs, so on_sleep sees a count
    // that includes the current sleep.
    access.sleep = [this](double seconds) {
      sleeps.push_back(seconds);
      now += seconds;
      if (on_sleep) on_sleep();
    };
    access.console = &console;
    return VCamManager(access);
  }

  void register_server(const fs::path& server) { registry.set_default(KEY, ws::widen(server.string())); }
};

// One manager is asked repeatedly while the registry changes, so the answer must be read afresh. A
// key alone is not enough: the path it names must be a regular file, which rules out both the
// missing DLL and the folder.
TEST(VCamManager, RegistrationCheck) {
  Harness h;
  const auto manager = h.manager();
  EXPECT_FALSE(manager.is_vcam_registered());  // no key
  h.register_server(h.dir.path() / "missing.dll");
  EXPECT_FALSE(manager.is_vcam_registered());
  fs::create_directories(h.dir.path() / "folder.dll");
  h.register_server(h.dir.path() / "folder.dll");
  EXPECT_FALSE(manager.is_vcam_registered());
  write_file(h.dir.path() / "KestroviaExtensionWin.dll", "MZ");
  h.register_server(h.dir.path() / "KestroviaExtensionWin.dll");
  EXPECT_TRUE(manager.is_vcam_registered());
}

TEST(VCamManager, MemberPathsStayInsideTheFolder) {
  // Both slash kinds separate components. "." and ".." are dropped, not resolved:
  // "a/../../b/./c.txt" becomes a/b/c.txt, where resolving would have removed a. A drive letter is
  // stripped before that check, so in "a\z:..\..\x.dll" the part "z:.." turns into ".." and
  // disappears, leaving a/x.dll. A name with nothing left gives an empty path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bin/filter.dll", "bin/filter.dll"},   {"../../evil.exe", "evil.exe"},
      {"/etc/passwd", "etc/passwd"},          {"C:\\Windows\\x.dll", "Windows/x.dll"},
      {"a/../../b/./c.txt", "a/b/c.txt"},     {"..\\..\\up.txt", "up.txt"},
      {"../..", ""},
      // Drive designators in any component: "D:evil" is drive-relative on Windows.
      {"D:evil/x.dll", "evil/x.dll"},         {"a/D:b.dll", "a/b.dll"},
      {"a\\z:..\\..\\x.dll", "a/x.dll"},     {"D:", ""},
      {"\\C:\\x.dll", "x.dll"},
      // Components Windows trims to "." or ".." (trailing dots and spaces).
      {"a/.. /b.dll", "a/b.dll"},             {"... /x.dll", "x.dll"},
      {"file.name.dll", "file.name.dll"},     {"v1..2/x", "v1..2/x"},
      // Names that merely begin like a device.
      {"console.dll", "console.dll"},         {"COM10.txt", "COM10.txt"},
      {"nul_x/lpt.dll", "nul_x/lpt.dll"},     {"auxiliary", "auxiliary"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(contained_member_path(name), fs::path(expected)) << name;

  // Stripping removes one leading letter and colon from a component; a colon that remains is
  // refused, as in "D:x.dll:stream", and so is one after a digit, after two letters or with
  // nothing before it. Two leading separators in any mix mark a network or device path. Device
  // names are compared without case, extension or trailing spaces, so "aux .txt" counts as AUX,
  // and a superscript digit counts like a plain one.
  const std::vector<std::string> refused = {
      "x.dll:evil",  "x.dll::$DATA", "a/bb:c/d.dll", "D:x.dll:stream", "1:x.dll", "a/:x",
      "\\\\server\\share\\x.dll", "//server/share/x.dll", "\\/server/x.dll",
      "\\\\?\\C:\\x.dll", "\\\\.\\COM1", "//?/C:/x.dll",
      // Device names, in any component, with any extension or case.
      "NUL", "bin/con.dll", "aux .txt/x", "Com1.dll", "lpt9", "COM\u00b2.txt", "CONOUT$", "prn.",
  };
  for (const auto& name : refused) EXPECT_THROW(contained_member_path(name), UnsafeMemberName) << name;
}

TEST(VCamManager, UnsafeMemberNameRefusesTheWholeArchive) {
  Harness h;
  // The harmless program comes first and the refused name second. If names were checked while
  // unpacking, the program would already be on disk, so its absence below shows that the whole
  // archive is checked beforehand.
  h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip",
                   {{"Kestrovia Virtual Camera.exe", "exe"}, {"bin/filter.dll:payload", "hidden"}});
  try {
    h.manager().run_install();
    FAIL() << "an archive with an alternate-stream member was installed";
  } catch (const UnsafeMemberName& error) {
    EXPECT_NE(std::string(error.what()).find("Kestrovia-Virtual-Camera_1.0.0_12.zip"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("bin/filter.dll:payload"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(fs::exists(h.install_dir() / "Kestrovia Virtual Camera.exe"));
  EXPECT_TRUE(h.shell.launches.empty());
}

TEST(VCamManager, ExtractionKeepsFoldersReplacesFilesAndStaysInside) {
  Harness h;
  h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip",
                   {{"Kestrovia Virtual Camera.exe", "new exe"},
                    {"bin/KestroviaExtensionWin.dll", "dll"},
                    {"../../outside.txt", "contained"}});
  // The old content is longer than the new, so overwriting without truncation would leave a
  // visible tail.
  write_file(h.install_dir() / "Kestrovia Virtual Camera.exe", "old exe, longer than the new one");
  write_file(h.install_dir() / "keep.txt", "kept");
  // A link planted at a member's name is replaced, never written through.
  write_file(h.dir.path() / "target.dll", "untouched");
  fs::create_directories(h.install_dir() / "bin");
  fs::create_symlink(h.dir.path() / "target.dll", h.install_dir() / "bin/KestroviaExtensionWin.dll");

  EXPECT_EQ(h.manager().extract_installer(), h.install_dir());
  EXPECT_EQ(read(h.install_dir() / "Kestrovia Virtual Camera.exe"), "new exe");
  EXPECT_EQ(read(h.install_dir() / "bin/KestroviaExtensionWin.dll"), "dll");
  EXPECT_EQ(read(h.install_dir() / "outside.txt"), "contained");
  EXPECT_EQ(read(h.install_dir() / "keep.txt"), "kept");
  EXPECT_EQ(read(h.dir.path() / "target.dll"), "untouched");
  // This is where "../../outside.txt" would land if it were followed: two levels up from
  // LocalAppData/Kestrovia/VirtualCamera is LocalAppData.
  EXPECT_FALSE(fs::exists(h.dir.path() / "LocalAppData/outside.txt"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "outside.txt"));
  EXPECT_EQ(h.console.str(), "[VCamManager] Selected installer archive: " + h.zip.string() + "\n");
}

TEST(VCamManager, InstallLaunchesElevatedHiddenAndWaitsForTheRegistration) {
  Harness h;
  h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip", {{"Kestrovia Virtual Camera.exe", "exe"}});
  const fs::path server = h.dir.path() / "KestroviaExtensionWin.dll";
  write_file(server, "MZ");
  // The registration appears during the third sleep. The polls at 100, 101 and 102 see nothing and
  // the one at 103 succeeds, which gives exactly three sleeps of 1.0.
  h.on_sleep = [&] {
    if (h.sleeps.size() == 3) h.register_server(server);
  };
  EXPECT_TRUE(h.manager().run_install());
  ASSERT_EQ(h.shell.launches.size(), 1u);
  const auto& launch = h.shell.launches[0];
  EXPECT_EQ(launch.owner_window, nullptr);
  // On Windows the "runas" verb is what asks for elevation; an ordinary "open" would start the
  // program with the caller's rights.
  EXPECT_EQ(launch.verb, L"runas");
  EXPECT_EQ(launch.file, ws::widen((h.install_dir() / "Kestrovia Virtual Camera.exe").string()));
  EXPECT_EQ(launch.parameters, L"install");
  EXPECT_EQ(launch.directory, ws::widen(h.install_dir().string()));
  EXPECT_EQ(launch.show_command, ws::SW_HIDE);
  EXPECT_EQ(h.sleeps, std::vector<double>(3, 1.0));
}

TEST(VCamManager, InstallOutcomes) {
  {  // refused elevation prompt
    Harness h;
    h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip", {{"Kestrovia Virtual Camera.exe", "exe"}});
    // ShellExecuteW signals success with values above 32, so 5 is a failure. The manager must
    // return without polling, since no installer is running.
    h.shell.launch_result = 5;
    EXPECT_FALSE(h.manager().run_install());
    EXPECT_NE(h.console.str().find("[VCamManager] ShellExecuteW failed with code 5\n"), std::string::npos);
    EXPECT_TRUE(h.sleeps.empty());
  }
  {  // already registered: still extracted and launched, the first poll answers
    Harness h;
    h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip", {{"Kestrovia Virtual Camera.exe", "exe"}});
    write_file(h.dir.path() / "f.dll", "MZ");
    h.register_server(h.dir.path() / "f.dll");
    EXPECT_TRUE(h.manager().run_install());
    EXPECT_EQ(h.shell.launches.size(), 1u);
    EXPECT_TRUE(h.sleeps.empty());
  }
  {  // the registration comes too late: false, a later check sees it
    Harness h;
    h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip", {{"Kestrovia Virtual Camera.exe", "exe"}});
    write_file(h.dir.path() / "f.dll", "MZ");
    // Nothing registers the server, so the wait runs from 100 to 130 in one-second steps and ends
    // after 30 sleeps. A timeout is reported as false and not as an exception.
    EXPECT_FALSE(h.manager().run_install());
    EXPECT_EQ(h.sleeps.size(), 30u);
    h.register_server(h.dir.path() / "f.dll");
    EXPECT_TRUE(h.manager().is_vcam_registered());
  }
  {  // no installer program in the archive
    Harness h;
    h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip", {{"readme.txt", "x"}});
    try {
      // Extraction itself succeeds here; the missing program is noticed afterwards, before any
      // launch, and the message gives the full path that was expected.
      h.manager().run_install();
      ADD_FAILURE() << "expected InstallerNotFound";
    } catch (const InstallerNotFound& error) {
      EXPECT_EQ(std::string(error.what()),
                "Installer executable not found: " + (h.install_dir() / "Kestrovia Virtual Camera.exe").string());
    }
    EXPECT_TRUE(h.shell.launches.empty());
  }
  {  // no archive, and a damaged one
    Harness h;
    EXPECT_THROW(h.manager().run_install(), std::runtime_error);
    // The archive lookup fails before the install folder is created, so a failed attempt leaves no
    // empty folder behind.
    EXPECT_FALSE(fs::exists(h.install_dir()));
    h.zip = h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip";
    write_file(h.zip, "this is not a zip archive");
    EXPECT_THROW(h.manager().run_install(), std::runtime_error);
    EXPECT_TRUE(h.shell.launches.empty());
  }
}

TEST(VCamManager, Uninstall) {
  {  // before any install
    Harness h;
    // Uninstalling relies on the program left in the install folder by an earlier install, not on
    // the archive, so a missing program is an error.
    EXPECT_THROW(h.manager().run_uninstall(), InstallerNotFound);
  }
  Harness h;
  write_file(h.install_dir() / "Kestrovia Virtual Camera.exe", "exe");
  write_file(h.dir.path() / "f.dll", "MZ");
  h.register_server(h.dir.path() / "f.dll");
  // Erasing the key on the second sleep ends the wait at the next poll. The DLL stays on disk
  // throughout, so the change in the registry alone makes the uninstall succeed.
  h.on_sleep = [&] {
    if (h.sleeps.size() == 2) h.registry.erase(KEY);
  };
  EXPECT_TRUE(h.manager().run_uninstall());
  ASSERT_EQ(h.shell.launches.size(), 1u);
  EXPECT_EQ(h.shell.launches[0].parameters, L"uninstall");
  EXPECT_EQ(h.shell.launches[0].show_command, ws::SW_HIDE);
  EXPECT_EQ(h.sleeps.size(), 2u);

  h.register_server(h.dir.path() / "f.dll");
  h.on_sleep = nullptr;
  EXPECT_FALSE(h.manager().run_uninstall());  // still registered at the deadline
}

TEST(VCamManager, InstallFolderMustBeAbsolute) {
  const char* saved = std::getenv("LOCALAPPDATA");
  // The value is copied at once because the pointer from getenv may become invalid when the
  // variable is changed below.
  const std::string restore = saved ? saved : "";
  // An unset, empty or relative value gives an empty path, so that a folder relative to the
  // current directory is never built from it.
  const std::vector<std::pair<std::optional<std::string>, fs::path>> cases = {
      {"/data/local", "/data/local/Kestrovia/VirtualCamera"},
      {"", ""},
      {"AppData/Local", ""},
      {std::nullopt, ""},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      ::setenv("LOCALAPPDATA", value->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    EXPECT_EQ(install_dir_from_environment(), expected) << value.value_or("(unset)");
  }
  // If the variable was unset at the start, nothing needs restoring, because the last case has
  // just unset it.
  if (saved) ::setenv("LOCALAPPDATA", restore.c_str(), 1);

  // Neither the install nor the uninstall runs from a folder that is not absolute.
  for (const fs::path& folder : {fs::path(), fs::path("Kestrovia/VirtualCamera")}) {
    Harness h;
    h.zip = make_zip(h.dir.path() / "Kestrovia-Virtual-Camera_1.0.0_12.zip", {{"Kestrovia Virtual Camera.exe", "exe"}});
    // The access object is filled by hand because Harness always supplies an absolute folder. The
    // clock and sleep callbacks are not set, as both runs are expected to stop before any waiting.
    ManagerAccess access;
    access.registry = &h.registry;
    access.shell = &h.shell;
    access.install_dir = folder;
    access.latest_installer_zip = [&h] { return h.zip; };
    const VCamManager manager(access);
    // Pointers to the member functions put install and uninstall through the same checks.
    for (auto run : {&VCamManager::run_install, &VCamManager::run_uninstall}) {
      try {
        (manager.*run)();
        ADD_FAILURE() << "ran from " << folder;
      } catch (const InstallFolderUnset& error) {
        EXPECT_NE(std::string(error.what()).find("LOCALAPPDATA must name an absolute folder"), std::string::npos);
      }
    }
    EXPECT_TRUE(h.shell.launches.empty());
    // For an empty folder this path is relative to the current directory, so it also catches an
    // archive unpacked there.
    EXPECT_FALSE(fs::exists(folder / INSTALLER_EXE));
  }
}

}  // namespace
}  // namespace kestrovia::vcam_manager
