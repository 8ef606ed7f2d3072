/*
 * Turns UTF-8 banner text into measured and drawn pixels, with two interchangeable fonts behind
 * one interface. The FreeType font sends both measuring and drawing through a single layout
 * routine, so a measured box matches what is later drawn. The OpenCV font first reduces text to
 * ASCII and does so in both operations for the same reason. Both fonts place the origin at the top
 * left of the text rather than on the baseline.
 */
#include "kestrovia/util/banner/banner_font.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <opencv2/imgproc.hpp>

namespace kestrovia::util {

namespace {

// Code points of a UTF-8 text; a malformed sequence gives U+FFFD and resumes at the next byte.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> points;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // The length check keeps a sequence cut off at the end of the text from being read past its
    // last byte.
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 starts as 3, then 3 * 64 + 0x29 gives 0xE9.
      point = (point << 6) | (next & 0x3F);
    }
    if (valid) {
      points.push_back(point);
      i += length;
    } else {
      points.push_back(0xFFFD);
      // Stepping one byte, not the claimed length, keeps a valid character that follows a broken
      // lead byte.
      i += 1;
    }
  }
  return points;
}

class TrueTypeFont final : public BannerFont {
 public:
  TrueTypeFont(const std::string& path, int size_px) : path_(path) {
    if (FT_Init_FreeType(&library_) != 0) throw std::runtime_error("FreeType could not start");
    // The destructor does not run when a constructor throws, so each failure path releases what
    // was already opened, the face before its library.
    if (FT_New_Face(library_, path.c_str(), 0, &face_) != 0) {
      FT_Done_FreeType(library_);
      throw std::runtime_error("cannot load font " + path);
    }
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(std::max(1, size_px))) != 0) {
      FT_Done_Face(face_);
      FT_Done_FreeType(library_);
      throw std::runtime_error("cannot size font " + path);
    }
    // FreeType metrics count 1/64 pixel, and adding 63 rounds up: 912 (14.25 pixels) becomes 975
    // >> 6 = 15.
    ascender_ = static_cast<int>((face_->size->metrics.ascender + 63) >> 6);
  }
  ~TrueTypeFont() override {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  // The destructor releases raw FreeType handles, so a copy would release them twice.
  TrueTypeFont(const TrueTypeFont&) = delete;
  TrueTypeFont& operator=(const TrueTypeFont&) = delete;

  TextBox measure(std::string_view text) const override {
    TextBox box;
    bool inked = false;
    const int end = lay_out(text, [&](const FT_Bitmap& bitmap, int x, int y) {
      // Blank glyphs such as spaces have no bitmap and must not stretch the box; they count only
      // through the pen position.
      if (bitmap.width == 0 || bitmap.rows == 0) return;
      const int right = x + static_cast<int>(bitmap.width);
      const int bottom = y + static_cast<int>(bitmap.rows);
      if (!inked) {
        box = {std::min(0, x), y, right, bottom};
        inked = true;
      } else {
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, right), std::max(box.bottom, bottom)};
      }
    });
    // Trailing spaces widen the box through the final pen position. Text without ink gives zero
    // height.
    box.right = std::max(box.right, end);
    return box;
  }

  void draw(cv::Mat& image, cv::Point origin, std::string_view text, const cv::Scalar& colour) const override {
    CV_Assert(image.type() == CV_8UC4);
    lay_out(text, [&](const FT_Bitmap& bitmap, int x, int y) {
      for (int r = 0; r < static_cast<int>(bitmap.rows); ++r) {
        const int row = origin.y + y + r;
        if (row < 0 || row >= image.rows) continue;
        // Rows are pitch bytes apart, which can differ from the width.
        const unsigned char* coverage = bitmap.buffer + static_cast<std::ptrdiff_t>(r) * bitmap.pitch;
        auto* pixels = image.ptr<cv::Vec4b>(row);
        for (int c = 0; c < static_cast<int>(bitmap.width); ++c) {
          const int col = origin.x + x + c;
          const int m = coverage[c];
          if (m == 0 || col < 0 || col >= image.cols) continue;
          for (int ch = 0; ch < 4; ++ch) {
            // Coverage m mixes colour and pixel, with 127 added to round to nearest: 245 over 28
            // at m = 128 gives 35043 / 255 = 137. The alpha channel is mixed the same way.
            const int blended = (static_cast<int>(colour[ch]) * m + pixels[col][ch] * (255 - m) + 127) / 255;
            pixels[col][ch] = static_cast<unsigned char>(blended);
          }
        }
      }
    });
  }

  const std::string& source() const override { return path_; }

 private:
  // Renders each glyph in turn and hands its coverage bitmap with its top-left corner
  // relative to the origin; returns the pen position after the last glyph.
  template <typename Visit>
  int lay_out(std::string_view text, Visit&& visit) const {
    // A face has one glyph slot that every load overwrites, so the lock covers the whole layout.
    // The visitor runs under it: it must not call back into this font, nor keep the bitmap after
    // returning.
    std::lock_guard lock(mutex_);
    const bool kerning = FT_HAS_KERNING(face_);
    FT_Pos pen = 0;
    FT_UInt previous = 0;
    for (char32_t point : decode_utf8(text)) {
      const FT_UInt glyph = FT_Get_Char_Index(face_, point);
      // Glyph 0 means the face lacks the character, so no kerning is looked up beside it.
      if (kerning && previous != 0 && glyph != 0) {
        FT_Vector delta;
        if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0) pen += delta.x;
      }
      // A glyph that fails to load adds no advance, and the next one kerns against the last glyph
      // that did load.
      if (FT_Load_Glyph(face_, glyph, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot slot = face_->glyph;
      // The pen stays in 1/64 pixel so that rounding errors do not add up; adding 32 rounds to
      // nearest, so 100 becomes pixel 2. bitmap_top counts upwards from the baseline, hence the
      // subtraction from the ascender.
      visit(slot->bitmap, static_cast<int>((pen + 32) >> 6) + slot->bitmap_left, ascender_ - slot->bitmap_top);
      pen += slot->advance.x;
      previous = glyph;
    }
    return static_cast<int>((pen + 32) >> 6);
  }

  std::string path_;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  int ascender_ = 0;
  mutable std::mutex mutex_;
};

