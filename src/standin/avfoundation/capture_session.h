// AVFoundation capture-session stand-in: a session with device inputs and video data
// outputs; a running session streams its devices' sample buffers to each output's delegate on
// the output's serial queue.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/avfoundation/capture_device.h"
#include "standin/avfoundation/core_video.h"
#include "standin/avfoundation/dispatch.h"

namespace standin {

class AVCaptureOutput;
struct AVCaptureConnection {};

class AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
  virtual void captureOutput_didOutputSampleBuffer_fromConnection(AVCaptureOutput* output,
                                                                  const CMSampleBufferRef& sampleBuffer,
                                                                  AVCaptureConnection* connection) = 0;
};

class AVCaptureDeviceInput {
 public:
  // An input for device, or null with error filled in.
  static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(const AVCaptureDeviceRef& device, NSError* error);
  const AVCaptureDeviceRef& device() const { return device_; }

 private:
  explicit AVCaptureDeviceInput(AVCaptureDeviceRef device) : device_(std::move(device)) {}
  AVCaptureDeviceRef device_;
};
using AVCaptureDeviceInputRef = std::shared_ptr<AVCaptureDeviceInput>;

class AVCaptureOutput {
 public:
  virtual ~AVCaptureOutput() = default;
};

class AVCaptureVideoDataOutput : public AVCaptureOutput {
 public:
  // Only kCVPixelBufferPixelFormatTypeKey = kCVPixelFormatType_32BGRA is accepted; sources
  // always deliver that format.
  void setVideoSettings(const std::map<std::string, PropertyValue>& settings);
  const std::map<std::string, PropertyValue>& videoSettings() const { return settings_; }
  void setSampleBufferDelegate(std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate,
                               dispatch_queue_t queue);
  bool alwaysDiscardsLateVideoFrames() const { return discards_late_; }
  void setAlwaysDiscardsLateVideoFrames(bool discard) { discards_late_ = discard; }

  // Session side: hands buffer to the delegate on the queue; drops it while the delegate is
  // still busy with an earlier one and late frames are discarded.
  void deliver(const CMSampleBufferRef& buffer);
  void drain();
  std::uint64_t dropped_frames() const { return dropped_.load(); }

 private:
  std::mutex mutex_;
  std::map<std::string, PropertyValue> settings_;
  std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate_;
  dispatch_queue_t queue_;
  bool discards_late_ = true;
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<std::uint64_t> dropped_{0};
  AVCaptureConnection connection_;
};
using AVCaptureVideoDataOutputRef = std::shared_ptr<AVCaptureVideoDataOutput>;

class AVCaptureSession {
 public:
  AVCaptureSession() = default;
  // Stops what still streams into this session.
  ~AVCaptureSession();
  AVCaptureSession(const AVCaptureSession&) = delete;
  AVCaptureSession& operator=(const AVCaptureSession&) = delete;

  void beginConfiguration();
  void commitConfiguration();
  // An input is refused when its device is already an input of this session.
  bool canAddInput(const AVCaptureDeviceInputRef& input);
  void addInput(const AVCaptureDeviceInputRef& input);
  // An output is refused when it is already added or has no BGRA video settings.
  bool canAddOutput(const AVCaptureVideoDataOutputRef& output);
  void addOutput(const AVCaptureVideoDataOutputRef& output);

  void startRunning();
  void stopRunning();
  bool isRunning() const { return running_->load(); }

  const std::vector<AVCaptureDeviceInputRef>& inputs() const { return inputs_; }
  // How often startRunning and stopRunning were called, for tests.
  int start_running_calls() const { return start_calls_; }
  int stop_running_calls() const { return stop_calls_; }
  const std::vector<AVCaptureVideoDataOutputRef>& outputs() const { return outputs_; }

 private:
  std::vector<AVCaptureDeviceInputRef> inputs_;
  std::vector<AVCaptureVideoDataOutputRef> outputs_;
  int configuration_depth_ = 0;
  int start_calls_ = 0;
  int stop_calls_ = 0;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};
using AVCaptureSessionRef = std::shared_ptr<AVCaptureSession>;

}  // namespace standin
