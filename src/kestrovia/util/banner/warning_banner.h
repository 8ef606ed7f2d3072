// The warning banner: a rounded dark pill with an amber warning triangle and light text,
// centred near the top of the frame.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "kestrovia/util/banner/banner_font.h"

namespace kestrovia::util {

// Colours in R, G, B order; opacity 0 to 255; sizes as fractions of the frame height.
inline const cv::Vec3b BANNER_BG{28, 28, 30};
inline const cv::Vec3b BANNER_TEXT{245, 245, 245};
inline const cv::Vec3b BANNER_ICON{255, 196, 0};
inline constexpr int BANNER_BG_ALPHA = 224;
inline constexpr double BANNER_TOP_MARGIN_RATIO = 0.035;
inline constexpr double BANNER_FONT_RATIO = 0.03;
inline constexpr int BANNER_FONT_MIN = 15;

// A rendered pill ready for blending at (x, y).
struct BannerPatch {
  cv::Mat bgr_patch;  // CV_32FC3, colour in B, G, R order, 0 to 255
  cv::Mat alpha;      // CV_32FC1, opacity 0.0 to 1.0
  int x = 0;
  int y = 0;
};

// The font files tried in turn; computed at each font search.
using FontCandidates = std::function<std::vector<std::string>()>;

// The application's own font (looked up with get_bundled_path), then the usual system
// sans-serif faces of macOS, Windows and Linux.
std::vector<std::string> default_banner_font_candidates();

// Renders and blends banner pills, caching each font size and each rendered pill.
// The caches only grow and are safe to use from several threads.
class WarningBanner {
 public:
  explicit WarningBanner(FontCandidates candidates = default_banner_font_candidates);

  // The first candidate that exists and loads at floor(size) pixels, else the built-in
  // font; cached by size. An error computing the candidate list reaches the caller.
  std::shared_ptr<const BannerFont> _resolve_banner_font(double size);

  // The pill for a text on a frame of this width and height, cached under all three.
  std::shared_ptr<const BannerPatch> _render_banner_patch(const std::string& message, int frame_w, int frame_h);

  // The frame itself when there is no text, when the frame is not 8-bit BGR, when rendering
  // fails or when the pill does not fit; otherwise a copy with the pill blended in. The
  // frame handed in is never changed.
  cv::Mat add_warning_banner(const cv::Mat& frame, const std::optional<std::string>& message);

  std::size_t font_cache_size() const;
  std::size_t banner_cache_size() const;

 private:
  FontCandidates candidates_;
  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<const BannerFont>> _font_cache;
  std::map<std::tuple<std::string, int, int>, std::shared_ptr<const BannerPatch>> _banner_cache;
};

// The process's banner, with the default font candidates.
cv::Mat add_warning_banner(const cv::Mat& frame, const std::optional<std::string>& message);

}  // namespace kestrovia::util
