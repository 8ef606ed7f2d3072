/*
 * Builds rational times, turns them into seconds or text, and reads a format's dimensions.
 */
#include "standin/avfoundation/core_media.h"

#include <limits>

namespace standin {

CMTime CMTimeMake(std::int64_t value, std::int32_t timescale) { return CMTime{value, timescale}; }

double CMTimeGetSeconds(CMTime time) {
  // Without this check 5/0 would come out as infinity instead of NaN.
  if (time.timescale == 0) return std::numeric_limits<double>::quiet_NaN();
  // Converted before dividing: 1/30 as integers would be 0.
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

std::string CMTimeDescription(CMTime time) {
  return std::to_string(time.value) + "/" + std::to_string(time.timescale);
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(const CMFormatDescription& description) {
  return description.dimensions;
}

}  // namespace standin
