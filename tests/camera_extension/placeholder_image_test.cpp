/*
 * Checks the fallback picture both as numbers and as pixels. placeholderLayout gives the text
 * positions, and renderFallbackImage draws into a zeroed buffer that the caller owns, which the
 * tests read back through Picture::at. The last test writes small bundle info files and compares
 * the version text that versionText makes from them.
 */
#include "camera_extension/placeholder_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "standin/foundation/bundle.h"

namespace {

using kestrovia::camera_extension::placeholderLayout;
using kestrovia::camera_extension::renderFallbackImage;
using kestrovia::camera_extension::versionText;

struct Picture {
  int width, height;
  std::vector<std::uint8_t> pixels;
  // Rows are packed without padding, so pixel (0, 719) of a 1280-wide picture starts at byte 719 *
  // 1280 * 4. Both coordinates must lie inside the picture, and the pointer lasts only as long as
  // the vector it points into.
  const std::uint8_t* at(int x, int y) const { return pixels.data() + (y * width + x) * 4; }
};

Picture render(int width, int height) {
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0)};
  renderFallbackImage(picture.pixels.data(), width, height, std::size_t(width) * 4, "v2.3.1 Build 45");
  return picture;
}

TEST(PlaceholderImage, GradientRunsFromDarkTopToLighterBottom) {
  const Picture picture = render(1280, 720);
  // Column 0 carries no text at this size.
  const std::uint8_t* top = picture.at(0, 0);
  const std::uint8_t* bottom = picture.at(0, 719);
  // 0.1 * 255 is 25.5, so the tolerance of 1 accepts 25 as well as 26, whichever way the renderer
  // rounds.
  EXPECT_NEAR(top[0], 0.1 * 255, 1.0);
  EXPECT_NEAR(top[1], 0.05 * 255, 1.0);
  EXPECT_NEAR(top[2], 0.05 * 255, 1.0);
  EXPECT_NEAR(bottom[0], 0.15 * 255, 1.0);
  EXPECT_NEAR(bottom[1], 0.1 * 255, 1.0);
  EXPECT_NEAR(bottom[2], 0.1 * 255, 1.0);
  for (int y = 1; y < 720; ++y) {
    // Equal neighbours must pass: the channel climbs by only about 13 steps over 720 rows, so most
    // rows repeat the value above them.
    for (int k = 0; k < 3; ++k) ASSERT_GE(picture.at(0, y)[k], picture.at(0, y - 1)[k]) << y;
    ASSERT_EQ(picture.at(0, y)[3], 255);
  }
}

TEST(PlaceholderImage, LinesAreCentredAndStackedBelowTheFirst) {
  const auto lines = placeholderLayout(1280, 720, "v2.3.1 Build 45");
  EXPECT_EQ(lines[0].text, "Waiting for Kestrovia...");
  EXPECT_EQ(lines[1].text, "Start Kestrovia to begin streaming");
  EXPECT_EQ(lines[2].text, "v2.3.1 Build 45");
  for (const auto& line : lines) {
    ASSERT_GT(line.width, 0.0) << "no font for the placeholder text";
    EXPECT_DOUBLE_EQ(line.x + line.width / 2, 640.0);
  }
  // Baselines count upward: the first line has the largest one, and the others sit 60 and 100
  // units lower.
  EXPECT_DOUBLE_EQ(lines[0].baseline - lines[1].baseline, 60.0);
  EXPECT_DOUBLE_EQ(lines[0].baseline - lines[2].baseline, 100.0);
  EXPECT_GT(lines[0].baseline, 720 * 0.25);
  EXPECT_LT(lines[0].baseline, 720 * 0.5);

  // The pixels of line 1 (its colour is the brightest) are centred around x = 640.
  const Picture picture = render(1280, 720);
  // The bounds start inverted so that the first match sets both; if nothing matches, right stays
  // -1 and the assertion after the loop stops the test.
  int left = 1280, right = -1;
  for (int y = 0; y < 720; ++y) {
    for (int x = 0; x < 1280; ++x) {
      if (picture.at(x, y)[2] > 150) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  ASSERT_GE(right, 0);
  EXPECT_NEAR((left + right) / 2.0, 640.0, 6.0);
}

TEST(PlaceholderImage, SmallestProfileCutsTheFirstLine) {
  const auto lines = placeholderLayout(320, 240, "v1.0.0 Build 0");
  // Centring puts x at 160 - width / 2, which turns negative once the line is wider than the
  // 320-pixel picture.
  EXPECT_LT(lines[0].x, 0.0);
  const Picture picture = render(320, 240);  // clipped drawing stays inside the buffer
  bool text_at_edge = false;
  for (int y = 0; y < 240; ++y) text_at_edge |= picture.at(0, y)[2] > 60;
  EXPECT_TRUE(text_at_edge);
}

TEST(PlaceholderImage, TooSmallABufferIsLeftAlone) {
  std::vector<std::uint8_t> pixels(16 * 4 * 8, 0);
  // A row of 16 pixels needs 64 bytes and the stride given is 63, so the call must return before
  // its first write.
  renderFallbackImage(pixels.data(), 16, 8, 16 * 4 - 1);
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(16 * 4 * 8, 0));
}

TEST(VersionText, FromTheBundleOrDefaults) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kv_bundle_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Case {
    const char* info;
    const char* expected;
  };
  // Each key falls back on its own, and a value that is not a string counts as absent: a lone
  // version of "7" still gives "v1.0.0 Build 7".
  const std::array<Case, 5> cases{{
      {R"({"CFBundleShortVersionString": "2.3.1", "CFBundleVersion": "45"})", "v2.3.1 Build 45"},
      {"{}", "v1.0.0 Build 0"},
      {R"({"CFBundleShortVersionString": 2, "CFBundleVersion": ["45"]})", "v1.0.0 Build 0"},
      {R"({"CFBundleVersion": "7"})", "v1.0.0 Build 7"},
      {"not json", "v1.0.0 Build 0"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(folder / "Info.json") << c.info;
    EXPECT_EQ(versionText(standin::Bundle::fromInfoFile(folder / "Info.json")), c.expected);
  }
  EXPECT_EQ(versionText(standin::Bundle::fromInfoFile(folder / "missing.json")), "v1.0.0 Build 0");
  std::filesystem::remove_all(folder);
}

}  // namespace
