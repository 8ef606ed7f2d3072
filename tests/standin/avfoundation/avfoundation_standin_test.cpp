// The capture stand-in: configuration of the host's cameras, the camera list, serial queues,
// and the session's delivery rules (late frames dropped, refusals, locking rules).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "standin/avfoundation/capture_session.h"
#include "standin/avfoundation/device_discovery.h"
#include "standin/avfoundation/dispatch.h"
#include "standin/avfoundation/fake_capture_device.h"
#include "standin/camera_list/camera_list.h"

namespace {

using namespace standin;

// The input packs the parser's edge cases into one string: spaces around an entry are trimmed, the
// empty entry between two semicolons is skipped, and the comma in "Desk, left" stays in the name
// because no key follows it. The second entry gives neither name nor uid, so its source text
// serves as both.
TEST(CameraSources, ParsesEntries) {
  const auto entries = parse_camera_sources(
      " name=Desk, left,uid=desk-1,source=file:/tmp/a b.avi ; source=pattern:640x480@29.97;;name=Usb,uid=u,source=v4l2:2");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Desk, left");
  EXPECT_EQ(entries[0].uid, "desk-1");
  EXPECT_EQ(entries[0].source, "file:/tmp/a b.avi");
  EXPECT_EQ(entries[1].name, "pattern:640x480@29.97");
  EXPECT_EQ(entries[1].uid, "pattern:640x480@29.97");
  EXPECT_EQ(entries[2].source, "v4l2:2");
  EXPECT_TRUE(parse_camera_sources("").empty());
}

// Each refusal says what is wrong, with the allowed range, and quotes at most a short prefix
// of the entry, however long the value.
TEST(CameraSources, RefusesMalformedEntriesSayingWhy) {
  // Messages begin with the name of the environment variable that holds the list, so the table
  // below keeps only what comes after it.
  const std::string kPrefix = "KESTROVIA_STANDIN_CAMERAS: ";
  // Far longer than the quoting limit. It serves below as a whole entry, as a name and as a uid,
  // so each way of quoting has to cut it.
  const std::string long_name(10000, 'g');
  const struct {
    std::string value;
    // Compared in full, so the cuts are exact: at most 40 bytes of an entry are quoted, its key
    // included. "source=pattern:640x480@" takes 23 of them, which leaves 17 of the 500 nines, and
    // "name=" leaves room for 35 letters. The bad value, quoted on its own, has a separate limit
    // of 40.
    std::string message;
  } cases[] = {
      {"name=A,uid=a", "no source= in entry 'name=A,uid=a'"},
      {"name=A,source=http://x",
       "unknown source 'http://x' (not v4l2:, file: or pattern:) in entry 'name=A,source=http://x'"},
      {"source=file:", "file: needs a path in entry 'source=file:'"},
      {"source=v4l2:x", "v4l2: needs a camera index (as in v4l2:0) in entry 'source=v4l2:x'"},
      {"source=v4l2:1000", "v4l2 camera index '1000' is out of range: 0 to 999 in entry 'source=v4l2:1000'"},
      {"source=pattern:640x480",
       "pattern: needs <width>x<height>@<fps> (as in pattern:1280x720@30) in entry 'source=pattern:640x480'"},
      {"source=pattern:64ax480@30",
       "pattern: needs <width>x<height>@<fps> (as in pattern:1280x720@30) in entry 'source=pattern:64ax480@30'"},
      {"source=pattern:100000x100000@15",
       "pattern width '100000' is out of range: an even number from 16 to 7680 in entry "
       "'source=pattern:100000x100000@15'"},
      {"source=pattern:7x7@30",
       "pattern width '7' is out of range: an even number from 16 to 7680 in entry 'source=pattern:7x7@30'"},
      {"source=pattern:641x480@30",
       "pattern width '641' is out of range: an even number from 16 to 7680 in entry 'source=pattern:641x480@30'"},
      {"source=pattern:640x4322@30",
       "pattern height '4322' is out of range: an even number from 16 to 4320 in entry 'source=pattern:640x4322@30'"},
      {"source=pattern:640x480@0",
       "pattern rate '0' is out of range: 1 to 240 frames a second in entry 'source=pattern:640x480@0'"},
      {"source=pattern:640x480@240.5",
       "pattern rate '240.5' is out of range: 1 to 240 frames a second in entry 'source=pattern:640x480@240.5'"},
      {"source=pattern:640x480@240.0000000001",
       "pattern rate '240.0000000001' is out of range: 1 to 240 frames a second in entry "
       "'source=pattern:640x480@240.0000000001'"},
      // The nearest double of this rate is 240.
      {"source=pattern:16x16@240.000000000000001",
       "pattern rate '240.000000000000001' is out of range: 1 to 240 frames a second in entry "
       "'source=pattern:16x16@240.000000000000001'"},
      {"source=pattern:640x480@0.9999999999",
       "pattern rate '0.9999999999' is out of range: 1 to 240 frames a second in entry "
       "'source=pattern:640x480@0.9999999999'"},
      {"source=pattern:0000000014x16@30",
       "pattern width '0000000014' is out of range: an even number from 16 to 7680 in entry "
       "'source=pattern:0000000014x16@30'"},
      {"source=pattern:16x000000000004322@30",
       "pattern height '000000000004322' is out of range: an even number from 16 to 4320 in entry "
       "'source=pattern:16x000000000004322@30'"},
      // Past the largest long long.
      {"source=pattern:" + std::string(19, '9') + "x16@30",
       "pattern width '" + std::string(19, '9') + "' is out of range: an even number from 16 to 7680 in entry "
       "'source=pattern:" + std::string(19, '9') + "x16@30'"},
      {"source=v4l2:00000000001000",
       "v4l2 camera index '00000000001000' is out of range: 0 to 999 in entry 'source=v4l2:00000000001000'"},
      {"source=pattern:640x480@" + std::string(500, '9'),
       "pattern rate '" + std::string(40, '9') + "...' is out of range: 1 to 240 frames a second in entry "
       "'source=pattern:640x480@" + std::string(17, '9') + "...'"},
      {"colour=red,source=v4l2:0",
       "unknown key 'colour' (the keys are name, uid and source) in entry 'colour=red,source=v4l2:0'"},
      {long_name, "the entry does not begin with name=, uid= or source= in entry '" + std::string(40, 'g') + "...'"},
      {"name=" + long_name + ",source=pattern:100000x16@15",
       "pattern width '100000' is out of range: an even number from 16 to 7680 in entry 'name=" +
           std::string(35, 'g') + "...'"},
      {"name=\x01\n" + std::string(3, '\t') + ",source=v4l2:x",
       "v4l2: needs a camera index (as in v4l2:0) in entry 'name=?????,source=v4l2:x'"},
      {"uid=same,source=v4l2:0;uid=same,source=v4l2:1", "uid 'same' is used twice"},
      {"uid=" + long_name + ",source=v4l2:0;uid=" + long_name + ",source=v4l2:1",
       "uid '" + std::string(40, 'g') + "...' is used twice"},
  };
  for (const auto& c : cases) {
    try {
      parse_camera_sources(c.value);
      // Not fatal, so the remaining cases still run. The cut to 80 characters keeps the
      // 10000-letter values out of the log.
      ADD_FAILURE() << "accepted: " << c.value.substr(0, 80);
    } catch (const std::invalid_argument& e) {
      // One side is a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(e.what(), kPrefix + c.message);
    }
  }
}

// Sizes, rates and indices count by their value, however many digits they are written with
// (the refusals of values past a range are in the table above).
TEST(CameraSources, NumbersCountByTheirValue) {
  // The long forms matter because a check on the number of digits would refuse them: the first
  // height has 22 digits and is still 16.
  const struct {
    std::string source;
    PatternSize size;
  } accepted[] = {
      {"pattern:0000000016x0000000000000000000016@30", {16, 16, 30}},
      {"pattern:640x480@0029.970", {640, 480, 29.97}},
      {"pattern:640x480@240.0000000000000000000000", {640, 480, 240}},
      {"pattern:640x480@1", {640, 480, 1}},
      {"pattern:640x480@1.0", {640, 480, 1}},
  };
  for (const auto& c : accepted) {
    ASSERT_EQ(parse_camera_sources("source=" + c.source).size(), 1u) << c.source;
    // The parser only accepts or refuses the text; the numbers come from this second reading,
    // which takes the source without its "source=" key. Both have to agree on what is valid.
    const PatternSize size = pattern_size(c.source);
    EXPECT_EQ(size.width, c.size.width) << c.source;
    EXPECT_EQ(size.height, c.size.height) << c.source;
    // An exact comparison: 0029.970 must give the very double that the literal 29.97 gives, so
    // extra zeros may not cost precision.
    EXPECT_EQ(size.fps, c.size.fps) << c.source;
  }
  // 999 is the highest index allowed, the neighbour of the 1000 refused in the table above.
  EXPECT_EQ(parse_camera_sources("source=v4l2:0000000000999").size(), 1u);
}

TEST(CameraSources, QuotesCutAtACharacterBoundary) {
  // 39 ASCII bytes, then a two-byte character across the 40-byte cut.
  const std::string name = "name=" + std::string(34, 'a') + "\u00e9\u00e9,source=v4l2:x";
  try {
    parse_camera_sources(name);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The quote backs up to 39 bytes and drops the whole two-byte character, since half of it
    // would make the message invalid UTF-8. Searching for the dots directly after the last "a"
    // shows that no stray byte was kept.
    EXPECT_NE(std::string(e.what()).find("'name=" + std::string(34, 'a') + "...'"), std::string::npos) << e.what();
  }
}

TEST(CameraSources, DevicesAndCameraListAgree) {
  setenv("KESTROVIA_STANDIN_CAMERAS", "name=P1,uid=p1,source=pattern:64x48@30;name=P2,uid=p2,source=pattern:32x32@10", 1);
  const auto first = devicesWithMediaType(AVMediaTypeVideo);
  const auto again = devicesWithMediaType(AVMediaTypeVideo);
  const auto listed = camera_list::list_cameras(1200);
  // Cleared before the first assertion: a fatal ASSERT leaves the test at once and would otherwise
  // pass the variable on to later tests.
  unsetenv("KESTROVIA_STANDIN_CAMERAS");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], again[0]);  // the same device object each time
  EXPECT_TRUE(devicesWithMediaType(AVMediaTypeAudio).empty());
  ASSERT_EQ(listed.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The index is the position in the configured list, and the path carries the device's uid, so
    // a camera picked from one list can be found in the other.
    EXPECT_EQ(listed[i].index, i);
    EXPECT_EQ(listed[i].path, first[i]->uniqueID());
    EXPECT_EQ(listed[i].name, first[i]->localizedName());
  }
  // The second source, pattern:32x32@10, must reach the device as its first format, with 10 as the
  // highest rate. The at() calls throw on an empty list instead of reading past it.
  EXPECT_EQ(first[1]->formats().at(0)->formatDescription.dimensions.width, 32);
  EXPECT_EQ(first[1]->formats().at(0)->videoSupportedFrameRateRanges.at(0).maxFrameRate, 10.0);
}

