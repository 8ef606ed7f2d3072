/*
 * Fills a byte buffer either with zeros or with a copy of the caller's bytes, and hands it out
 * under shared ownership.
 */
#include "standin/iokit/ns_mutable_data.h"

#include <cstring>

namespace standin::iokit {

std::shared_ptr<NSMutableData> NSMutableData::dataWithLength(std::size_t length) {
  return std::shared_ptr<NSMutableData>(new NSMutableData(std::vector<std::uint8_t>(length, 0)));
}

std::shared_ptr<NSMutableData> NSMutableData::dataWithBytes_length(const void* bytes, std::size_t length) {
  std::vector<std::uint8_t> copy(length);
  // The guard lets a zero length come with a null `bytes`.
  if (length > 0) std::memcpy(copy.data(), bytes, length);
  return std::shared_ptr<NSMutableData>(new NSMutableData(std::move(copy)));
}

}  // namespace standin::iokit
