/*
 * Runs a thread that produces one video frame per interval until it is stopped. A tick takes a
 * buffer from the pool, lets the frame source fill it or copies in the picture rendered by the
 * constructor, runs the pixel hook, wraps the buffer in a timestamped sample and passes that to
 * the delegate. One mutex serialises start, stop and running; another guards the delegate pointer.
 * The hook has no lock, so it must be set before start.
 */
#include "camera_extension/frame_pump.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "camera_extension/extension_error.h"
#include "camera_extension/placeholder_image.h"

namespace kestrovia::camera_extension {

namespace cmio = standin::cmio;

namespace {

std::chrono::milliseconds tick_interval(std::int32_t frameRate) {
  if (frameRate < 1) throw std::invalid_argument("frame rate below 1");
  // The fraction is cut off, so the interval is whole milliseconds: 30 gives 33 and 60 gives 16.
  return std::chrono::milliseconds(static_cast<std::int64_t>(1.0 / frameRate * 1000.0));
}

}  // namespace

FramePump::FramePump(std::shared_ptr<const cmio::VideoFormatDescription> formatDescription,
                     std::int32_t width, std::int32_t height, std::int32_t frameRate,
                     std::shared_ptr<const FrameSource> backend)
    : formatDescription_(std::move(formatDescription)),
      width_(width),
      height_(height),
      backend_(std::move(backend)),
      interval_(tick_interval(frameRate)) {
  const std::uint32_t subtype = formatDescription_ ? formatDescription_->mediaSubType : 0;
  const cmio::OSStatus status = cmio::PixelBufferPool::create(width, height, subtype, bufferPool_);
  if (status != cmio::noErr || !bufferPool_) {
    throw ExtensionError::withStatus(ExtensionError::Kind::pixelBufferPoolCreationFailed, status);
  }
  // Rows are packed without padding, 4 bytes per pixel: 1280 x 720 takes 3,686,400 bytes.
  // Rendering once here leaves ticks a plain copy.
  fallbackImage_.assign(static_cast<std::size_t>(width) * 4 * height, 0);
  renderFallbackImage(fallbackImage_.data(), width, height, static_cast<std::size_t>(width) * 4);
}

FramePump::~FramePump() { stop(); }

void FramePump::setDelegate(std::weak_ptr<FramePumpDelegate> delegate) {
  std::lock_guard lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

void FramePump::setPixelHook(PixelHook hook) { pixelHook_ = std::move(hook); }

void FramePump::start() {
  std::lock_guard control(timer_mutex_);
  // Assigning to a std::thread that is still joinable terminates the process, so the previous run
  // must be ended first.
  halt();
  // A new Ticker per run keeps a stop request meant for an earlier, detached thread from being
  // cleared or inherited. The thread holds its own reference and its own copy of the interval.
  auto ticker = std::make_shared<Ticker>();
  ticker_ = ticker;
  timer_ = std::thread([this, ticker, interval = interval_] {
    // Deadlines advance by the interval; after a late tick the next one is due an interval
    // after it, so a stall never turns into a burst.
    auto due = std::chrono::steady_clock::now();
    for (;;) {
      tick();  // may end with the pump destroyed: only `ticker` is used from here on
      std::unique_lock lock(ticker->mutex);
      if (ticker->stop_requested) return;
      // With a 33 ms interval and a tick due at 0, finishing at 10 makes the next due at 33.
      // Finishing at 50 makes it due at 50, and the one after that at 83 at the earliest.
      due = std::max(due + interval, std::chrono::steady_clock::now());
      if (ticker->wake.wait_until(lock, due, [&] { return ticker->stop_requested; })) return;
    }
  });
}

void FramePump::stop() {
  std::lock_guard control(timer_mutex_);
  halt();
}

void FramePump::halt() {
  if (!timer_.joinable()) return;
  {
    // Setting the flag under the mutex means the thread cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(ticker_->mutex);
    ticker_->stop_requested = true;
  }
  ticker_->wake.notify_all();
  if (timer_.get_id() == std::this_thread::get_id()) {
    timer_.detach();  // a thread cannot wait for itself; it ends after the current tick
  } else {
    timer_.join();
  }
  ticker_.reset();
}

bool FramePump::running() const {
  std::lock_guard control(timer_mutex_);
  return timer_.joinable();
}

void FramePump::tick() {
  try {
    produce();
  } catch (...) {
    // A failed tick produces nothing; the next one starts afresh.
  }
}

void FramePump::produce() {
  std::shared_ptr<cmio::PixelBuffer> pixelBuffer;
  const cmio::OSStatus status =
      bufferPool_->createPixelBuffer(POOL_ALLOCATION_THRESHOLD, pixelBuffer);
  if (status != cmio::noErr || !pixelBuffer) {
    throw ExtensionError::withStatus(ExtensionError::Kind::pixelBufferCreationFailed, status);
  }
  pixelBuffer->lockBaseAddress();
  std::uint8_t* base = pixelBuffer->baseAddress();
  if (base == nullptr) return;
  const std::size_t bytesPerRow = pixelBuffer->bytesPerRow();
  const auto rows = static_cast<std::size_t>(pixelBuffer->height());
  // The source returns false when it has nothing to show. The fallback is then copied row by row,
  // because the buffer's rows may be longer than the picture's.
  if (!backend_ || !backend_->copyLatestFrame(base, bytesPerRow, rows)) {
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    const std::size_t bytes = std::min(bytesPerRow, static_cast<std::size_t>(pixelBuffer->width()) * 4);
    const std::size_t fallback_rows = std::min(rows, static_cast<std::size_t>(height_));
    for (std::size_t r = 0; r < fallback_rows; ++r) {
      std::memcpy(base + r * bytesPerRow, fallbackImage_.data() + r * stride, std::min(bytes, stride));
    }
  }
  if (pixelHook_) pixelHook_(base, pixelBuffer->width(), pixelBuffer->height(), bytesPerRow);
  pixelBuffer->unlockBaseAddress();

  cmio::SampleTimingInfo timing;
  timing.presentationTimeStamp = cmio::hostClockTime();
  std::shared_ptr<const cmio::SampleBuffer> sampleBuffer;
  const cmio::OSStatus made =
      cmio::sampleBufferCreateForImageBuffer(pixelBuffer, formatDescription_, timing, sampleBuffer);
  if (made != cmio::noErr || !sampleBuffer) {
    throw ExtensionError::withStatus(ExtensionError::Kind::sampleBufferCreationFailed, made);
  }
  const auto hostTime = static_cast<std::uint64_t>(cmio::hostClockTime().seconds() * 1e9);

  // The delegate is called outside the lock, so it may call setDelegate without deadlock. The
  // strong reference keeps it alive during the call; releasing it at the end may destroy the
  // delegate and whatever it owns.
  std::shared_ptr<FramePumpDelegate> delegate;
  {
    std::lock_guard lock(delegate_mutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->framePumpProduced(std::move(sampleBuffer), hostTime);
}

}  // namespace kestrovia::camera_extension
