/*
 * Draws a warning pill once per text and frame size, then blends the cached result into each
 * frame. A request passes from the blending method to the patch renderer, which asks for a font
 * sized to the frame height; both results are cached behind one mutex. Rendering happens outside
 * that mutex, and exceptions from it end in the blending method, which then returns the frame
 * without a banner.
 */
#include "kestrovia/util/banner/warning_banner.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "kestrovia/util/resource_paths/resource_paths.h"

namespace kestrovia::util {

namespace {

int floor_of(double value) { return static_cast<int>(std::floor(value)); }

// Swaps the R, G, B constants into the B, G, R, A order of the image being drawn.
cv::Scalar bgra(const cv::Vec3b& rgb, int alpha) { return {double(rgb[2]), double(rgb[1]), double(rgb[0]), double(alpha)}; }

// Filled rounded rectangle between two inclusive corners, no anti-aliasing.
void fill_rounded_rect(cv::Mat& image, cv::Point from, cv::Point to, int radius, const cv::Scalar& colour) {
  // Caps the radius at half the shorter side, so the corner circles stay inside the rectangle. A
  // 20-pixel-high pill spans rows 0 to 19, which turns a radius of 10 into 9.
  const int r = std::max(0, std::min({radius, (to.x - from.x) / 2, (to.y - from.y) / 2}));
  // Two crossing rectangles leave the four corners open for the circles. Overlaps overwrite
  // instead of blending, so the opacity stays even.
  if (from.x + r <= to.x - r) cv::rectangle(image, {from.x + r, from.y}, {to.x - r, to.y}, colour, cv::FILLED, cv::LINE_8);
  if (from.y + r <= to.y - r) cv::rectangle(image, {from.x, from.y + r}, {to.x, to.y - r}, colour, cv::FILLED, cv::LINE_8);
  if (r == 0) return;
  for (cv::Point centre : {cv::Point(from.x + r, from.y + r), cv::Point(to.x - r, from.y + r),
                           cv::Point(from.x + r, to.y - r), cv::Point(to.x - r, to.y - r)}) {
    cv::circle(image, centre, r, colour, cv::FILLED, cv::LINE_8);
  }
}

bool file_exists(const std::string& path) {
  std::error_code error;
  // The error_code overload reports a failed check as false instead of throwing, so the search
  // moves on.
  return std::filesystem::exists(path, error);
}

}  // namespace

std::vector<std::string> default_banner_font_candidates() {
  // Order is preference: the search stops at the first file that loads.
  return {
      get_bundled_path("kestrovia/assets/banner.ttf"),
      "/System/Library/Fonts/Supplemental/Arial.ttf",
      "/System/Library/Fonts/Helvetica.ttc",
      "C:/Windows/Fonts/segoeui.ttf",
      "C:/Windows/Fonts/arial.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
}

WarningBanner::WarningBanner(FontCandidates candidates) : candidates_(std::move(candidates)) {}

std::shared_ptr<const BannerFont> WarningBanner::_resolve_banner_font(double size) {
  const int px = floor_of(size);
  {
    std::lock_guard lock(mutex_);
    if (auto found = _font_cache.find(px); found != _font_cache.end()) return found->second;
  }
  // The search runs unlocked, so slow file access does not hold up other threads. Two threads may
  // load the same size; try_emplace keeps the first font and hands it to both.
  std::shared_ptr<const BannerFont> font;
  for (const std::string& path : candidates_()) {
    if (path.empty() || !file_exists(path)) continue;
    try {
      font = load_truetype_font(path, px);
      break;
    } catch (const std::exception&) {
      // an unusable candidate passes on to the next one
    }
  }
  // The fallback is cached too, so a font file that appears later is not tried for a size already
  // resolved.
  if (!font) font = builtin_font(px);
  std::lock_guard lock(mutex_);
  return _font_cache.try_emplace(px, font).first->second;
}

std::shared_ptr<const BannerPatch> WarningBanner::_render_banner_patch(const std::string& message, int frame_w,
                                                                       int frame_h) {
  const auto key = std::make_tuple(message, frame_w, frame_h);
  {
    std::lock_guard lock(mutex_);
    if (auto found = _banner_cache.find(key); found != _banner_cache.end()) return found->second;
  }
  // A 720-row frame gives 21.6, floored to 21 pixels; a 480-row frame gives 14.4 and is raised to
  // 15.
  const auto font = _resolve_banner_font(std::max<double>(BANNER_FONT_MIN, frame_h * BANNER_FONT_RATIO));
  const TextBox bbox = font->measure(message);
  const int text_w = bbox.right - bbox.left;
  const int text_h = bbox.bottom - bbox.top;

  // All spacing scales with the text height. A 300 by 15 text gets pad_x 16, pad_y 10, icon 18 and
  // gap 7, making a pill 357 wide and 35 high.
  const int pad_x = floor_of(text_h * 1.1);
  const int pad_y = floor_of(text_h * 0.7);
  const int icon_w = floor_of(text_h * 1.2);
  const int gap = floor_of(text_h * 0.5);
  // On narrow frames the cap wins, and text beyond the pill's right edge is clipped while drawing.
  const int pill_w = std::min(2 * pad_x + icon_w + gap + text_w, floor_of(frame_w * 0.9));
  const int pill_h = text_h + 2 * pad_y;
  if (pill_w <= 0 || pill_h <= 0) throw std::runtime_error("banner pill has no area");
  const int radius = pill_h / 2;
  const int icx = pad_x;
  const int icy = pill_h / 2;
  const int ih = floor_of(text_h * 0.9);
  const int tx = pad_x + icon_w + gap;
  // Subtracting bbox.top puts the highest ink, not the ascender line, at the padding edge.
  const int ty = pad_y - bbox.top;
  const int c = icx + icon_w / 2;

  // The exclamation mark uses the background colour at full opacity, so it stands out against the
  // triangle.
  const cv::Scalar mark = bgra(BANNER_BG, 255);
  // Starting fully transparent leaves the frame visible outside the rounded corners.
  cv::Mat image(pill_h, pill_w, CV_8UC4, cv::Scalar::all(0));
  fill_rounded_rect(image, {0, 0}, {pill_w - 1, pill_h - 1}, radius, bgra(BANNER_BG, BANNER_BG_ALPHA));
  const std::vector<cv::Point> triangle = {{icx, icy + ih / 2}, {icx + icon_w, icy + ih / 2}, {c, icy - ih / 2}};
  cv::fillPoly(image, std::vector<std::vector<cv::Point>>{triangle}, bgra(BANNER_ICON, 255), cv::LINE_8);
  cv::line(image, {c, icy - ih / 6}, {c, icy + ih / 6}, mark, std::max(1, ih / 10), cv::LINE_8);
  cv::ellipse(image, {c, icy + ih / 4}, {1, 1}, 0, 0, 360, mark, cv::FILLED, cv::LINE_8);
  font->draw(image, {tx, ty}, message, bgra(BANNER_TEXT, 255));

  auto patch = std::make_shared<BannerPatch>();
  cv::Mat bgr;
  // Colour and opacity are split into float images here, so that blending needs no conversion per
  // frame.
  cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
  bgr.convertTo(patch->bgr_patch, CV_32FC3);
  patch->alpha.create(pill_h, pill_w, CV_32FC1);
  for (int r = 0; r < pill_h; ++r) {
    const auto* pixels = image.ptr<cv::Vec4b>(r);
    auto* opacity = patch->alpha.ptr<float>(r);
    for (int col = 0; col < pill_w; ++col) opacity[col] = static_cast<float>(pixels[col][3]) / 255.0f;
  }
  patch->x = std::max(0, (frame_w - pill_w) / 2);
  patch->y = floor_of(frame_h * BANNER_TOP_MARGIN_RATIO);

  // Another thread may have stored the same pill meanwhile; the stored one is returned and this
  // one dropped.
  std::lock_guard lock(mutex_);
  return _banner_cache.try_emplace(key, std::move(patch)).first->second;
}

cv::Mat WarningBanner::add_warning_banner(const cv::Mat& frame, const std::optional<std::string>& message) {
  if (!message || message->empty() || frame.type() != CV_8UC3) return frame;
  const int h = frame.rows;
  const int w = frame.cols;
  std::shared_ptr<const BannerPatch> patch;
  try {
    patch = _render_banner_patch(*message, w, h);
  } catch (const std::exception&) {
    return frame;
  }
  const int ph = patch->alpha.rows;
  const int pw = patch->alpha.cols;
  // x and y are not negative, so only the bottom and right edges need checking. Doing it before
  // the clone avoids a needless copy.
  if (patch->y + ph > h || patch->x + pw > w) return frame;

  cv::Mat out = frame.clone();
  for (int r = 0; r < ph; ++r) {
    const auto* colour = patch->bgr_patch.ptr<float>(r);
    const auto* opacity = patch->alpha.ptr<float>(r);
    // Three bytes per pixel, so the patch starts 3 * x bytes into the row.
    unsigned char* pixels = out.ptr<unsigned char>(patch->y + r) + 3 * patch->x;
    for (int col = 0; col < pw; ++col) {
      const float a = opacity[col];
      const float keep = 1.0f - a;
      for (int ch = 0; ch < 3; ++ch) {
        const int i = 3 * col + ch;
        // Opacity 224 / 255 is about 0.878, so 28 over 200 gives 48.9, truncated to 48. At opacity
        // 0 the pixel keeps its value.
        pixels[i] = static_cast<unsigned char>(colour[i] * a + static_cast<float>(pixels[i]) * keep);
      }
    }
  }
  return out;
}

std::size_t WarningBanner::font_cache_size() const {
  std::lock_guard lock(mutex_);
  return _font_cache.size();
}

std::size_t WarningBanner::banner_cache_size() const {
  std::lock_guard lock(mutex_);
  return _banner_cache.size();
}

cv::Mat add_warning_banner(const cv::Mat& frame, const std::optional<std::string>& message) {
  // One instance serves the whole process, so all callers share its caches; C++ initialises it
  // once even when first calls coincide.
  static WarningBanner banner;
  return banner.add_warning_banner(frame, message);
}

}  // namespace kestrovia::util