TEST(DispatchQueueTest, RunsBlocksInOrderOneAtATime) {
  // No lock guards this vector or the overlapped flag. The blocks touch them one at a time, and
  // the test reads them only after sync has returned or the queue is gone.
  std::vector<int> order;
  // Atomic, so that two blocks running together would be counted properly: the second one to enter
  // gets 2 from the increment and sets overlapped.
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    auto queue = dispatch_queue_create("test.queue");
    for (int i = 0; i < 200; ++i) {
      queue->async([&, i] {
        if (++running > 1) overlapped = true;
        order.push_back(i);
        --running;
      });
    }
    // An empty block works as a barrier: on a serial queue it runs after the 200 before it, and
    // sync returns only when it has run.
    queue->sync([] {});
    EXPECT_EQ(order.size(), 200u);
    // The exception must stay inside the queue. If it ended the worker, the next block would not
    // run and the -1 checked at the end would be absent.
    queue->async([] { throw std::runtime_error("a failing block"); });
    queue->async([&] { order.push_back(-1); });
  }  // the destructor runs what is still queued
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order.back(), -1);
}

// A delegate that holds every call until released, to show late-frame dropping.
class GateDelegate : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  // Reports its arrival through entered before it waits, and raises delivered only after the gate
  // opens. With entered at 1 and delivered at 0, the delegate is holding a frame.
  void captureOutput_didOutputSampleBuffer_fromConnection(AVCaptureOutput*, const CMSampleBufferRef&,
                                                          AVCaptureConnection*) override {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test read entered and set open meanwhile. Once
    // open is set, later calls pass straight through.
    changed.wait(lock, [&] { return open; });
    ++delivered;
  }
  // Guards entered, delivered and open while calls may be running.
  std::mutex mutex;
  // Signals both ways: the delegate announces its arrival on it and the test announces the opened
  // gate.
  std::condition_variable changed;
  int entered = 0;
  int delivered = 0;
  bool open = false;
};

