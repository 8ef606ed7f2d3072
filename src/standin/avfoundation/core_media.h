// CoreMedia stand-in: times, video dimensions and format descriptions.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// A rational time: value / timescale seconds. A timescale of 0 marks an invalid time.
struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool operator==(const CMTime&) const = default;
};

CMTime CMTimeMake(std::int64_t value, std::int32_t timescale);
// Seconds as a double; NaN for an invalid time.
double CMTimeGetSeconds(CMTime time);
// "value/timescale", for logs.
std::string CMTimeDescription(CMTime time);

struct CMVideoDimensions {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The description of a video format: its dimensions, pixel-format code and the platform's
// text form of the description.
struct CMFormatDescription {
  CMVideoDimensions dimensions;
  std::uint32_t mediaSubType = 0;
  std::string text;
};

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMFormatDescription& description);

// Four-character codes, as the platform packs them (first letter in the high byte).
constexpr std::uint32_t FourCC(char a, char b, char c, char d) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

}  // namespace standin