class HersheyFont final : public BannerFont {
 public:
  explicit HersheyFont(int size_px)
      : scale_(cv::getFontScaleFromHeight(cv::FONT_HERSHEY_SIMPLEX, std::max(1, size_px), kThickness)) {}

  TextBox measure(std::string_view text) const override {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(ascii(text), cv::FONT_HERSHEY_SIMPLEX, scale_, kThickness, &baseline);
    // getTextSize reports the height above the baseline only; the baseline value adds room for
    // descenders.
    return {0, 0, size.width, size.height + baseline};
  }

  void draw(cv::Mat& image, cv::Point origin, std::string_view text, const cv::Scalar& colour) const override {
    const std::string shown = ascii(text);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(shown, cv::FONT_HERSHEY_SIMPLEX, scale_, kThickness, &baseline);
    // putText expects the baseline's left end, so the top-left origin moves down by the text
    // height.
    cv::putText(image, shown, {origin.x, origin.y + size.height}, cv::FONT_HERSHEY_SIMPLEX, scale_, colour,
                kThickness, cv::LINE_AA);
  }

  const std::string& source() const override { return kSource; }

 private:
  static constexpr int kThickness = 1;
  // source() returns a reference, so this string needs static lifetime.
  static inline const std::string kSource = "built-in";

  // Replaces each code point outside ASCII by one character, so a three-byte dash becomes a single
  // "-".
  static std::string ascii(std::string_view text) {
    std::string shown;
    for (char32_t point : decode_utf8(text)) {
      if (point < 0x80) {
        shown += static_cast<char>(point);
      } else {
        shown += (point >= 0x2010 && point <= 0x2015) ? '-' : '?';
      }
    }
    return shown;
  }

  double scale_;
};

}  // namespace

std::unique_ptr<BannerFont> load_truetype_font(const std::string& path, int size_px) {
  return std::make_unique<TrueTypeFont>(path, size_px);
}

std::unique_ptr<BannerFont> builtin_font(int size_px) { return std::make_unique<HersheyFont>(size_px); }

}  // namespace kestrovia::util
