/*
 * Tests where bundled resources are looked up, using a throwaway application folder and a
 * ResourceContext in place of the real process state. The fixture fills in the executable and
 * working folder; tests add an extraction folder or source root, which take precedence in that
 * order over the executable's folder. The macOS lookup normalises paths, resolves links and can
 * fall back to Resources, while the Windows one simply joins. The remaining tests cover lexical
 * normalisation, the platform choice and the process's own context.
 */
#include "kestrovia/util/resource_paths/platform.h"
#include "kestrovia/util/resource_paths/resource_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrovia::util;

namespace {

// Parent folders are created first because ofstream does not create them and would fail silently.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// A fresh folder per test holding a built application's layout:
//   App.app/Contents/MacOS/kestrovia_app   App.app/Contents/Resources/
class BuiltApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("kv_resources_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The temporary folder may itself be reached through a link, and results are compared as
    // resolved strings. The folder has just been removed, so fs::canonical would throw here.
    root_ = fs::weakly_canonical(root_);
    macos_ = root_ / "App.app" / "Contents" / "MacOS";
    resources_ = root_ / "App.app" / "Contents" / "Resources";
    touch(macos_ / "kestrovia_app");
    fs::create_directories(resources_);
    fs::create_directories(root_ / "cwd");
    context_.executable_path = macos_ / "kestrovia_app";
    context_.working_folder = root_ / "cwd";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, macos_, resources_;
  ResourceContext context_;
};

TEST(NormalizePath, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/a/./b/../c", "/a/c"},
      {"a//b/", "a/b"},
      {"a/b/..", "a"},
      {"x/..", "."},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"../../x/../y", "../../y"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"///a//b", "/a/b"},
      {"a\\b/../c", "c"},
      {"kestrovia/assets/banner.ttf", "kestrovia/assets/banner.ttf"},
  };
  // The rules work on the text alone: `..` cancels the name before it, is dropped at the root and
  // is kept at the front of a relative path. A backslash is an ordinary character, so `a\b` is one
  // name and `a\b/../c` becomes `c`.
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_path(input), expected) << input;
}

TEST_F(BuiltApplication, ChoosesBesideExecutableUnlessOnlyResourcesHoldsIt) {
  touch(macos_ / "both.txt");
  touch(resources_ / "both.txt");
  touch(resources_ / "gui" / "only_resources.png");
  const std::pair<const char*, fs::path> cases[] = {
      {"both.txt", macos_ / "both.txt"},
      {"gui/only_resources.png", resources_ / "gui" / "only_resources.png"},
      {"gui/./x/../only_resources.png", resources_ / "gui" / "only_resources.png"},
      {"missing.dat", macos_ / "missing.dat"},
      {"", macos_},
      {".", macos_},
  };
  // Resources wins only when the file exists there and not beside the executable; a file found in
  // neither place is still reported beside the executable. The folder `x` does not exist, so that
  // case works only if the path is normalised before the lookup.
  for (const auto& [argument, expected] : cases) {
    EXPECT_EQ(get_bundled_path_macos(argument, context_), expected.string()) << argument;
  }
}

TEST_F(BuiltApplication, WithoutResourcesFolderStaysBesideExecutable) {
  fs::remove_all(resources_);
  touch(macos_ / "present.txt");
  for (const char* argument : {"present.txt", "absent.txt"}) {
    EXPECT_EQ(get_bundled_path_macos(argument, context_), (macos_ / argument).string());
  }
}

TEST_F(BuiltApplication, ResolvesSymbolicLinksOfExecutableAndResult) {
  fs::create_symlink(macos_ / "kestrovia_app", root_ / "launcher");
  fs::create_symlink(resources_, macos_ / "linked");
  touch(resources_ / "model.dat");
  context_.executable_path = root_ / "launcher";
  // The launcher link lies in root_, so without resolving it the search would start in the wrong
  // folder.
  EXPECT_EQ(get_bundled_path_macos("model.dat", context_), (resources_ / "model.dat").string());
  EXPECT_EQ(get_bundled_path_macos("linked/model.dat", context_), (resources_ / "model.dat").string());
  // Links are resolved as far as the path exists, and the missing tail is appended unchanged.
  EXPECT_EQ(get_bundled_path_macos("linked/not_there/x", context_), (resources_ / "not_there" / "x").string());
}

TEST_F(BuiltApplication, RelativeExecutablePathIsTakenAgainstWorkingFolder) {
  // From cwd, `..` leads to root_ and so back to the same executable.
  context_.executable_path = fs::path("..") / "App.app" / "Contents" / "MacOS" / "kestrovia_app";
  EXPECT_EQ(get_bundled_path_macos("a.txt", context_), (macos_ / "a.txt").string());
}

