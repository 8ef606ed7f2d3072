// Cameras published by camera extensions of this host, as other processes see them: each
// published stream is a shared-memory frame store (POSIX shared memory) named in a small
// registry of JSON files in the user's runtime folder. The extension writes its newest
// frames without ever waiting for a reader; readers copy the newest frame and leave a mark
// of their visit, from which the extension's side learns that a client is watching.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace standin::cmio {

struct PublishedCameraInfo {
  std::string name;
  std::string model;
  std::string manufacturer;
  std::string deviceID;
  std::string memoryName;  // of the frame store
  std::int32_t width = 0;
  std::int32_t height = 0;
  double frameRate = 0;
  pid_t pid = 0;  // the publishing process
};

// $XDG_RUNTIME_DIR/kestrovia-cameras when XDG_RUNTIME_DIR is absolute, else
// /tmp/kestrovia-cameras-<uid>; made private to the user, refused when someone else owns it.
std::filesystem::path publishedCameraFolder();

// The cameras whose publishing process still runs, in the order of their device IDs.
std::vector<PublishedCameraInfo> publishedCameras();

struct SharedStore;

// The publishing side of one stream (the extension's process). Creates the frame store and
// the registry entry; removes both when destroyed. Entries left by processes that ended
// without removing theirs are cleared first.
class CameraPublication {
 public:
  explicit CameraPublication(PublishedCameraInfo info);
  ~CameraPublication();
  CameraPublication(const CameraPublication&) = delete;
  CameraPublication& operator=(const CameraPublication&) = delete;

  // Copies one BGRA frame of the published size into the store; never waits for readers.
  void writeFrame(const std::uint8_t* bgra, std::size_t bytesPerRow, std::uint64_t hostTimeNanoseconds);
  // True when a reader visited within the last `window`.
  bool clientWatching(std::chrono::milliseconds window) const;
  const PublishedCameraInfo& info() const { return info_; }

 private:
  PublishedCameraInfo info_;
  std::filesystem::path entry_;
  SharedStore* store_ = nullptr;
  std::size_t mappedBytes_ = 0;
};

struct PublishedFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<std::uint8_t> bgra;
  std::uint64_t frameNumber = 0;          // counts from 1 in the publishing process
  std::uint64_t hostTimeNanoseconds = 0;  // the sample buffer's host time
  std::int64_t publishedAtUnixNanoseconds = 0;
};

// The reading side (a camera client). Throws std::runtime_error when the store cannot be
// opened or is not a valid frame store.
class PublishedCameraReader {
 public:
  explicit PublishedCameraReader(const PublishedCameraInfo& info);
  ~PublishedCameraReader();
  PublishedCameraReader(const PublishedCameraReader&) = delete;
  PublishedCameraReader& operator=(const PublishedCameraReader&) = delete;

  enum class Result { frame, timedOut, gone };
  // Waits up to `timeout` for a frame newer than the last one read and copies it. `gone`
  // when the publisher has ended.
  Result readNext(PublishedFrame& frame, std::chrono::milliseconds timeout);

 private:
  bool publisherGone() const;

  SharedStore* store_ = nullptr;
  std::size_t mappedBytes_ = 0;
  pid_t pid_ = 0;
  unsigned long long publisherStart_ = 0;
  std::uint64_t lastRead_ = 0;
};

}  // namespace standin::cmio
