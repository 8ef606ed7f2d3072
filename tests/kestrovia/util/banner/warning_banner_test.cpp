/*
 * Checks how a warning text becomes a pill blended onto a video frame. add_warning_banner takes a
 * rendered patch of colours and alpha from _render_banner_patch, which gets its font from
 * _resolve_banner_font; patches and fonts are cached separately, and the cache sizes serve as
 * evidence of what was rendered or looked up. Candidate font paths come in through a function, so
 * a test decides which files are tried. Most tests need the DejaVu fonts installed at the fixed
 * paths below.
 */
#include "kestrovia/util/banner/warning_banner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "kestrovia/util/banner/banner_state.h"
#include "kestrovia/util/resource_paths/resource_paths.h"

namespace fs = std::filesystem;
using namespace kestrovia::util;

namespace {

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kDejaVuBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
const std::string kFaceText(CAUSE_COPY.at("face"));

// The lambda owns a copy of the list, so it can be called again long after the argument is gone.
FontCandidates only(std::vector<std::string> paths) {
  return [paths] { return paths; };
}

// cv::Mat takes rows before columns, hence the swapped arguments.
cv::Mat uniform(int width, int height, int value) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(value)); }

int floor_of(double v) { return static_cast<int>(std::floor(v)); }

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first because != throws on matrices that differ in them. reshape(1)
  // spreads the channels into one, as countNonZero accepts a single channel only.
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

TEST(WarningBanner, NoTextGivesTheVeryFrame) {
  WarningBanner banner(only({kDejaVu}));
  const cv::Mat frame = uniform(1280, 720, 90);
  for (const std::optional<std::string>& message : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const cv::Mat out = banner.add_warning_banner(frame, message);
    // Equal data pointers prove that no copy was made, which equal pixels would not.
    EXPECT_EQ(out.data, frame.data);
  }
  EXPECT_EQ(banner.banner_cache_size(), 0u);
  EXPECT_EQ(banner.font_cache_size(), 0u);
}

// Pill sizes follow the measured text: a 21 px font at 720 rows, top edge at row 25, centred.
TEST(WarningBanner, GeometryAt720Rows) {
  WarningBanner banner(only({kDejaVu}));
  const auto patch = banner._render_banner_patch(kFaceText, 1280, 720);
  const TextBox box = banner._resolve_banner_font(21.7)->measure(kFaceText);
  // 21.7 is floored to 21. Had the patch used another size, the lookup above would have added a
  // second entry.
  EXPECT_EQ(banner.font_cache_size(), 1u) << "the patch used another size than 21 px";

  const int text_w = box.right - box.left, text_h = box.bottom - box.top;
  ASSERT_GT(text_h, 10);
  // Each product is floored by itself; flooring a sum instead can be a pixel off. For a text
  // height of 16: pad_x 17, pad_y 11, icon_w 19 and a gap of 8, so the pill is 38 rows high and 61
  // columns wider than the text.
  const int pad_x = floor_of(text_h * 1.1), pad_y = floor_of(text_h * 0.7), icon_w = floor_of(text_h * 1.2);
  const int pill_w = 2 * pad_x + icon_w + floor_of(text_h * 0.5) + text_w;
  const int pill_h = text_h + 2 * pad_y;
  EXPECT_EQ(patch->alpha.cols, pill_w);
  EXPECT_EQ(patch->alpha.rows, pill_h);
  EXPECT_EQ(patch->bgr_patch.size(), patch->alpha.size());
  EXPECT_EQ(patch->bgr_patch.type(), CV_32FC3);
  EXPECT_EQ(patch->alpha.type(), CV_32FC1);
  EXPECT_EQ(patch->x, (1280 - pill_w) / 2);
  EXPECT_EQ(patch->y, 25);

  // Amber triangle near its lower left corner, dark exclamation stroke on the centre line,
  // transparent corners.
  const int icy = pill_h / 2, ih = floor_of(text_h * 0.9), c = pad_x + icon_w / 2;
  // With the same height of 16, icy is 19, ih is 14 and c is 26, which puts the amber sample at
  // column 19, row 25.
  const cv::Point amber(pad_x + 2, icy + ih / 2 - 1), stroke(c, icy);
  // Colours are in BGR order on a 0 to 255 scale although stored as floats, while alpha runs from
  // 0 to 1.
  EXPECT_EQ(patch->bgr_patch.at<cv::Vec3f>(amber), cv::Vec3f(0, 196, 255));
  EXPECT_EQ(patch->alpha.at<float>(amber), 1.0f);
  EXPECT_EQ(patch->bgr_patch.at<cv::Vec3f>(stroke), cv::Vec3f(30, 28, 28));
  EXPECT_EQ(patch->alpha.at<float>(stroke), 1.0f);
  for (cv::Point corner : {cv::Point(0, 0), cv::Point(pill_w - 1, 0), cv::Point(0, pill_h - 1),
                           cv::Point(pill_w - 1, pill_h - 1)}) {
    EXPECT_EQ(patch->alpha.at<float>(corner), 0.0f) << corner;
  }
  // Light text in the text area.
  cv::Mat text_area = patch->alpha(cv::Rect(pad_x + icon_w + floor_of(text_h * 0.5), 0, text_w, pill_h));
  // The pill body has alpha 224/255, so in this area full opacity marks text strokes. More than
  // one such pixel per column on average is required.
  EXPECT_GT(cv::countNonZero(text_area == 1.0f), text_w);
}

