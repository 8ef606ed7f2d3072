/*
 * Paints a picture in two passes: a vertical gradient over all pixels, then three lines of text
 * blended on top with FreeType. placeholderLayout measures and positions the lines with y growing
 * upwards from the bottom, and renderFallbackImage turns that into memory rows counted from the
 * top. Measuring and drawing open separate Face objects of the same size, so their widths agree.
 * Without a usable font the gradient is drawn alone.
 */
#include "camera_extension/placeholder_image.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace kestrovia::camera_extension {
namespace {

// The text system's substitutes for "Helvetica" on this host, in order of preference.
constexpr std::array<const char*, 3> HELVETICA_SUBSTITUTES{
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

// Components run from 0 to 1 and are named red first, while pixels are stored blue first; the code
// that writes pixels reverses the order.
struct Colour {
  double red, green, blue;
};
constexpr Colour GRADIENT_BOTTOM{0.1, 0.1, 0.15};
constexpr Colour GRADIENT_TOP{0.05, 0.05, 0.1};

// One FreeType face at one pixel size; nothing when no font can be loaded.
class Face {
 public:
  explicit Face(int size) {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    for (const char* path : HELVETICA_SUBSTITUTES) {
      if (!std::filesystem::exists(path)) continue;
      if (FT_New_Face(library_, path, 0, &face_) == 0) break;
      // Cleared after a failed load so that a non-null face_ can be the sign of success, which
      // ok() relies on.
      face_ = nullptr;
    }
    // A width of 0 tells FreeType to use the height for both. A face that refuses the size is
    // dropped, so a face that is kept has valid metrics.
    if (face_ != nullptr && FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(size)) != 0) {
      FT_Done_Face(face_);
      face_ = nullptr;
    }
  }
  ~Face() {
    // The face goes first: closing the library also frees its faces, and the reverse order would
    // release this one twice.
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  bool ok() const { return face_ != nullptr; }

  // Ascent plus descent of the face at this size.
  double lineHeight() const {
    // FreeType counts in 1/64 pixel and the descender is normally negative, so subtracting adds
    // its depth: 2816 and -640 give 44 + 10 = 54 pixels.
    return ok() ? (face_->size->metrics.ascender - face_->size->metrics.descender) / 64.0 : 0.0;
  }

  double advanceWidth(const std::string& text) const {
    if (!ok()) return 0.0;
    double width = 0.0;
    for (unsigned char c : text) {
      // Each byte is looked up as one character code, without kerning. A character that fails to
      // load adds nothing, matching draw, which skips it.
      if (FT_Load_Char(face_, c, FT_LOAD_DEFAULT) == 0) width += face_->glyph->advance.x / 64.0;
    }
    return width;
  }

  // Blends the text's coverage in `colour` onto the BGRA image; pen at (x, baseline row).
  void draw(const std::string& text, double x, int baseline_row, Colour colour,
            std::uint8_t* pixels, int width, int height, std::size_t bytes_per_row) const {
    if (!ok()) return;
    const double bgr[3] = {colour.blue * 255.0, colour.green * 255.0, colour.red * 255.0};
    double pen = x;
    for (unsigned char c : text) {
      if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot glyph = face_->glyph;
      const FT_Bitmap& bitmap = glyph->bitmap;
      // The pen keeps its fraction and is rounded per glyph, so rounding errors do not add up
      // along the line.
      const int left = static_cast<int>(std::lround(pen)) + glyph->bitmap_left;
      // bitmap_top is the distance from the baseline up to the glyph's first row: baseline row 100
      // and a top of 35 start the glyph at row 65.
      const int top = baseline_row - glyph->bitmap_top;
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        const int y = top + static_cast<int>(row);
        if (y < 0 || y >= height) continue;
        for (unsigned col = 0; col < bitmap.width; ++col) {
          const int px = left + static_cast<int>(col);
          // Clipping is per pixel, because a line wider than the picture starts at a negative x
          // and loses both ends.
          if (px < 0 || px >= width) continue;
          // Rows are stepped by pitch, not width, since FreeType may pad them.
          const double coverage = bitmap.buffer[row * bitmap.pitch + col] / 255.0;
          std::uint8_t* p = pixels + y * bytes_per_row + static_cast<std::size_t>(px) * 4;
          for (int k = 0; k < 3; ++k) {
            // At coverage 0.5, a text value of 204 over a background of 20 gives 112.
            p[k] = static_cast<std::uint8_t>(std::lround(bgr[k] * coverage + p[k] * (1.0 - coverage)));
          }
          p[3] = static_cast<std::uint8_t>(std::lround(255.0 * coverage + p[3] * (1.0 - coverage)));
        }
      }
      pen += glyph->advance.x / 64.0;
    }
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace

std::string versionText(const standin::Bundle& bundle) {
  std::string text = "v";
  text += bundle.stringForInfoDictionaryKey("CFBundleShortVersionString").value_or("1.0.0");
  text += " Build ";
  text += bundle.stringForInfoDictionaryKey("CFBundleVersion").value_or("0");
  return text;
}

std::array<PlaceholderLine, 3> placeholderLayout(int width, int height,
                                                 const std::string& version) {
  std::array<PlaceholderLine, 3> lines{{
      {"Waiting for Kestrovia...", 48, 0.8, 0.8, 0.85},
      {"Start Kestrovia to begin streaming", 24, 0.6, 0.6, 0.65},
      {version, 16, 0.4, 0.4, 0.45},
  }};
  double line1_height = 0.0;
  for (auto& line : lines) {
    const Face face(line.size);
    line.width = face.advanceWidth(line.text);
    line.x = (width - line.width) * 0.5;
    // The vertical position depends on the first line's height alone, so the other two heights are
    // not kept.
    if (&line == &lines[0]) line1_height = face.lineHeight();
  }
  const double y1 = (height - line1_height) * 0.5;
  lines[0].baseline = y1;
  lines[1].baseline = y1 - 60;
  lines[2].baseline = y1 - 100;
  return lines;
}

void renderFallbackImage(std::uint8_t* pixels, int width, int height, std::size_t bytes_per_row,
                         const std::string& version) {
  if (pixels == nullptr || width <= 0 || height <= 0 ||
      bytes_per_row < static_cast<std::size_t>(width) * 4) {
    return;
  }
  // Linear gradient sampled at pixel centres; the first row in memory is the top of the picture.
  for (int row = 0; row < height; ++row) {
    // t falls from nearly 1 in the first row to nearly 0 in the last: with 720 rows, 719.5/720
    // down to 0.5/720. The top of the picture therefore gets GRADIENT_TOP.
    const double t = (height - row - 0.5) / height;
    const double bgr[3] = {
        GRADIENT_BOTTOM.blue + (GRADIENT_TOP.blue - GRADIENT_BOTTOM.blue) * t,
        GRADIENT_BOTTOM.green + (GRADIENT_TOP.green - GRADIENT_BOTTOM.green) * t,
        GRADIENT_BOTTOM.red + (GRADIENT_TOP.red - GRADIENT_BOTTOM.red) * t};
    std::uint8_t* p = pixels + row * bytes_per_row;
    for (int x = 0; x < width; ++x, p += 4) {
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::lround(bgr[k] * 255.0));
      p[3] = 255;
    }
  }
  // Text has to follow the gradient, because draw mixes glyph edges with the pixels already there.
  for (const auto& line : placeholderLayout(width, height, version)) {
    const Face face(line.size);
    // Flips the upward y into a row number: baseline 333 in a picture 720 high is row 387.
    const int baseline_row = static_cast<int>(std::lround(height - line.baseline));
    face.draw(line.text, line.x, baseline_row, {line.red, line.green, line.blue}, pixels, width,
              height, bytes_per_row);
  }
}

}  // namespace kestrovia::camera_extension
