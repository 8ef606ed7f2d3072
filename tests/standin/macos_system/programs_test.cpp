// The stand-in system programs as separate processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "standin/system_programs/program_runner.h"

namespace {
namespace fs = std::filesystem;
namespace sp = standin::system_programs;

const fs::path PROGRAMS = KESTROVIA_STANDIN_PROGRAMS_DIR;

// Holds one fresh folder for the length of a test. The destructor removes it with all its
// contents, also when a failed ASSERT or a skip leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // the returned name is that of the folder it created.
    std::string pattern = (fs::temp_directory_path() / "standin-programs-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

sp::Completed run(const std::string& program, const std::vector<std::string>& args) {
  sp::PosixProgramRunner runner;
  return runner.run({PROGRAMS / program, args}, {});
}

// A ZIP archive with the given member names, written by Debian's Python.
void make_zip(const fs::path& zip, const std::vector<std::string>& members) {
  // Mode 'w' starts the archive anew, so a test may call this repeatedly with the same path and
  // get just the latest members.
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  for (const auto& member : members) {
    // The upper 16 bits of external_attr hold the Unix mode: 0o100755 is a regular file with
    // rwxr-xr-x, which gives the unpacking test an execute bit to look for. The member name is
    // pasted into a Python literal, so it must hold no quote or backslash.
    script += "i = zipfile.ZipInfo('" + member + "'); i.external_attr = 0o100755 << 16\n";
    script += "z.writestr(i, 'content')\n";
  }
  script += "z.close()\n";
  sp::PosixProgramRunner runner;
  auto done = runner.run({"/usr/bin/python3", {"-c", script, zip.string()}}, {});
  ASSERT_EQ(done.exit_status, 0) << done.standard_error;
}

TEST(StandinDitto, UnpacksWithModesAndCopiesTrees) {
  TempDir dir;
  make_zip(dir.path() / "a.zip", {"A.app/Contents/MacOS/A", "A.app/Contents/Info.json"});
  auto unpacked = run("ditto", {"-x", "-k", (dir.path() / "a.zip").string(), (dir.path() / "out").string()});
  ASSERT_EQ(unpacked.exit_status, 0) << unpacked.standard_error;
  const fs::path program = dir.path() / "out/A.app/Contents/MacOS/A";
  ASSERT_TRUE(fs::is_regular_file(program));
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);

  auto copied = run("ditto", {(dir.path() / "out/A.app").string(), (dir.path() / "B.app").string()});
  ASSERT_EQ(copied.exit_status, 0) << copied.standard_error;
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "B.app/Contents/MacOS/A"));
  EXPECT_NE(fs::status(dir.path() / "B.app/Contents/MacOS/A").permissions() & fs::perms::owner_exec, fs::perms::none);

  // Failing calls: a source that does not exist, then an extraction with neither -k nor a
  // destination.
  EXPECT_NE(run("ditto", {(dir.path() / "missing.app").string(), (dir.path() / "C.app").string()}).exit_status, 0);
  EXPECT_NE(run("ditto", {"-x", (dir.path() / "a.zip").string()}).exit_status, 0);
}

TEST(StandinDitto, RefusesMembersOutsideTheFolder) {
  TempDir dir;
  // The two ways out of the target folder: climbing with "..", and an absolute path. With out as
  // the target, "../escaped" would land beside it in the temporary folder, which is where the
  // check looks.
  for (const std::string member : {"../escaped", "/tmp/absolute-standin-ditto"}) {
    make_zip(dir.path() / "evil.zip", {"A.app/x", member});
    auto done = run("ditto", {"-x", "-k", (dir.path() / "evil.zip").string(), (dir.path() / "out").string()});
    EXPECT_NE(done.exit_status, 0) << member;
    EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/absolute-standin-ditto"));
  }
}

TEST(StandinXattr, RemovesTheAttributeBelowThePath) {
  TempDir dir;
  fs::create_directories(dir.path() / "A.app/Contents");
  std::ofstream(dir.path() / "A.app/Contents/file") << "x";
  // Linux lets ordinary users set attributes in the "user." namespace, so the file carries the
  // prefixed name while the program is given the plain macOS name.
  const char* name = "user.com.apple.quarantine";
  // Both the bundle folder and a file deep inside it are marked, so the checks below tell a
  // recursive removal from one that stops at the top.
  for (const auto& path : {dir.path() / "A.app", dir.path() / "A.app/Contents/file"}) {
    if (::setxattr(path.c_str(), name, "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes on this file system";
  }
  auto done = run("xattr", {"-dr", "com.apple.quarantine", (dir.path() / "A.app").string()});
  EXPECT_EQ(done.exit_status, 0) << done.standard_error;
  char value[8];
  // getxattr returns a negative number when the attribute is absent; a leftover "1" would return
  // its length, 1.
  EXPECT_LT(::getxattr((dir.path() / "A.app/Contents/file").c_str(), name, value, sizeof value), 0);
  EXPECT_LT(::getxattr((dir.path() / "A.app").c_str(), name, value, sizeof value), 0);
  // Without the attribute it is still no error; a missing path is.
  EXPECT_EQ(run("xattr", {"-dr", "com.apple.quarantine", (dir.path() / "A.app").string()}).exit_status, 0);
  EXPECT_NE(run("xattr", {"-dr", "com.apple.quarantine", (dir.path() / "none").string()}).exit_status, 0);
}

TEST(StandinOpen, StartsBundlesAndRefusesUnknownPaths) {
  TempDir dir;
  const fs::path program = dir.path() / "A.app/Contents/MacOS/A";
  fs::create_directories(program.parent_path());
  // The script's own folder is A.app/Contents/MacOS, so three steps up lead to the temporary
  // folder, where the marker appears. The temporary stream is closed at the end of this statement,
  // before the program is started.
  std::ofstream(program) << "#!/bin/sh\necho started > \"$(dirname \"$0\")/../../../marker\"\n";
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(run("open", {(dir.path() / "A.app").string()}).exit_status, 0);
  // open may return before the script has written its marker, so the test polls for at most 250 x
  // 20 ms = 5 s.
  for (int i = 0; i < 250 && !fs::exists(dir.path() / "marker"); ++i) ::usleep(20000);
  EXPECT_TRUE(fs::exists(dir.path() / "marker"));
  EXPECT_EQ(run("open", {(dir.path() / "none.app").string()}).exit_status, 1);
  EXPECT_EQ(run("open", {program.string()}).exit_status, 1);  // exists, but is no application
  EXPECT_EQ(run("open", {}).exit_status, 1);
}

}  // namespace