TEST(WarningBanner, FontSizeAndMarginFollowHeight) {
  struct Case {
    int height, font_px, y;
  };
  // The sizes fit 3% of the height, floored, with a minimum of 15: 533 rows give 15.99 and so 15,
  // 534 give 16.02 and so 16. The top edge fits 3.5%: 720 rows give 25.2 and so 25.
  for (const Case& c : {Case{100, 15, 3}, Case{533, 15, 18}, Case{534, 16, 18}, Case{720, 21, 25},
                        Case{1080, 32, 37}}) {
    WarningBanner banner(only({kDejaVu}));
    const auto patch = banner._render_banner_patch(kFaceText, 1920, c.height);
    EXPECT_EQ(patch->y, c.y) << c.height;
    banner._resolve_banner_font(c.font_px);
    // One entry means that the render had already cached the expected size.
    EXPECT_EQ(banner.font_cache_size(), 1u) << c.height << " rows should use " << c.font_px << " px";
  }
}

TEST(WarningBanner, WideTextIsCutAtNinetyPercent) {
  WarningBanner banner(only({kDejaVu}));
  const auto patch = banner._render_banner_patch(kFaceText, 400, 720);
  // 90% of 400 columns is 360, and centring leaves (400 - 360) / 2 = 20 on the left.
  EXPECT_EQ(patch->alpha.cols, 360);
  EXPECT_EQ(patch->x, 20);
}

TEST(WarningBanner, PillThatDoesNotFitLeavesFrame) {
  WarningBanner banner(only({kDejaVu}));
  // The first frame is too low for a pill even at the minimum font size. The second is large
  // enough but has four channels, and it comes back untouched too.
  for (const cv::Mat& frame : {uniform(1280, 30, 255), cv::Mat(720, 1280, CV_8UC4, cv::Scalar::all(255))}) {
    EXPECT_EQ(banner.add_warning_banner(frame, kFaceText).data, frame.data);
  }
}

// A frame of the same width and another height gets a pill rendered for its own height.
TEST(WarningBanner, PatchCacheIsKeyedByHeightToo) {
  WarningBanner banner(only({kDejaVu}));
  const auto at_720 = banner._render_banner_patch(kFaceText, 1280, 720);
  const auto at_1080 = banner._render_banner_patch(kFaceText, 1280, 1080);
  EXPECT_EQ(banner.banner_cache_size(), 2u);
  EXPECT_EQ(at_720->y, 25);
  EXPECT_EQ(at_1080->y, 37);
  EXPECT_GT(at_1080->alpha.rows, at_720->alpha.rows);
  // Compares the pointers, so an equal patch rendered anew would fail.
  EXPECT_EQ(banner._render_banner_patch(kFaceText, 1280, 720), at_720);
  EXPECT_EQ(banner.banner_cache_size(), 2u);
}

class FontFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of parallel runs apart.
    folder_ = fs::temp_directory_path() / ("kv_fonts_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Creates the parent folder as well, and gives a directory a font's name: a path that exists
    // but cannot be loaded.
    fs::create_directories(folder_ / "a_folder.ttf");
    std::ofstream(folder_ / "corrupt.ttf") << "this is not a font file at all";
    // Opening the stream is enough to create a file of zero bytes.
    std::ofstream(folder_ / "empty.ttf");
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::vector<std::string> unusable() const {
    return {"", (folder_ / "missing.ttf").string(), (folder_ / "a_folder.ttf").string(),
            (folder_ / "corrupt.ttf").string(), (folder_ / "empty.ttf").string()};
  }
  fs::path folder_;
};

TEST_F(FontFiles, FirstUsableCandidateIsTaken) {
  std::vector<std::string> candidates = unusable();
  candidates.push_back(kDejaVuBold);
  candidates.push_back(kDejaVu);
  WarningBanner banner(only(candidates));
  // The search must go on past each unusable path and then stop at the first good one, so the bold
  // font wins over the regular one behind it.
  EXPECT_EQ(banner._resolve_banner_font(21)->source(), kDejaVuBold);
}

