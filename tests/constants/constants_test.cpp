/*
 * Checks the default values of Constants, the sample counts and settings derived from them, the
 * camera and pulse-quality tables, the platform flags and the verbose switch of DebugTools.
 * Read-only checks use the shared instance from Constants::get(), while tests that change a field
 * build their own object, so no change leaks into another test. Two helpers turn behaviour into
 * strings that can be compared: one returns the message of a refused call, the other what dprint
 * wrote to a temporary file. The platform and verbose tests change process-wide state and put it
 * back at their end.
 */
#include "constants.h"
#include "debug_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// The marker returned when nothing was thrown makes a missing refusal show up as a plain string
// mismatch. Exceptions of other types are not caught, so they fail the test by themselves.
std::string invalid_argument_message(const auto& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(Constants, ProcessingWindowSamplesTruncates) {
  const Constants& c = Constants::get();
  // The expected counts are seconds times 15 with the fraction dropped: 2.5 s gives 37.5 and so
  // 37, and 0.1 s gives 1.5 and so 1.
  const std::pair<double, int> cases[] = {{5, 75}, {10, 150}, {0, 0}, {2.5, 37}, {50, 750}, {600, 9000}, {0.1, 1}};
  for (const auto& [seconds, samples] : cases) {
    EXPECT_EQ(c.processing_window_samples(seconds), samples) << seconds << " s";
  }
}

TEST(Constants, NonPositiveRateIsRefused) {
  for (int fps : {0, -15}) {
    Constants c;
    c.CAM_FPS = fps;
    EXPECT_EQ(invalid_argument_message([&] { c.processing_window_samples(5); }),
              "Constants.CAM_FPS must be positive");
    EXPECT_EQ(invalid_argument_message([&] { c.rsa_savgol_window_samples(); }),
              "Constants.CAM_FPS must be positive");
  }
}

TEST(Constants, SavgolWindowIsOddAndLargerThanTheOrder) {
  // The result is the next odd number above seconds times 15, even if that product is odd already:
  // 150 becomes 151, 15 becomes 17 and 3 becomes 5.
  const std::pair<double, int> cases[] = {{10, 151}, {1, 17}, {0.2, 5}};
  for (const auto& [seconds, window] : cases) {
    Constants c;
    c.RSA_SAVGOL_WINDOW_SEC = seconds;
    EXPECT_EQ(c.rsa_savgol_window_samples(), window) << seconds << " s";
  }
  Constants c;
  // Zero seconds is refused by the check against the polynomial order, not by the one on the rate,
  // which is still at its positive default.
  c.RSA_SAVGOL_WINDOW_SEC = 0;
  EXPECT_EQ(invalid_argument_message([&] { c.rsa_savgol_window_samples(); }),
            "RSA Savitzky-Golay window must be larger than the polynomial order");
}

TEST(Constants, DerivedSettingsAreBuiltFromTheirSources) {
  const Constants& c = Constants::get();
  EXPECT_EQ(c.VIRTUAL_CAM_WIDTH, 1280);
  EXPECT_EQ(c.VIRTUAL_CAM_HEIGHT, 720);
  EXPECT_EQ(c.PERF_DIRECT_Q_WARN_DEPTH, 60);
  EXPECT_EQ(c.PERF_DIRECT_Q_CRITICAL_DEPTH, 150);
  EXPECT_EQ(c.PERF_PIPELINE_Q_WARN_DEPTH, 150);
  // The sizes are linked: 920160 is three times 306720, and adding 2764800, which is 1280 x 720 x
  // 3, to 920160 and to 306720 gives the last two. Changing one source therefore moves several
  // entries.
  const QueueItemBytesMap expected = {
      {"P0->A", 306720}, {"PA->B", 920160}, {"PB->C", 3684960}, {"PC->display", 3071520}};
  EXPECT_EQ(c.PERF_QUEUE_ITEM_BYTES, expected);
  EXPECT_EQ(c.queue_item_bytes("PB->C"), 3684960);
  EXPECT_EQ(c.queue_item_bytes("missing"), std::nullopt);

  // A later change of a source does not follow into what was derived from it.
  Constants changed;
  changed.ANALYSIS_DOWNSCALE_FACTOR = 4;
  changed.CAM_FPS = 30;
  EXPECT_EQ(changed._DOWNSCALED_FRAME_BYTES, 306720);
  EXPECT_EQ(changed.PERF_PIPELINE_Q_WARN_DEPTH, 150);
}

TEST(Constants, CameraProfilesKeepOrderAndCopyTheGainCap) {
  const Constants& c = Constants::get();
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if it
  // is shorter.
  ASSERT_EQ(c.WINDOWS_CAMERA_PROFILES.size(), 3u);
  EXPECT_EQ(c.WINDOWS_CAMERA_PROFILES[0].first, "c920");
  EXPECT_EQ(c.WINDOWS_CAMERA_PROFILES[0].second.face_red_low, 140.0);
  EXPECT_EQ(c.WINDOWS_CAMERA_PROFILES[0].second.face_red_high, 190.0);
  EXPECT_EQ(c.WINDOWS_CAMERA_PROFILES[1].first, "brio 101");
  ASSERT_EQ(c.MACOS_CAMERA_PROFILES.size(), 2u);
  EXPECT_EQ(c.MACOS_CAMERA_PROFILES[0].first, "brio");
  for (const auto* map : {&c.WINDOWS_CAMERA_PROFILES, &c.MACOS_CAMERA_PROFILES}) {
    for (const auto& [key, entry] : *map) {
      EXPECT_EQ(entry.gain_cap, 50) << key;
    }
    // DEFAULT must stay the last entry of both lists, and it carries the gain cap but no red
    // limits.
    EXPECT_EQ(map->back().first, "DEFAULT");
    EXPECT_FALSE(map->back().second.face_red_low.has_value());
    EXPECT_FALSE(map->back().second.face_red_high.has_value());
  }
  EXPECT_FALSE(c.WINDOWS_FIXED_GAIN.has_value());
  ASSERT_NE(c.pulse_quality_profile(c.PULSE_QUALITY_PROFILE), nullptr);
  EXPECT_EQ(c.pulse_quality_profile("balanced")->enter_thr, 0.45);
  // An unknown name gives a null pointer instead of an exception, so callers have to test the
  // result.
  EXPECT_EQ(c.pulse_quality_profile("unknown"), nullptr);
}

TEST(Constants, PlatformFlagsFollowTheSystemName) {
  const char* saved = std::getenv("KESTROVIA_STANDIN_SYSTEM");
  // The value is copied before the first setenv, since a later change of the environment may
  // invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* persona;
    bool is_macos;
    bool is_windows;
  };
  // The name is matched with its case: "darwin" sets neither flag, just like "Linux".
  for (const Case& c : {Case{"Darwin", true, false}, Case{"Windows", false, true}, Case{"Linux", false, false},
                        Case{"darwin", false, false}}) {
    setenv("KESTROVIA_STANDIN_SYSTEM", c.persona, 1);
    // The object is built after setenv because the flags have to pick up the name during
    // construction.
    const Constants built;
    EXPECT_EQ(built.IS_MACOS, c.is_macos) << c.persona;
    EXPECT_EQ(built.IS_WINDOWS, c.is_windows) << c.persona;
  }
  unsetenv("KESTROVIA_STANDIN_SYSTEM");
  EXPECT_TRUE(Constants().IS_MACOS) << "the persona is macOS by default";
  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (saved) setenv("KESTROVIA_STANDIN_SYSTEM", restore.c_str(), 1);
}