TEST(CaptureSessionTest, DropsLateFramesWhileTheDelegateIsBusy) {
  auto device = std::make_shared<FakeCaptureDevice>("Cam", "cam");
  auto session = std::make_shared<AVCaptureSession>();
  NSError error;
  auto input = AVCaptureDeviceInput::deviceInputWithDevice(device, &error);
  ASSERT_TRUE(input);
  session->addInput(input);
  EXPECT_FALSE(session->canAddInput(input));
  auto output = std::make_shared<AVCaptureVideoDataOutput>();
  auto delegate = std::make_shared<GateDelegate>();
  // The delegate gets a queue of its own, so its blocked call holds up that queue and not the
  // test, which has to go on delivering frames.
  output->setSampleBufferDelegate(delegate, dispatch_queue_create("gate"));
  session->addOutput(output);
  EXPECT_FALSE(session->canAddOutput(output));
  EXPECT_THROW(output->setVideoSettings({{kCVPixelBufferPixelFormatTypeKey, PropertyValue(42)}}), PlatformError);
  session->startRunning();
  ASSERT_TRUE(device->streaming());

  const auto frame = make_sample_buffer(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1)));
  device->deliver_nowait(frame);
  {
    std::unique_lock lock(delegate->mutex);
    // The first frame must be inside the delegate before the others are sent; otherwise which
    // frame counts as late would depend on thread timing.
    delegate->changed.wait(lock, [&] { return delegate->entered == 1; });
  }
  // Three frames are delivered in all: one is held by the delegate, and these two find it busy and
  // are dropped instead of queued.
  device->deliver_nowait(frame);
  device->deliver_nowait(frame);
  EXPECT_EQ(output->dropped_frames(), 2u);
  {
    std::lock_guard lock(delegate->mutex);
    // Opened before stopRunning, because the held call cannot end otherwise. The count after it is
    // read without the lock, which relies on stopRunning returning only when that call has
    // finished.
    delegate->open = true;
  }
  delegate->changed.notify_all();
  session->stopRunning();
  EXPECT_EQ(delegate->delivered, 1);
  EXPECT_FALSE(device->streaming());
}

