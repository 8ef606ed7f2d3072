/*
 * Checks how installer archives are found by name in a folder and how one of them is chosen. The
 * folder comes first from a resource lookup and then, if that folder does not exist and a
 * fall-back was given, from the fall-back. Names that parse as a version and build are listed in
 * order, and the highest build wins. The tests lay out real files in a temporary root and point
 * the locator at it through an injected lookup function, so the folder contents alone decide the
 * results.
 */
#include "kestrovia/platform/macos/virtualcam_installer/installer_locator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kestrovia/platform/windows/virtualcam_installer/windows_locator.h"
#include "kestrovia/util/resource_paths/resource_paths.h"

namespace kestrovia::virtualcam_installer {
namespace {
namespace fs = std::filesystem;

// Owns a fresh directory for one scope and deletes it with everything in it at the end. Declare it
// before anything that uses its path, so that it is destroyed last.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "locator-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, which is why the pattern is a mutable string
    // and not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& path) {
  // An output stream does not create missing folders and would fail silently, so the parents are
  // made first.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "zip";
}

// A locator whose resource folder is <root>/resources/installers/virtualcam and whose
// fall-back is <root>/fallback.
InstallerLocator locator_in(const fs::path& root) {
  // The root is captured by value, so the returned locator does not depend on the caller's path
  // object staying alive.
  return InstallerLocator(root / "fallback", [root](std::string_view relative) {
    return (root / "resources" / relative).string();
  });
}

// Leading zeros neither switch to octal nor count as text: "01.02.003_0012" gives 1, 2, 3 and 12.
// The comparison is by number from major down to build, so 1.9.0 is below 1.10.0 even though its
// build, 99, is larger than 1.
TEST(InstallerLocator, ParsesVersionNumbersAsDecimals) {
  EXPECT_EQ(parse_version("/x/Kestrovia-Virtual-Camera_01.02.003_0012.zip"), (InstallerVersion{1, 2, 3, 12}));
  EXPECT_EQ(parse_version("Kestrovia-Virtual-Camera_1.0.0_12.zip"), (InstallerVersion{1, 0, 0, 12}));
  EXPECT_LT((InstallerVersion{1, 9, 0, 99}), (InstallerVersion{1, 10, 0, 1}));
}

TEST(InstallerLocator, RejectsMalformedNames) {
  // The whole name must match, with exact case, three version parts and an unsigned build. Text
  // before the prefix or after ".zip", even a single newline, rejects it. The last name has the
  // right shape, but its build is too large to store, so it is refused instead of wrapping round.
  for (const char* name : {
           "Kestrovia-Virtual-Camera_1.0.0_12.ZIP", "kestrovia-virtual-camera_1.0.0_12.zip",
           "Kestrovia-Virtual-Camera_1.0_12.zip", "Kestrovia-Virtual-Camera_1.0.0.zip",
           "Kestrovia-Virtual-Camera_1.0.0_12.zip.part", "Kestrovia-Virtual-Camera_1.0.0_12.zip\n",
           "xKestrovia-Virtual-Camera_1.0.0_12.zip", "Kestrovia-Virtual-Camera_1.0.0_-1.zip",
           "Kestrovia-Virtual-Camera_1.0.0_99999999999999999999999.zip"}) {
    EXPECT_FALSE(parse_version(name)) << name;
  }
}

struct ChoiceCase {
  std::vector<std::string> names;
  std::string chosen;
};

TEST(InstallerLocator, ChoosesHighestBuildThenLastName) {
  // The build outranks the version: 1.0.0 build 12 beats 2.0.0 build 11. Builds compare as
  // numbers, so 10 beats 9. On equal builds the later name in text order wins, which picks 1.9.0
  // over 1.10.0 because '9' sorts after '1'. All zeros is still a valid candidate.
  const std::vector<ChoiceCase> cases = {
      {{"Kestrovia-Virtual-Camera_1.0.0_12.zip", "Kestrovia-Virtual-Camera_2.0.0_11.zip"},
       "Kestrovia-Virtual-Camera_1.0.0_12.zip"},
      {{"Kestrovia-Virtual-Camera_1.0.0_9.zip", "Kestrovia-Virtual-Camera_1.0.0_10.zip"},
       "Kestrovia-Virtual-Camera_1.0.0_10.zip"},
      {{"Kestrovia-Virtual-Camera_1.9.0_12.zip", "Kestrovia-Virtual-Camera_1.10.0_12.zip"},
       "Kestrovia-Virtual-Camera_1.9.0_12.zip"},
      {{"Kestrovia-Virtual-Camera_0.0.0_0.zip"}, "Kestrovia-Virtual-Camera_0.0.0_0.zip"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path dir = root.path() / "resources" / "installers/virtualcam";
    for (const auto& name : c.names) touch(dir / name);
    EXPECT_EQ(locator_in(root.path()).get_latest_installer_zip(), dir / c.chosen) << c.chosen;
  }
}

TEST(InstallerLocator, ListsOnlyWellFormedRegularFilesInOrder) {
  TempDir root;
  const fs::path dir = root.path() / "resources" / "installers/virtualcam";
  touch(dir / "Kestrovia-Virtual-Camera_1.0.0_2.zip");
  touch(dir / "Kestrovia-Virtual-Camera_1.0.0_1.zip");
  touch(dir / "notes.txt");
  // The search does not descend into subfolders; if it did, build 99 would win.
  touch(dir / "nested" / "Kestrovia-Virtual-Camera_9.0.0_99.zip");
  // A folder can carry a valid archive name, so the name alone is not enough to be listed.
  fs::create_directories(dir / "Kestrovia-Virtual-Camera_5.0.0_50.zip");
  touch(root.path() / "elsewhere.zip");
  // Links are followed: this one reaches a regular file and is listed under the link's name, while
  // the next has no target and is left out although its build is higher.
  fs::create_symlink(root.path() / "elsewhere.zip", dir / "Kestrovia-Virtual-Camera_1.0.0_3.zip");
  fs::create_symlink(root.path() / "missing.zip", dir / "Kestrovia-Virtual-Camera_1.0.0_4.zip");

  const auto locator = locator_in(root.path());
  EXPECT_EQ(locator.list_installer_zips(),
            (std::vector<fs::path>{dir / "Kestrovia-Virtual-Camera_1.0.0_1.zip",
                                   dir / "Kestrovia-Virtual-Camera_1.0.0_2.zip",
                                   dir / "Kestrovia-Virtual-Camera_1.0.0_3.zip"}));
  EXPECT_EQ(locator.get_latest_installer_zip(), dir / "Kestrovia-Virtual-Camera_1.0.0_3.zip");
}

TEST(InstallerLocator, FallsBackOnlyWhenResourceFolderIsMissing) {
  TempDir root;
  touch(root.path() / "fallback" / "Kestrovia-Virtual-Camera_1.0.0_7.zip");
  const auto locator = locator_in(root.path());
  EXPECT_EQ(locator.get_latest_installer_zip(), root.path() / "fallback" / "Kestrovia-Virtual-Camera_1.0.0_7.zip");

  // An existing but empty resource folder wins over the fall-back.
  fs::create_directories(root.path() / "resources" / "installers/virtualcam");
  // The same locator object now answers differently, so the folder is chosen anew on the call and
  // not fixed at construction.
  EXPECT_EQ(locator.installer_zip_dir(), root.path() / "resources" / "installers/virtualcam");
  EXPECT_TRUE(locator.list_installer_zips().empty());
  EXPECT_THROW(locator.get_latest_installer_zip(), InstallerNotFound);
}

TEST(InstallerLocator, NoFolderAtAllIsNotFound) {
  TempDir root;
  const auto locator = locator_in(root.path());
  // With neither folder present the fall-back path is still returned. Listing it gives an empty
  // result, and only the request for the latest archive throws.
  EXPECT_EQ(locator.installer_zip_dir(), root.path() / "fallback");
  EXPECT_TRUE(locator.list_installer_zips().empty());
  try {
    locator.get_latest_installer_zip();
    FAIL() << "expected InstallerNotFound";
  } catch (const InstallerNotFound& error) {
    EXPECT_STREQ(error.what(),
                 "No installer ZIP found in installers/virtualcam. Expected names like "
                 "Kestrovia-Virtual-Camera_1.0.0_12.zip.");
  }
}

TEST(InstallerLocator, PackagedBuildSearchesOnlyItsResourceFolder) {
  TempDir root;
  // An archive elsewhere on the machine is never taken.
  touch(root.path() / "fallback" / "Kestrovia-Virtual-Camera_1.0.0_7.zip");
  // Passing nullopt removes the fall-back, so the resource folder is reported even while it does
  // not exist. Capturing root by reference works because root is declared first and outlives the
  // locator.
  const InstallerLocator packaged(std::nullopt, [&root](std::string_view relative) {
    return (root.path() / "resources" / relative).string();
  });
  const fs::path resource_dir = root.path() / "resources" / "installers/virtualcam";
  EXPECT_EQ(packaged.installer_zip_dir(), resource_dir);
  EXPECT_TRUE(packaged.list_installer_zips().empty());
  EXPECT_THROW(packaged.get_latest_installer_zip(), InstallerNotFound);

  touch(resource_dir / "Kestrovia-Virtual-Camera_1.0.0_3.zip");
  EXPECT_EQ(packaged.get_latest_installer_zip(), resource_dir / "Kestrovia-Virtual-Camera_1.0.0_3.zip");
}

// The packaged macro selects the branch at compile time, so one build exercises only one of the
// two policies.
TEST(InstallerLocator, PlatformLocatorsFallBackOnlyInADevelopmentRun) {
#ifdef KESTROVIA_PACKAGED_BUILD
  // No fall-back: the folder beside the executable, whether it exists or not.
  const fs::path resource_dir = util::get_bundled_path(INSTALLER_RESOURCE_DIR);
  EXPECT_EQ(macos_locator().installer_zip_dir(), resource_dir);
  EXPECT_EQ(windows_locator().installer_zip_dir(), resource_dir);
#else
  // The source tree's resource folder once the build has put the archive there; without it,
  // each copy looks beside its own sources.
  const fs::path source = fs::path(KESTROVIA_SOURCE_DIR) / "src";
  // The expected folder depends on whether the build has produced the archive folder yet, so the
  // test repeats the locator's own existence check and passes in both situations.
  if (fs::exists(source / "installers/virtualcam")) {
    EXPECT_EQ(macos_locator().installer_zip_dir(), source / "installers/virtualcam");
    EXPECT_EQ(windows_locator().installer_zip_dir(), source / "installers/virtualcam");
  } else {
    EXPECT_EQ(macos_locator().installer_zip_dir(), source / "kestrovia/platform/macos/virtualcam_installer");
    EXPECT_EQ(windows_locator().installer_zip_dir(), source / "kestrovia/platform/windows/virtualcam_installer");
  }
#endif
}

}  // namespace
}  // namespace kestrovia::virtualcam_installer
