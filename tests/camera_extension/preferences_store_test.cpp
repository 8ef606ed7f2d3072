/*
 * Follows a capture profile from JSON bytes in UserDefaults to a CaptureProfile and back. The
 * tests put raw text under the profile's key, call load or save on a PreferencesStore over the
 * same defaults, and then read the raw text again, so the returned profile and the stored one are
 * checked separately. The last two tests give UserDefaults a file and look at what a second
 * instance reads from it and what is left in the folder.
 */
#include "camera_extension/preferences_store.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "standin/foundation/user_defaults.h"

namespace {

using kestrovia::camera_extension::CAPTURE_PROFILE_KEY;
using kestrovia::camera_extension::CaptureProfile;
using kestrovia::camera_extension::PreferencesStore;
using standin::UserDefaults;

// The text has to go in as Data: a std::string under the same key is a different type of value,
// which dataForKey does not return.
UserDefaults::Data bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Gives nullopt both for an absent key and for a value that is not data, and nullopt equals no
// text, so a comparison with the expected JSON fails in either case.
std::optional<std::string> stored_text(const UserDefaults& defaults) {
  const auto data = defaults.dataForKey(CAPTURE_PROFILE_KEY);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

// Compared character by character, so the key order and the lack of spaces are part of what the
// store must write.
const std::string DEFAULT_JSON = R"({"width":1280,"height":720,"frameRate":15})";

TEST(PreferencesStoreLoad, ValidStoredProfilesAreClampedAndLeftAsStored) {
  struct Case {
    const char* stored;
    CaptureProfile expected;
  };
  // Each field is clamped separately after parsing: width 100 rises to 320, height 5000 drops to
  // 2160 and rate 0 becomes 1. The order of the keys does not matter, and an unknown key is
  // ignored.
  const std::array<Case, 5> cases{{
      {R"({"width":1920,"height":1080,"frameRate":30})", {1920, 1080, 30}},
      {R"({"frameRate":60, "height":480, "width":640})", {640, 480, 60}},
      {R"({"width":100,"height":5000,"frameRate":0})", {320, 2160, 1}},
      {R"({"width":-5,"height":720,"frameRate":15})", {320, 720, 15}},
      {R"({"width":1280,"height":720,"frameRate":15,"note":"x"})", {1280, 720, 15}},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    UserDefaults defaults;
    defaults.setObject(bytes(c.stored), CAPTURE_PROFILE_KEY);
    PreferencesStore store(defaults);
    EXPECT_EQ(store.load(), c.expected);
    // Loading does not write the clamped profile back: the text with width 100 stays in place
    // although load returned 320.
    EXPECT_EQ(stored_text(defaults), c.stored);
  }
}

TEST(PreferencesStoreLoad, MissingOrUnreadableProfilesAreReplacedByTheDefault) {
  // A whole number too large for 32 bits makes the profile unreadable instead of being clamped:
  // 4294967296 is 2^32, which would wrap to 0, and -2147483649 is one below the smallest 32-bit
  // integer. Compare -5 above, which parses and is then clamped. One bad or absent field discards
  // the whole profile.
  const std::array<const char*, 8> unreadable{{
      "not json",
      "[1280, 720, 15]",
      R"({"width":1280,"height":720})",
      R"({"width":4294967296,"height":720,"frameRate":15})",
      R"({"width":-2147483649,"height":720,"frameRate":15})",
      R"({"width":1280.5,"height":720,"frameRate":15})",
      R"({"width":"1280","height":720,"frameRate":15})",
      "",
  }};
  for (const char* stored : unreadable) {
    SCOPED_TRACE(stored);
    UserDefaults defaults;
    defaults.setObject(bytes(stored), CAPTURE_PROFILE_KEY);
    EXPECT_EQ(PreferencesStore(defaults).load(), CaptureProfile{});
    EXPECT_EQ(stored_text(defaults), DEFAULT_JSON);
  }

  UserDefaults empty;
  EXPECT_EQ(PreferencesStore(empty).load(), (CaptureProfile{1280, 720, 15}));
  EXPECT_EQ(stored_text(empty), DEFAULT_JSON);

  // A string under the key is no data value: the default is written over it.
  UserDefaults with_string;
  with_string.setObject(std::string(DEFAULT_JSON), CAPTURE_PROFILE_KEY);
  EXPECT_EQ(PreferencesStore(with_string).load(), CaptureProfile{});
  // The characters are the same before and after, so this check rests on the type: stored_text
  // would give nullopt if the string were still there.
  EXPECT_EQ(stored_text(with_string), DEFAULT_JSON);
}

TEST(PreferencesStoreSave, StoresTheClampedProfile) {
  UserDefaults defaults;
  // Every field is out of range, so this pins the upper bounds of width and rate (3840 and 240)
  // and the lower bound of height (240).
  PreferencesStore(defaults).save({5000, 100, 500});
  EXPECT_EQ(stored_text(defaults), R"({"width":3840,"height":240,"frameRate":240})");
}

TEST(UserDefaultsFile, ValuesSurviveAReopen) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kv_defaults_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, which could otherwise
  // supply the expected values. The Preferences folder is not created here either, so UserDefaults
  // has to make the path itself.
  std::filesystem::remove_all(folder);
  const auto file = folder / "Preferences" / "com.example.json";
  {
    UserDefaults defaults(file);
    PreferencesStore store(defaults);
    store.save({640, 480, 30});
    defaults.setObject(std::string("text"), "other");
    defaults.setObject(std::int64_t{42}, "count");
  }
  UserDefaults reopened(file);
  EXPECT_EQ(PreferencesStore(reopened).load(), (CaptureProfile{640, 480, 30}));
  // The types must survive as well as the contents: text comes back as a string and 42 as an
  // integer, and neither turns into data.
  EXPECT_EQ(reopened.objectForKey("other"), UserDefaults::Value(std::string("text")));
  EXPECT_EQ(reopened.objectForKey("count"), UserDefaults::Value(std::int64_t{42}));
  EXPECT_FALSE(reopened.dataForKey("other").has_value());
  reopened.removeObjectForKey("other");
  // The instance that removed the key is still alive here, so the removal must reach the file at
  // once and not wait for the destructor.
  EXPECT_FALSE(UserDefaults(file).objectForKey("other").has_value());
  std::filesystem::remove_all(folder);
}

TEST(UserDefaultsFile, LinksPlantedAtTemporaryNamesAreNeverFollowed) {
  namespace fs = std::filesystem;
  const auto folder =
      fs::temp_directory_path() / ("kv_defaults_link_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto file = folder / "com.example.json";
  const auto victim = folder / "victim.txt";
  std::ofstream(victim) << "keep me";
  // The name a plain rewrite would use, and one dangling link that a create would follow.
  fs::create_symlink(victim, file.string() + ".tmp");
  fs::create_symlink(folder / "created-through-link", file.string() + ".new");

  UserDefaults defaults(file);
  PreferencesStore(defaults).save({640, 480, 30});
  // A second write covers replacing an existing file, after the save above has created it.
  defaults.setObject(std::int64_t{1}, "count");

  std::ifstream victim_in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim_in), {}), "keep me");
  EXPECT_FALSE(fs::exists(folder / "created-through-link"));
  EXPECT_TRUE(fs::is_symlink(file.string() + ".tmp"));
  // The preferences file must be a regular file, which it would not be if a planted link had been
  // renamed into its place.
  EXPECT_FALSE(fs::is_symlink(file));
  UserDefaults reopened(file);
  EXPECT_EQ(PreferencesStore(reopened).load(), (CaptureProfile{640, 480, 30}));
  // Nothing but the file, the victim and the two planted links is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 4);
  fs::remove_all(folder);
}

}  // namespace