TEST(CaptureDeviceTest, ConfigurationNeedsTheLockAndValidValues) {
  FakeCaptureDevice device("Cam", "cam");
  EXPECT_THROW(device.setActiveVideoMinFrameDuration(CMTimeMake(1, 15)), PlatformError);
  ASSERT_TRUE(device.lockForConfiguration());
  // 1/15 second means 15 frames a second, inside the format's range of 1 to 30. The same call
  // threw above only because the lock was not held.
  device.setActiveVideoMinFrameDuration(CMTimeMake(1, 15));
  EXPECT_THROW(device.setActiveVideoMinFrameDuration(CMTimeMake(1, 60)), PlatformError);  // outside 1..30
  EXPECT_THROW(device.setExposureMode(AVCaptureExposureModeCustom), PlatformError);         // not supported
  EXPECT_THROW(device.setActiveFormat(make_video_format(64, 64, {})), PlatformError);       // not its format
  device.unlockForConfiguration();
  EXPECT_EQ(device.lock_balance(), 0);
  // A set lockRefusal makes the next lock attempt fail and hands this error to the caller.
  device.properties.lockRefusal = NSError{1, "busy"};
  NSError why;
  EXPECT_FALSE(device.lockForConfiguration(&why));
  EXPECT_EQ(why.localizedDescription, "busy");
  // A refused lock does not count, so the caller must not unlock after it.
  EXPECT_EQ(device.lock_balance(), 0);
}

TEST(CoreVideoTest, BaseAddressOnlyWhileLocked) {
  // The Mat is a temporary that ends with this statement, so the buffer needs its own copy of the
  // pixels, which are read further down. The 9 is the source row in bytes, 3 pixels of 3 bytes.
  auto buffer = make_bgra_pixel_buffer(cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)).data, 3, 2, 9);
  // Three BGRA pixels need only 12 bytes, but the row takes 64, so a reader has to step by
  // bytes_per_row and not by the width.
  EXPECT_EQ(buffer->bytes_per_row(), 64u);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  const auto* p = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
  ASSERT_NE(p, nullptr);
  // Blue, green and red keep their order, and the missing alpha is filled in as opaque.
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{1, 2, 3, 255}));
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  // The single lock has already been undone, so a second unlock has nothing to match and reports
  // an error.
  EXPECT_NE(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(CMTimeGetSeconds(CMTimeMake(1001, 30000)), 1001.0 / 30000);
  // A default CMTime is not a valid time and gives NaN, which callers must tell apart from zero
  // seconds.
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(CMTime{})));
}

}  // namespace