TEST_F(BuiltApplication, AbsoluteArgumentIsOnlyNormalised) {
  fs::create_symlink(resources_, root_ / "link");
  const std::string absolute = (root_ / "link" / "." / "sub" / ".." / "f.txt").string();
  // The link stays in the result, unlike with relative arguments, where it would be replaced by
  // its target.
  EXPECT_EQ(get_bundled_path_macos(absolute, context_), (root_ / "link" / "f.txt").string());
  EXPECT_EQ(get_bundled_path_macos("/a/./b/../c", context_), "/a/c");
}

TEST_F(BuiltApplication, DevelopmentRunUsesSourceTreeOnly) {
  const fs::path source = root_ / "src";
  touch(source / "kestrovia" / "assets" / "banner.ttf");
  touch(resources_ / "gui" / "logo.png");  // must not be consulted
  fs::create_symlink(source, root_ / "src_link");
  context_.source_root = root_ / "src_link";
  EXPECT_EQ(get_bundled_path_macos("kestrovia/assets/banner.ttf", context_),
            (source / "kestrovia" / "assets" / "banner.ttf").string());
  // The file exists only in Resources, yet the answer is the path in the source tree, where it is
  // absent.
  EXPECT_EQ(get_bundled_path_macos("gui/logo.png", context_), (source / "gui" / "logo.png").string());
}

TEST_F(BuiltApplication, ExtractionFolderComesFirst) {
  const fs::path unpacked = root_ / "unpacked";
  fs::create_directories(unpacked);
  touch(macos_ / "applogo.ico");
  context_.extraction_folder = unpacked;
  context_.source_root = root_ / "src";
  // Nothing was unpacked and a copy lies beside the executable, so the extraction folder is chosen
  // without checking that the file exists.
  EXPECT_EQ(get_bundled_path_macos("applogo.ico", context_), (unpacked / "applogo.ico").string());
  EXPECT_EQ(get_bundled_path_windows("applogo.ico", context_), (unpacked / "applogo.ico").string());
}

// A folder planted in the working folder must not supply the model, fonts or installers.
TEST_F(BuiltApplication, WindowsNeverResolvesAgainstWorkingFolder) {
  const char* planted[] = {"kestrovia/shape_predictor_68_face_landmarks.dat", "kestrovia/assets/banner.ttf",
                           "installers/virtualcam"};
  for (const char* relative : planted) {
    touch(root_ / "cwd" / relative);
    // The planted file exists in the working folder but not beside the executable, so a lookup
    // that tried the working folder would find it.
    const std::string found = get_bundled_path_windows(relative, context_);
    EXPECT_EQ(found, (macos_ / relative).string()) << relative;
    EXPECT_EQ(found.find((root_ / "cwd").string()), std::string::npos) << found;
  }
}

TEST_F(BuiltApplication, WindowsJoinsWithoutNormalising) {
  EXPECT_EQ(get_bundled_path_windows("gui/./x/../a.png", context_), (macos_ / "gui/./x/../a.png").string());
  // Joining an absolute path to a folder with std::filesystem yields the absolute path alone.
  EXPECT_EQ(get_bundled_path_windows("/opt/elsewhere/a.png", context_), "/opt/elsewhere/a.png");
  context_.source_root = root_ / "src";
  EXPECT_EQ(get_bundled_path_windows("gui/a.png", context_), (root_ / "src" / "gui" / "a.png").string());
}

TEST(ChoosePlatform, FlagsInOrderAndRefusal) {
  struct Case {
    bool is_windows, is_macos;
    std::optional<Platform> expected;
  };
  // With both flags set Windows wins, as it is tested first; with neither set the choice throws
  // instead of returning a default.
  const Case cases[] = {{true, false, Platform::windows},
                        {false, true, Platform::macos},
                        {true, true, Platform::windows},
                        {false, false, std::nullopt}};
  for (const Case& c : cases) {
    Constants constants;
    constants.IS_WINDOWS = c.is_windows;
    constants.IS_MACOS = c.is_macos;
    if (c.expected) {
      EXPECT_EQ(choose_platform(constants), *c.expected);
    } else {
      try {
        choose_platform(constants);
        // Reached only if nothing was thrown; it records a failure, so a silent return cannot
        // pass.
        ADD_FAILURE() << "unsupported platform accepted";
      } catch (const UnsupportedPlatform& error) {
        EXPECT_STREQ(error.what(), "util - Error: Unsupported platform: no camera backend available");
      }
    }
  }
}

// The development build resolves resources in this source tree, where the build put the font.
TEST(ProcessResources, BannerFontLiesInSourceTree) {
  // fs::canonical throws if the font is missing, so this also fails when the build did not put it
  // there.
  const fs::path expected = fs::canonical(fs::path(KESTROVIA_SOURCE_DIR) / "src" / "kestrovia" / "assets" / "banner.ttf");
  EXPECT_EQ(get_bundled_path("kestrovia/assets/banner.ttf"), expected.string());
}

}  // namespace