TEST_F(FontFiles, BuiltInFontWhenNoCandidateLoads) {
  WarningBanner banner(only(unusable()));
  const auto font = banner._resolve_banner_font(21.4);
  EXPECT_EQ(font->source(), "built-in");
  EXPECT_EQ(banner._resolve_banner_font(21), font);
  EXPECT_EQ(banner.font_cache_size(), 1u);

  const cv::Mat frame = uniform(1280, 720, 255);
  const cv::Mat out = banner.add_warning_banner(frame, kFaceText);
  EXPECT_NE(out.data, frame.data);
  // Row 27 is two below the pill's top edge and still in the padding above the text, so the centre
  // column shows plain body over white.
  EXPECT_EQ(out.at<cv::Vec3b>(25 + 2, 640), cv::Vec3b(57, 55, 55)) << "pill body";
  EXPECT_EQ(banner.font_cache_size(), 1u);
}

TEST(WarningBanner, FailedRenderIsRetriedAndNotCached) {
  int calls = 0;
  WarningBanner banner([&calls] {
    // Only the first lookup throws. The exception must not leave add_warning_banner, and neither
    // cache may remember the failure, or the second call could not succeed.
    if (++calls == 1) throw std::runtime_error("resource lookup failed");
    return std::vector<std::string>{kDejaVu};
  });
  const cv::Mat frame = uniform(1280, 720, 255);
  EXPECT_EQ(banner.add_warning_banner(frame, kFaceText).data, frame.data);
  EXPECT_EQ(banner.banner_cache_size(), 0u);
  EXPECT_EQ(banner.font_cache_size(), 0u);

  EXPECT_NE(banner.add_warning_banner(frame, kFaceText).data, frame.data);
  EXPECT_EQ(banner.banner_cache_size(), 1u);
  EXPECT_EQ(banner.font_cache_size(), 1u);
}

// White becomes (57, 55, 55) and black (26, 24, 24) under the pill body; pixels where the
// pill is transparent, and all pixels outside it, keep their values.
TEST(WarningBanner, BlendValues) {
  WarningBanner banner(only({kDejaVu}));
  const std::string text(CAUSE_COPY.at("multiple_faces"));
  const auto patch = banner._render_banner_patch(text, 1280, 720);
  const cv::Rect pill(patch->x, patch->y, patch->alpha.cols, patch->alpha.rows);
  cv::Mat body;
  cv::inRange(patch->bgr_patch, cv::Scalar(30, 28, 28), cv::Scalar(30, 28, 28), body);
  // Repeats the float division so that the equality is exact. Requiring both colour and alpha
  // leaves smoothed edges and text out of the mask.
  body &= patch->alpha == 224 / 255.0f;
  const cv::Mat clear = patch->alpha == 0.0f;
  // With an empty mask the masked comparisons below would pass without testing anything.
  ASSERT_GT(cv::countNonZero(body), pill.area() / 2);
  ASSERT_GT(cv::countNonZero(clear), 0);

  // Over white, 30 * 224/255 + 255 * 31/255 is 57.35 and 28 gives 55.6, so the stored 57 and 55
  // show that the blend truncates. Over black the same colours give 26.35 and 24.6.
  for (const auto& [value, under_body] : {std::pair{255, cv::Vec3b(57, 55, 55)}, std::pair{0, cv::Vec3b(26, 24, 24)}}) {
    const cv::Mat frame = uniform(1280, 720, value);
    const cv::Mat out = banner.add_warning_banner(frame, text);
    EXPECT_TRUE(same_pixels(frame, uniform(1280, 720, value))) << "input changed";
    cv::Mat outside_changed = out.clone();
    // Paints the pill's rectangle back to the frame value, so any difference left lies outside it.
    outside_changed(pill).setTo(cv::Scalar::all(value));
    EXPECT_TRUE(same_pixels(outside_changed, frame));

    const cv::Mat inside = out(pill);
    const cv::Mat expected_body(pill.size(), CV_8UC3, cv::Scalar(under_body[0], under_body[1], under_body[2]));
    // Zeroing everything outside the mask on both sides limits the comparison to masked pixels.
    // The clone matters because inside is a view into out.
    EXPECT_TRUE(same_pixels(inside.clone().setTo(0, ~body), expected_body.clone().setTo(0, ~body)));
    EXPECT_TRUE(same_pixels(inside.clone().setTo(0, ~clear), frame(pill).clone().setTo(0, ~clear)));
  }
}

TEST(WarningBanner, DefaultCandidatesStartWithBundledFont) {
  const std::vector<std::string> candidates = default_banner_font_candidates();
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates.front(), get_bundled_path("kestrovia/assets/banner.ttf"));
  EXPECT_EQ(candidates.back(), kDejaVu);
  WarningBanner banner;
  // Shows that the bundled file really loads, as a failed candidate would be passed over.
  EXPECT_EQ(banner._resolve_banner_font(21)->source(), candidates.front());
  const cv::Mat frame = uniform(1280, 720, 255);
  EXPECT_FALSE(same_pixels(add_warning_banner(frame, kFaceText), frame));
}

}  // namespace
