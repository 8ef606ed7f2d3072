#include "camera_extension/frame_pump.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_extension/extension_error.h"
#include "camera_extension/latest_frame.h"
#include "camera_extension/websocket_backend.h"
#include "kestrovia/frame_link.h"
#include "kestrovia/websocket_server.h"
#include "test_images.h"

namespace {

namespace cmio = standin::cmio;
using kestrovia::camera_extension::ExtensionError;
using kestrovia::camera_extension::FramePump;
using kestrovia::camera_extension::FramePumpDelegate;
using kestrovia::camera_extension::FrameSource;
using kestrovia::camera_extension::WebSocketBackend;

// A failed creation is reported but does not stop the test, since a fatal assertion cannot be used
// in a function that returns a value.
std::shared_ptr<const cmio::VideoFormatDescription> bgra(int width, int height) {
  std::shared_ptr<const cmio::VideoFormatDescription> format;
  EXPECT_EQ(cmio::videoFormatDescriptionCreate(cmio::kCVPixelFormatType_32BGRA, width, height,
                                               format),
            cmio::noErr);
  return format;
}

// Fills the destination with one byte value, or reports no frame.
class FakeSource : public FrameSource {
 public:
  std::atomic<int> fill{-1};  // -1: no frame
  bool copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                       std::size_t rows) const override {
    // Returns before touching the destination, so whatever the buffer held stays in it and the
    // pump has to supply the placeholder itself.
    if (fill < 0) return false;
    // Fills whole rows, padding included, so a test may look at any byte of the buffer.
    std::memset(destination, fill, bytes_per_row * rows);
    return true;
  }
};

