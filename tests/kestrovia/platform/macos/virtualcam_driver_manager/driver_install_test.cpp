/*
 * Exercises the driver install from ZIP to launch: unpack, copy to the staged path, clear
 * quarantine, start the installer. Most tests use TestSystem, whose runner records programs and
 * launches, while act_out_ditto makes the unpack and copy steps really happen in temporary
 * folders. Each sets system.zip and the runner hooks first, then asks for a manager and checks
 * both the recorded calls and the files on disk. The last test starts a real script instead, to
 * see what a launched process inherits. The host must provide /bin/sh, zip, unzip and /proc.
 */
#include <gtest/gtest.h>

#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_system.h"

namespace kestrovia::virtualcam_driver_manager::testing {
namespace {
namespace sp = standin::system_programs;

// Packs the files (relative path -> content) into a real ZIP archive.
fs::path make_zip(const fs::path& folder, const std::vector<std::string>& files) {
  // The files get a folder of their own, with the archive beside it, so the archive cannot end up
  // packing itself.
  const fs::path tree = folder / "tree";
  fs::create_directories(tree);
  for (const auto& file : files) write_file(tree / file, "content of " + file);
  const fs::path zip = folder / "Kestrovia-Virtual-Camera_1.0.0_12.zip";
  sp::PosixProgramRunner real;
  // With sh -c, the first argument after the script becomes $0 and the next one $1. Passing the
  // paths this way keeps their spaces intact, and changing into the tree first puts the bundles at
  // the top level of the archive.
  auto done = real.run({"/bin/sh", {"-c", "cd \"$0\" && /usr/bin/zip -qr \"$1\" .", tree.string(), zip.string()}}, {});
  EXPECT_EQ(done.exit_status, 0) << done.standard_error;
  fs::remove_all(tree);
  return zip;
}

const std::string EXE = "Contents/MacOS/Kestrovia Virtual Camera";

// Acts out ditto over real files: "-x -k zip dir" unpacks with unzip, "src dst" copies.
void act_out_ditto(TestSystem& system, int copy_exit_status = 0) {
  // The hook keeps a reference to the system, so it must not be called after that system is gone.
  system.runner.on_run = [&system, copy_exit_status](const sp::Invocation& call, const sp::RunOptions&) {
    const bool ditto = call.program == system.program(sp::DITTO);
    if (ditto && call.args.size() == 4 && call.args[0] == "-x" && call.args[1] == "-k") {
      sp::PosixProgramRunner real;
      return real.run({"/usr/bin/unzip", {"-q", call.args[2], "-d", call.args[3]}}, {});
    }
    if (ditto && call.args.size() == 2) {
      // Returns before any file is written, so a failed copy leaves nothing at the destination.
      if (copy_exit_status != 0) return sp::Completed{copy_exit_status, "", "ditto: No space left on device\n"};
      // Links inside the bundle are copied as links, not replaced by what they point to.
      fs::copy(call.args[0], call.args[1], fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      return sp::Completed{};
    }
    // xattr reports failure here, as it does when the attribute is absent, so every successful
    // install in these tests also shows that this exit status is tolerated.
    return sp::Completed{call.program == system.program(sp::XATTR) ? 1 : 0, "", "No such xattr"};
  };
}

fs::path applications(TestSystem& system) { return system.root.path() / "Applications"; }

// Catches only DriverInstallError; any other exception escapes and fails the test. An install that
// succeeds yields "no error", which then shows up as a mismatch in the comparison.
std::string install_error(const DriverManager& manager) {
  try {
    manager.install_driver_from_latest_zip();
  } catch (const DriverInstallError& error) {
    return error.what();
  }
  return "no error";
}

TEST(DriverInstall, StagesClearsQuarantineAndLaunches) {
  TestSystem system;
  // Another.app sorts before the wanted bundle and has the same executable, so picking the first
  // name would stage the wrong one.
  system.zip = make_zip(system.temporary.path() / "src", {"Kestrovia Virtual Camera.app/" + EXE,
                                                           "Kestrovia Virtual Camera.app/Contents/Info.plist",
                                                           "Another.app/" + EXE});
  // An installer left under an older name must disappear, or two copies would remain in the
  // applications folder.
  write_file(applications(system) / "KestroviaVirtualCameraInstaller.app/Contents/Info.plist");
  write_file(applications(system) / "Kestrovia Virtual Camera.app");  // a plain file is deleted too
  act_out_ditto(system);
  const auto manager = system.manager();

  const fs::path staged = manager.install_driver_from_latest_zip();
  EXPECT_EQ(staged, applications(system) / "Extensions/Kestrovia Virtual Camera.app");
  EXPECT_TRUE(fs::is_regular_file(staged / "Contents/Info.plist"));
  EXPECT_FALSE(fs::exists(applications(system) / "KestroviaVirtualCameraInstaller.app"));
  EXPECT_FALSE(fs::exists(applications(system) / "Kestrovia Virtual Camera.app"));

  // The three runs are the unpack, the copy and the attribute removal, in that order. The launch
  // is recorded separately because it does not go through run.
  ASSERT_EQ(system.runner.runs.size(), 3u);
  EXPECT_EQ(system.runner.runs[2].program, system.program(sp::XATTR));
  EXPECT_EQ(system.runner.runs[2].args, (std::vector<std::string>{"-dr", "com.apple.quarantine", staged.string()}));
  ASSERT_EQ(system.runner.launches.size(), 1u);
  EXPECT_EQ(system.runner.launches[0].program, staged / EXE);
  EXPECT_EQ(system.runner.launches[0].args, (std::vector<std::string>{"--headless", "install"}));

  // The log shows the executable with links resolved, so the expected text needs canonical() too,
  // in case the temporary root is reached through a link.
  EXPECT_EQ(system.console.str(), "[VirtualCam] Selected installer archive: " + system.zip.string() +
                                      "\n[VirtualCam] Starting headless install via: " +
                                      fs::canonical(staged / EXE).string() + "\n");
  // The unpack folder is gone; only the archive's source folder stays in the temporary root.
  for (const auto& entry : fs::directory_iterator(system.temporary.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("kestrovia-installer-", 0), std::string::npos) << entry.path();
  }
}

TEST(DriverInstall, BundleChoiceInTheArchive) {
  struct Case {
    std::vector<std::string> files;
    std::string chosen_marker;  // the file that must be found inside the staged bundle
  };
  // The expected name wins wherever it appears. Without it, the alphabetically first bundle is
  // taken, whatever the order in the list: Alpha before Zeta.
  const std::vector<Case> cases = {
      {{"Alpha.app/a", "Kestrovia Virtual Camera.app/k"}, "k"},
      {{"Zeta.app/z", "Alpha.app/a"}, "a"},
  };
  for (const auto& c : cases) {
    TestSystem system;
    system.zip = make_zip(system.temporary.path() / "src", c.files);
    act_out_ditto(system);
    const fs::path staged = system.manager().stage_latest_installer_to_applications();
    // The staged copy always gets the fixed name, even when it came from Alpha.app.
    EXPECT_EQ(staged.filename(), "Kestrovia Virtual Camera.app");
    EXPECT_TRUE(fs::exists(staged / c.chosen_marker)) << c.chosen_marker;
  }
}

TEST(DriverInstall, Failures) {
  {  // no archive: nothing under /Applications is touched
    TestSystem system;
    // An old installer is put in place to show that cleanup does not start until an archive has
    // been found.
    write_file(applications(system) / "KestroviaVirtualCameraInstaller.app/x");
    EXPECT_EQ(install_error(system.manager()), "No installer ZIP found in installers/virtualcam.");
    EXPECT_TRUE(fs::exists(applications(system) / "KestroviaVirtualCameraInstaller.app/x"));
    EXPECT_FALSE(fs::exists(applications(system) / "Extensions"));
    EXPECT_TRUE(system.runner.runs.empty());
  }
  {  // a bundle only in a subfolder
    TestSystem system;
    // Only the top level of the archive is searched, so a correctly named bundle one folder down
    // does not count.
    system.zip = make_zip(system.temporary.path() / "src", {"nested/Kestrovia Virtual Camera.app/" + EXE});
    act_out_ditto(system);
    EXPECT_EQ(install_error(system.manager()),
              "Installer ZIP extracted but no .app found: Kestrovia-Virtual-Camera_1.0.0_12.zip");
    EXPECT_TRUE(system.runner.launches.empty());
  }
  {  // a failing copy names the command and its exit status; the earlier copy is gone
    TestSystem system;
    system.zip = make_zip(system.temporary.path() / "src", {"Kestrovia Virtual Camera.app/" + EXE});
    // The staged path is cleared before the copy runs. When the copy then fails, neither the old
    // bundle nor a new one is left there.
    write_file(applications(system) / "Extensions/Kestrovia Virtual Camera.app/old");
    act_out_ditto(system, 28);
    const std::string message = install_error(system.manager());
    EXPECT_NE(message.find("'" + system.program(sp::DITTO).string() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("exit status 28: ditto: No space left on device"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(applications(system) / "Extensions/Kestrovia Virtual Camera.app"));
  }
  {  // a bundle without its executable is staged and cleared, then refused; the copy stays
    TestSystem system;
    system.zip = make_zip(system.temporary.path() / "src", {"Kestrovia Virtual Camera.app/Contents/Info.plist"});
    act_out_ditto(system);
    const auto manager = system.manager();
    const fs::path staged = manager.staged_installer_app_path();
    EXPECT_EQ(install_error(manager), "Missing installer executable: " + (staged / EXE).string());
    EXPECT_TRUE(fs::exists(staged / "Contents/Info.plist"));
    // The attribute removal is the last program run, which places the check for the executable
    // after it and before the launch.
    EXPECT_EQ(system.runner.runs.back().program, system.program(sp::XATTR));
    EXPECT_TRUE(system.runner.launches.empty());
  }
  {  // a launch that cannot start keeps its text and its cause
    TestSystem system;
    system.zip = make_zip(system.temporary.path() / "src", {"Kestrovia Virtual Camera.app/" + EXE});
    act_out_ditto(system);
    system.runner.on_launch = [](const sp::Invocation&) { throw sp::StartError("cannot start: Permission denied"); };
    try {
      system.manager().install_driver_from_latest_zip();
      ADD_FAILURE() << "expected DriverInstallError";
    } catch (const DriverInstallError& error) {
      EXPECT_STREQ(error.what(), "cannot start: Permission denied");
      // rethrow_if_nested throws only if the error carries a nested exception, so this fails when
      // the text was kept but the original StartError was lost.
      EXPECT_THROW(std::rethrow_if_nested(error), sp::StartError);
    }
  }
}

TEST(DriverInstall, StagedPathOccupantsAreReplacedNeverFollowed) {
  TestSystem system;
  system.zip = make_zip(system.temporary.path() / "src", {"Kestrovia Virtual Camera.app/" + EXE});
  act_out_ditto(system);
  const auto manager = system.manager();
  const fs::path staged = manager.staged_installer_app_path();

  // A link at the staged path to a folder elsewhere: the link goes, the folder stays.
  const fs::path outside = system.temporary.path() / "outside";
  write_file(outside / "keep");
  // The link needs its parent folder, which does not exist before the first staging.
  fs::create_directories(staged.parent_path());
  // Deleting or copying through this link would reach the outside folder, so the staging code has
  // to remove the link itself.
  fs::create_directory_symlink(outside, staged);
  manager.stage_latest_installer_to_applications();
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(fs::is_symlink(staged));

  // A second run replaces the first run's copy.
  write_file(staged / "left-over");
  manager.stage_latest_installer_to_applications();
  EXPECT_FALSE(fs::exists(staged / "left-over"));
  EXPECT_TRUE(fs::is_regular_file(staged / EXE));
}

// The identity of an open descriptor as /proc shows it ("socket:[123]", a file's path).
std::string descriptor_target(int fd) {
  // The error_code overload returns an empty path for a descriptor that is not open, where the
  // plain one would throw.
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

TEST(DriverInstall, InstallerHostInheritsOnlyTheStandardStreams) {
  TestSystem system;
  // Descriptors of the application opened without close-on-exec: a listening socket and a file.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port stays 0 and the system picks a free one. Parallel runs therefore do not
  // collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const fs::path marker = system.temporary.path() / "application-file";
  write_file(marker);
  const int file = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);

  // The host writes the targets of all its open descriptors, then its arguments.
  SystemAccess access;
  // The runner in TestSystem only records launches, and inheritance can be seen only in a process
  // that is really started.
  sp::PosixProgramRunner runner;
  access.runner = &runner;
  access.root = system.root.path();
  access.temporary_root = system.temporary.path();
  access.console = &system.console;
  const DriverManager manager(access);
  const fs::path staged = manager.staged_installer_app_path();
  const std::string report = (system.temporary.path() / "host-descriptors").string();
  // $$ is the script's own process id, so the loop lists the descriptors of the launched process.
  // The report is written under a temporary name and renamed at the end, so once it exists under
  // its final name it is complete.
  write_file(staged / EXE, "#!/bin/sh\n"
                           "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > '" + report + ".tmp'\n"
                           "echo \"args: $1 $2\" >> '" + report + ".tmp'\n"
                           "mv '" + report + ".tmp' '" + report + "'\n");
  // The script is started directly as a program and therefore needs the execute permission.
  fs::permissions(staged / EXE, fs::perms::owner_all);

  manager.start_headless_install(staged);
  // The launch is not waited for, so the test polls for the report, for at most 20 seconds on a
  // clock that does not jump when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(report)) << "the host did not run";
  // Makes sure there is a real target to look for. An empty string is found at position 0 in any
  // text, so the absence check below would then fail for the wrong reason.
  ASSERT_TRUE(descriptor_target(listener).starts_with("socket:["));
  std::ifstream in(report);
  const std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(seen.find("args: --headless install"), std::string::npos) << seen;
  // Compares what the descriptors refer to and not their numbers, since the new process may use
  // the same numbers for other files.
  EXPECT_EQ(seen.find(descriptor_target(listener)), std::string::npos) << seen;
  EXPECT_EQ(seen.find(marker.string()), std::string::npos) << seen;
  ::close(file);
  ::close(listener);
}

}  // namespace
}  // namespace kestrovia::virtualcam_driver_manager::testing