std::string capture_dprint(const auto& call) {
  std::FILE* file = std::tmpfile();
  call(file);
  std::fflush(file);
  std::rewind(file);
  std::string out;
  // The character is held in an int so that EOF stays distinct from every byte value.
  for (int ch; (ch = std::fgetc(file)) != EOF;) out += static_cast<char>(ch);
  std::fclose(file);
  return out;
}

TEST(DebugTools, DprintWritesOnlyWhileVerbose) {
  // The flag is static and shared by the whole process, so it is saved here and written back on
  // the last line.
  const bool saved = DebugTools::verbose;
  DebugTools::verbose = false;
  EXPECT_EQ(capture_dprint([](std::FILE* f) { DebugTools::dprint({"a", "b"}, {.file = f}); }), "");
  DebugTools::verbose = true;
  EXPECT_EQ(capture_dprint([](std::FILE* f) { DebugTools::dprint({"a", "b"}, {.file = f}); }), "a b\n");
  // An empty list still writes the line end, whereas with verbose off not even that appears.
  EXPECT_EQ(capture_dprint([](std::FILE* f) { DebugTools::dprint({}, {.file = f}); }), "\n");
  EXPECT_EQ(capture_dprint([](std::FILE* f) { DebugTools::dprint({"x", "y"}, {.sep = ",", .end = ";", .file = f}); }),
            "x,y;");
  DebugTools::verbose = saved;
}

}  // namespace
