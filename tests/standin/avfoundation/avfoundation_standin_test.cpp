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

TEST(CameraSources, RefusesMalformedEntries) {
  for (const char* bad : {"name=A,uid=a", "name=A,source=http://x", "source=file:", "source=v4l2:x",
                          "source=pattern:640x480", "source=pattern:7x7@30", "source=pattern:640x480@0",
                          "source=pattern:641x480@30", "colour=red,source=v4l2:0",
                          "uid=same,source=v4l2:0;uid=same,source=v4l2:1"}) {
    try {
      parse_camera_sources(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("KESTROVIA_STANDIN_CAMERAS"), std::string::npos) << e.what();
    }
  }
}

TEST(CameraSources, DevicesAndCameraListAgree) {
  setenv("KESTROVIA_STANDIN_CAMERAS", "name=P1,uid=p1,source=pattern:64x48@30;name=P2,uid=p2,source=pattern:32x32@10", 1);
  const auto first = devicesWithMediaType(AVMediaTypeVideo);
  const auto again = devicesWithMediaType(AVMediaTypeVideo);
  const auto listed = camera_list::list_cameras(1200);
  unsetenv("KESTROVIA_STANDIN_CAMERAS");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], again[0]);  // the same device object each time
  EXPECT_TRUE(devicesWithMediaType(AVMediaTypeAudio).empty());
  ASSERT_EQ(listed.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(listed[i].index, i);
    EXPECT_EQ(listed[i].path, first[i]->uniqueID());
    EXPECT_EQ(listed[i].name, first[i]->localizedName());
  }
  EXPECT_EQ(first[1]->formats().at(0)->formatDescription.dimensions.width, 32);
  EXPECT_EQ(first[1]->formats().at(0)->videoSupportedFrameRateRanges.at(0).maxFrameRate, 10.0);
}

TEST(DispatchQueueTest, RunsBlocksInOrderOneAtATime) {
  std::vector<int> order;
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
    queue->sync([] {});
    EXPECT_EQ(order.size(), 200u);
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
  void captureOutput_didOutputSampleBuffer_fromConnection(AVCaptureOutput*, const CMSampleBufferRef&,
                                                          AVCaptureConnection*) override {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    ++delivered;
  }
  std::mutex mutex;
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
    delegate->changed.wait(lock, [&] { return delegate->entered == 1; });
  }
  device->deliver_nowait(frame);
  device->deliver_nowait(frame);
  EXPECT_EQ(output->dropped_frames(), 2u);
  {
    std::lock_guard lock(delegate->mutex);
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
  device.setActiveVideoMinFrameDuration(CMTimeMake(1, 15));
  EXPECT_THROW(device.setActiveVideoMinFrameDuration(CMTimeMake(1, 60)), PlatformError);  // outside 1..30
  EXPECT_THROW(device.setExposureMode(AVCaptureExposureModeCustom), PlatformError);         // not supported
  EXPECT_THROW(device.setActiveFormat(make_video_format(64, 64, {})), PlatformError);       // not its format
  device.unlockForConfiguration();
  EXPECT_EQ(device.lock_balance(), 0);
  device.properties.lockRefusal = NSError{1, "busy"};
  NSError why;
  EXPECT_FALSE(device.lockForConfiguration(&why));
  EXPECT_EQ(why.localizedDescription, "busy");
  EXPECT_EQ(device.lock_balance(), 0);
}

TEST(CoreVideoTest, BaseAddressOnlyWhileLocked) {
  auto buffer = make_bgra_pixel_buffer(cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)).data, 3, 2, 9);
  EXPECT_EQ(buffer->bytes_per_row(), 64u);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  const auto* p = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{1, 2, 3, 255}));
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(CMTimeGetSeconds(CMTimeMake(1001, 30000)), 1001.0 / 30000);
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(CMTime{})));
}

}  // namespace