// Collects what a pump delivers. A running pump calls in from its timer while the test reads from
// its own thread, so the count, the newest sample and the kept ones are all guarded by one mutex.
// Set keep before the first tick, because it is written without the lock.
class Recorder : public FramePumpDelegate {
 public:
  bool keep = false;  // hold on to the buffers, as a slow client would
  void framePumpProduced(std::shared_ptr<const cmio::SampleBuffer> buffer,
                         std::uint64_t hostTime) override {
    std::lock_guard lock(mutex_);
    ++count_;
    // Has to be a copy, and has to come before the move below, which leaves the parameter empty.
    last_ = buffer;
    last_host_time_ = hostTime;
    if (keep) kept_.push_back(std::move(buffer));
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits for at least n samples, not exactly n, and returns at once if they have already arrived.
  // After 30 seconds without them it returns false.
  bool wait_for_count(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }
  std::shared_ptr<const cmio::SampleBuffer> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::uint64_t last_host_time() {
    std::lock_guard lock(mutex_);
    return last_host_time_;
  }
  // Needs at least one kept buffer. last_ is dropped too, because with a single kept buffer it
  // refers to the same one and would keep it out of the pool. Until the next tick last() then
  // returns null.
  void release_one() {
    std::lock_guard lock(mutex_);
    kept_.erase(kept_.begin());
    last_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::shared_ptr<const cmio::SampleBuffer> last_;
  std::uint64_t last_host_time_ = 0;
  std::vector<std::shared_ptr<const cmio::SampleBuffer>> kept_;
};

// Compares row by row because the buffer's rows may be padded while the fallback image is packed
// tightly. At a width of 320 each comparison covers 1280 bytes, and the padding after them is
// ignored. The loop ends at the first differing row, and the unlock is still reached.
bool shows_placeholder(const cmio::SampleBuffer& sample, const FramePump& pump) {
  auto& buffer = *sample.imageBuffer;
  buffer.lockBaseAddress();
  const std::uint8_t* base = buffer.baseAddress();
  const std::size_t stride = static_cast<std::size_t>(buffer.width()) * 4;
  bool same = true;
  for (int r = 0; r < buffer.height() && same; ++r) {
    same = std::memcmp(base + r * buffer.bytesPerRow(), pump.fallbackImage().data() + r * stride,
                       stride) == 0;
  }
  buffer.unlockBaseAddress();
  return same;
}

// The period is 1000 ms divided by the rate with the fraction dropped: 1000 / 15 = 66.7 gives 66
// and 1000 / 240 = 4.2 gives 4. A rate of 0 has no period, so construction must throw.
TEST(FramePumpSetUp, IntervalIsTheTruncatedFramePeriod) {
  const std::array<std::pair<int, int>, 6> cases{{{1, 1000}, {15, 66}, {24, 41}, {30, 33},
                                                  {60, 16}, {240, 4}}};
  for (const auto& [rate, millis] : cases) {
    FramePump pump(bgra(320, 240), 320, 240, rate, nullptr);
    EXPECT_EQ(pump.interval().count(), millis) << rate;
  }
  EXPECT_THROW(FramePump(bgra(320, 240), 320, 240, 0, nullptr), std::invalid_argument);
}

TEST(FramePumpSetUp, PoolFailureIsAnExtensionError) {
  std::shared_ptr<const cmio::VideoFormatDescription> other;
  // The description itself is created without error, so the failure caught below comes from the
  // pump's constructor.
  ASSERT_EQ(cmio::videoFormatDescriptionCreate(0x32767579, 320, 240, other), cmio::noErr);
  try {
    FramePump pump(other, 320, 240, 15, nullptr);
    FAIL() << "created";
  } catch (const ExtensionError& error) {
    EXPECT_EQ(error.kind(), ExtensionError::Kind::pixelBufferPoolCreationFailed);
    EXPECT_STREQ(error.what(), "pixelBufferPoolCreationFailed(returnCode: -6661)");
  }
  // The text labels the number statusCode here, where the pool failure above says returnCode.
  EXPECT_STREQ(ExtensionError::withStatus(ExtensionError::Kind::formatDescriptionCreationFailed,
                                          -12710)
                   .what(),
               "formatDescriptionCreationFailed(statusCode: -12710)");
}

TEST(FramePumpTick, PlaceholderUntilAFrameArrives) {
  auto source = std::make_shared<FakeSource>();
  auto recorder = std::make_shared<Recorder>();
  FramePump pump(bgra(640, 360), 640, 360, 15, source);
  pump.setDelegate(recorder);
  std::size_t hooked_stride = 0;
  // The hook leaves the pixels alone, so the comparison with the placeholder still holds after it
  // has run. It gets the buffer's real row length, which may exceed 640 * 4.
  pump.setPixelHook([&](std::uint8_t*, std::int32_t w, std::int32_t h, std::size_t stride) {
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    hooked_stride = stride;
  });

  pump.tick();
  ASSERT_EQ(recorder->count(), 1);
  auto sample = recorder->last();
  EXPECT_TRUE(shows_placeholder(*sample, pump));
  EXPECT_EQ(hooked_stride, sample->imageBuffer->bytesPerRow());
  EXPECT_TRUE(sample->timing.presentationTimeStamp.valid());
  EXPECT_FALSE(sample->timing.duration.valid());
  EXPECT_FALSE(sample->timing.decodeTimeStamp.valid());
  // One-sided check: the host time may lie at most 1000 units below the presentation time stamp's
  // value.
  EXPECT_GE(recorder->last_host_time() + 1000,
            static_cast<std::uint64_t>(sample->timing.presentationTimeStamp.value));
  EXPECT_EQ(sample->formatDescription->width, 640);

  source->fill = 0x77;
  pump.tick();
  // Fetched again because the old pointer still refers to the placeholder sample of the first
  // tick.
  sample = recorder->last();
  sample->imageBuffer->lockBaseAddress();
  EXPECT_EQ(sample->imageBuffer->baseAddress()[100], 0x77);
  sample->imageBuffer->unlockBaseAddress();
}

// Puts a real LatestFrame behind the pump, so frames pass through the same packing, number check
// and decoding as those from the link.
class StoredFrames : public FrameSource {
 public:
  kestrovia::camera_extension::LatestFrame frames;
  // Width and height are what the header claims and need not match the image, which is how a test
  // makes a frame that cannot be shown.
  void offer(std::uint32_t number, std::uint32_t width, std::uint32_t height, const cv::Mat& image) {
    const std::string packed =
        kestrovia::frame_link::pack_packet({number, 0.0, width, height}, test_images::jpeg(image));
    // The bytes belong to packed, which dies when this function returns, while the picture is
    // asked for on a later tick.
    frames.offer({reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()});
  }
  bool copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                       std::size_t rows) const override {
    return frames.copyLatestFrame(destination, bytes_per_row, rows);
  }
};

TEST(FramePumpTick, AFrameThatCannotBeShownGivesThePlaceholderNotARecycledPicture) {
  const cv::Mat green(240, 320, CV_8UC3, cv::Scalar(40, 200, 60));
  // Each case: the header's size of the second frame.
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> cases{
      {{0, 240}, {320, 0}, {0, 0}, {16384, 16384}}};
  for (const auto& [width, height] : cases) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    // Each case starts with a new source and pump, so frame numbers can begin at 1 again and no
    // buffer from an earlier case is in the pool.
    auto source = std::make_shared<StoredFrames>();
    auto recorder = std::make_shared<Recorder>();
    recorder->keep = true;
    FramePump pump(bgra(320, 240), 320, 240, 15, source);
    pump.setDelegate(recorder);
    source->offer(1, 320, 240, green);
    pump.tick();
    // The green picture must have been shown first, otherwise the placeholder check at the end
    // would prove nothing.
    ASSERT_FALSE(shows_placeholder(*recorder->last(), pump));
    recorder->release_one();  // the buffer goes back to the pool, picture and all

    // Number 2 is above 1, so this frame replaces the good one. A pump that ignored the failed
    // copy would send out the recycled buffer with the green picture still in it.
    source->offer(2, width, height, green);
    pump.tick();
    EXPECT_TRUE(shows_placeholder(*recorder->last(), pump));
  }
}

