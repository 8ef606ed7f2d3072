// Fonts for the banner text: TrueType faces through FreeType, and OpenCV's Hershey font
// as the built-in last resort.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace kestrovia::util {

// Bounding box of a text drawn with its origin at (0, 0), the origin being the text's left
// edge on the font's ascender line; right and bottom are exclusive.
struct TextBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// A font of one pixel size. Texts are UTF-8. Safe to share between threads.
class BannerFont {
 public:
  virtual ~BannerFont() = default;
  virtual TextBox measure(std::string_view text) const = 0;
  // Draws text onto an 8-bit four-channel image with its origin at `origin`, blending
  // `colour` (all four channels) by the glyphs' coverage; whatever falls outside is clipped.
  virtual void draw(cv::Mat& image, cv::Point origin, std::string_view text,
                    const cv::Scalar& colour) const = 0;
  // The font file, or "built-in" for the Hershey font.
  virtual const std::string& source() const = 0;
};

// Loads a TrueType (or TrueType collection) file at size_px pixels per em.
// Throws std::runtime_error when the file is missing, unreadable or not a font.
std::unique_ptr<BannerFont> load_truetype_font(const std::string& path, int size_px);

// OpenCV's Hershey simplex font scaled to about size_px pixels; characters outside ASCII
// are shown as "-" (dashes) or "?".
std::unique_ptr<BannerFont> builtin_font(int size_px);

}  // namespace kestrovia::util
