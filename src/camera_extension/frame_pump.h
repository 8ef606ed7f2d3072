// Produces the camera's video: while started, ticks at the profile's frame rate on its own
// thread "com.kestrovia.framepump"; each tick fills a pooled BGRA buffer with the newest frame
// of the frame link (or the placeholder picture), stamps it with the host clock and hands it to
// the delegate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "standin/coremediaio/coremediaio.h"

namespace kestrovia::camera_extension {

// Where the pump takes its frames from; WebSocketBackend in the extension.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual bool copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                               std::size_t rows) const = 0;
};

class FramePumpDelegate {
 public:
  virtual ~FramePumpDelegate() = default;
  virtual void framePumpProduced(std::shared_ptr<const standin::cmio::SampleBuffer> buffer,
                                 std::uint64_t hostTimeNanoseconds) = 0;
};

class FramePump {
 public:
  static constexpr std::size_t POOL_ALLOCATION_THRESHOLD = 5;
  using PixelHook = std::function<void(std::uint8_t* base, std::int32_t width,
                                       std::int32_t height, std::size_t bytes_per_row)>;

  // Throws ExtensionError pixelBufferPoolCreationFailed; std::invalid_argument for a frame
  // rate below 1.
  FramePump(std::shared_ptr<const standin::cmio::VideoFormatDescription> formatDescription,
            std::int32_t width, std::int32_t height, std::int32_t frameRate,
            std::shared_ptr<const FrameSource> backend);
  ~FramePump();  // stops ticking
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  void setDelegate(std::weak_ptr<FramePumpDelegate> delegate);
  void setPixelHook(PixelHook hook);  // before start only

  // Starts ticking, the first tick at once; a second start restarts rather than doubles it.
  void start();
  // Stops ticking; no tick runs once it returns. Called from a tick (its delegate let the
  // pump go there), it waits for nothing: the ticking thread ends after that tick and touches
  // the pump no more.
  void stop();
  bool running() const;

  // Produces one frame. Run by the ticking thread; public for tests.
  void tick();

  std::chrono::milliseconds interval() const { return interval_; }
  const std::vector<std::uint8_t>& fallbackImage() const { return fallbackImage_; }
  standin::cmio::PixelBufferPool& bufferPool() { return *bufferPool_; }

 private:
  void produce();

  const std::shared_ptr<const standin::cmio::VideoFormatDescription> formatDescription_;
  const std::int32_t width_;
  const std::int32_t height_;
  const std::shared_ptr<const FrameSource> backend_;
  const std::chrono::milliseconds interval_;
  std::vector<std::uint8_t> fallbackImage_;
  std::shared_ptr<standin::cmio::PixelBufferPool> bufferPool_;
  PixelHook pixelHook_;

  std::mutex delegate_mutex_;
  std::weak_ptr<FramePumpDelegate> delegate_;

  // What the ticking thread shares with start and stop; it outlives the pump when the pump is
  // destroyed on that thread.
  struct Ticker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop_requested = false;
  };
  void halt();  // under timer_mutex_

  mutable std::mutex timer_mutex_;  // start and stop
  std::shared_ptr<Ticker> ticker_;
  std::thread timer_;
};

}  // namespace kestrovia::camera_extension