TEST(FramePumpTick, HeldBuffersAndAMissingDelegateProduceNothing) {
  auto recorder = std::make_shared<Recorder>();
  recorder->keep = true;
  FramePump pump(bgra(320, 240), 320, 240, 15, nullptr);
  pump.setDelegate(recorder);
  for (int i = 0; i < 7; ++i) pump.tick();
  // The recorder holds on to five buffers, so ticks six and seven find none free and deliver
  // nothing.
  EXPECT_EQ(recorder->count(), 5);
  // Frees exactly one buffer: the oldest leaves kept_, and last_ refers to the fifth, which kept_
  // still holds.
  recorder->release_one();
  pump.tick();
  EXPECT_EQ(recorder->count(), 6);

  recorder.reset();  // the delegate is gone
  EXPECT_NO_THROW(pump.tick());
}

TEST(FramePumpTicking, StartStopAndRestart) {
  auto recorder = std::make_shared<Recorder>();
  // A rate of 240 means a tick every 4 ms, so the 100 ms sleep below spans about 25 periods. A
  // timer left over from the doubled start() would show up as a higher count.
  FramePump pump(bgra(320, 240), 320, 240, 240, nullptr);
  pump.setDelegate(recorder);
  EXPECT_FALSE(pump.running());
  pump.start();
  pump.start();  // restarts; still one timer
  ASSERT_TRUE(recorder->wait_for_count(5));
  pump.stop();
  EXPECT_FALSE(pump.running());
  // Read after stop(), so the comparison below also fails if a tick still under way delivers its
  // sample later.
  const int stopped_at = recorder->count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(recorder->count(), stopped_at);

  // A restart ticks at once; at one frame a second a second tick is far away.
  FramePump slow(bgra(320, 240), 320, 240, 1, nullptr);
  auto slow_recorder = std::make_shared<Recorder>();
  // Set before start(), so that the immediate first tick is counted.
  slow.setDelegate(slow_recorder);
  slow.start();
  ASSERT_TRUE(slow_recorder->wait_for_count(1));
  slow.stop();
  slow.start();
  ASSERT_TRUE(slow_recorder->wait_for_count(2));
  slow.stop();
}

TEST(FramePumpWithServer, ShowsTheServersFrameOnceAccepted) {
  // Port 0 lets the system pick a free port, so the real one can be asked for only after start().
  kestrovia::WebSocketFrameServer server("127.0.0.1", 0, 85);
  ASSERT_TRUE(server.start());
  // The lookup finds no variable, so the host and port passed here are the ones used.
  auto backend = std::make_shared<WebSocketBackend>(
      "127.0.0.1", server.listening_port(),
      [](const char*) -> std::optional<std::string> { return std::nullopt; });
  auto recorder = std::make_shared<Recorder>();
  FramePump pump(bgra(320, 240), 320, 240, 15, backend);
  pump.setDelegate(recorder);

  pump.tick();
  EXPECT_TRUE(shows_placeholder(*recorder->last(), pump));

  const cv::Scalar colour(30, 180, 240);
  const cv::Mat frame(240, 320, CV_8UC3, colour);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Sends repeatedly because the client may not be connected yet and would miss a single frame.
  // Number 0 means that none has been accepted so far.
  while (backend->lastFrameNumber() == 0 && std::chrono::steady_clock::now() < deadline) {
    server.send_frame(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(backend->lastFrameNumber(), 0u);
  pump.tick();
  const auto sample = recorder->last();
  sample->imageBuffer->lockBaseAddress();
  // The pixel at column 160, row 120, the middle of the picture, at four bytes a pixel. The colour
  // is compared loosely because JPEG is lossy.
  const std::uint8_t* p = sample->imageBuffer->baseAddress() + 120 * sample->imageBuffer->bytesPerRow() + 160 * 4;
  EXPECT_TRUE(test_images::near(cv::Vec4b(p[0], p[1], p[2], p[3]), colour));
  sample->imageBuffer->unlockBaseAddress();
}

}  // namespace
