// Foundation's NSMutableData: a resizable byte buffer, here only in the two shapes the USB
// requests make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace standin::iokit {

class NSMutableData {
 public:
  static std::shared_ptr<NSMutableData> dataWithLength(std::size_t length);
  static std::shared_ptr<NSMutableData> dataWithBytes_length(const void* bytes, std::size_t length);

  std::uint8_t* mutableBytes() { return bytes_.data(); }
  const std::uint8_t* bytes() const { return bytes_.data(); }
  std::size_t length() const { return bytes_.size(); }

 private:
  explicit NSMutableData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace standin::iokit
