/*
 * Links providers, devices and streams by plain pointers, which the caller must keep valid, and
 * passes each sent buffer to the stream's viewer on the sending thread. Adding the same object
 * twice to one parent is refused by address, not by ID.
 */
#include "standin/coremediaio/extension.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

namespace standin::cmio {

std::string newUUID() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  {
    std::lock_guard lock(mutex);
    high = generator();
    low = generator();
  }
  // Only the version and variant bits are fixed: low bits 0xABCD of high become 0x4BCD, and a top
  // byte 0xFF of low becomes 0xBF.
  high = (high & ~0xF000ull) | 0x4000ull;                 // version 4
  low = (low & ~(0xC0ull << 56)) | (0x80ull << 56);       // variant 1
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

void Stream::sendSampleBuffer(std::shared_ptr<const SampleBuffer> buffer, std::uint32_t,
                              std::uint64_t hostTimeInNanoseconds) {
  Viewer viewer;
  {
    std::lock_guard lock(mutex_);
    ++sent_;
    // The viewer runs on a copy, outside the lock, so it may call setViewer or buffersSent. A
    // delivery already under way can still reach the old viewer after setViewer returns.
    viewer = viewer_;
  }
  if (viewer) viewer(std::move(buffer), hostTimeInNanoseconds);
}

void Stream::setViewer(Viewer viewer) {
  std::lock_guard lock(mutex_);
  viewer_ = std::move(viewer);
}

std::uint64_t Stream::buffersSent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool Device::addStream(Stream& stream, std::string& error) {
  if (std::find(streams_.begin(), streams_.end(), &stream) != streams_.end()) {
    error = "The stream was already added to the device.";
    return false;
  }
  streams_.push_back(&stream);
  return true;
}

bool Provider::addDevice(Device& device, std::string& error) {
  if (std::find(devices_.begin(), devices_.end(), &device) != devices_.end()) {
    error = "The device was already added to the provider.";
    return false;
  }
  devices_.push_back(&device);
  return true;
}


}  // namespace standin::cmio
