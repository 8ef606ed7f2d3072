// Test peer: a camera client of this host's AVFoundation stand-in, as a conferencing program
// would use a webcam. It opens the camera of the given name, counts the frames it receives
// and keeps the newest as a PNG snapshot; when the camera goes away it waits for it to come
// back. Lines on standard output, JSON each:
//   {"event":"open","uid":...,"width":W,"height":H}   the camera was opened
//   {"event":"gone"}                                   its stream ended (the camera went away)
//   {"event":"summary","frames":N,"width":W,"height":H,"fps":F,"opens":K,"losses":L}
// fps is measured over the frames of the last opening.
//
//   camera_client --camera NAME [--seconds S] [--frames N] [--snapshot PATH]
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "standin/avfoundation/capture_session.h"
#include "standin/avfoundation/device_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Set by the signal handler and polled by the loops in main, which then end normally, so the
// snapshot and summary are still written after SIGTERM or SIGINT.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// std::endl flushes after each line, so a process reading through a pipe sees an event when it
// happens and not when a buffer fills.
void say(const json& line) { std::cout << line.dump() << std::endl; }

// Receives the frames and keeps the figures for the summary. One object serves all openings of the
// camera, so the total and the newest picture survive a loss. Frames come in through the
// delegate's queue while main asks for results, so the mutex guards all the fields.
class FrameCounter : public standin::AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  void captureOutput_didOutputSampleBuffer_fromConnection(standin::AVCaptureOutput*,
                                                          const standin::CMSampleBufferRef& buffer,
                                                          standin::AVCaptureConnection*) override {
    // A sample without a picture is not counted.
    if (!buffer || !buffer->image_buffer) return;
    standin::CVPixelBuffer* pixels = buffer->image_buffer.get();
    if (standin::CVPixelBufferLockBaseAddress(pixels, 0) != standin::kCVReturnSuccess) return;
    void* base = standin::CVPixelBufferGetBaseAddress(pixels);
    const int width = static_cast<int>(standin::CVPixelBufferGetWidth(pixels));
    const int height = static_cast<int>(standin::CVPixelBufferGetHeight(pixels));
    cv::Mat copy;
    // The inner Mat merely points into the pixel buffer, whose address is to be used between lock
    // and unlock, so clone takes a copy of its own. The row length is passed because rows may be
    // padded beyond width x 4 bytes. With no base address the copy stays empty, and the frame is
    // dropped after the unlock.
    if (base != nullptr) copy = cv::Mat(height, width, CV_8UC4, base, standin::CVPixelBufferGetBytesPerRow(pixels)).clone();
    standin::CVPixelBufferUnlockBaseAddress(pixels, 0);
    if (copy.empty()) return;
    // Taken after the pixels are copied, so a reader does not wait for the copying.
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // The first frame after new_opening starts the time span for fps.
    if (opening_frames_ == 0) first_ = now;
    last_ = now;
    ++frames_;
    ++opening_frames_;
    width_ = width;
    height_ = height;
    newest_ = std::move(copy);
  }

  // Restarts the fps measurement but not the total. It has to come before the session starts, or
  // early frames of the new opening would be counted with the old one.
  void new_opening() {
    std::lock_guard lock(mutex_);
    opening_frames_ = 0;
  }
  long long frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  json summary() {
    std::lock_guard lock(mutex_);
    const double span = std::chrono::duration<double>(last_ - first_).count();
    // N frames enclose N - 1 intervals: 31 frames over one second give 30 fps. With fewer than two
    // frames, or no time between them, the result is 0.
    return {{"frames", frames_}, {"width", width_}, {"height", height_},
            {"fps", opening_frames_ > 1 && span > 0 ? (opening_frames_ - 1) / span : 0.0}};
  }
  cv::Mat newest() {
    std::lock_guard lock(mutex_);
    // The caller gets its own pixels, since copying a Mat would share them. The result is empty
    // when no frame has arrived.
    return newest_.clone();
  }

 private:
  std::mutex mutex_;
  long long frames_ = 0;
  long long opening_frames_ = 0;
  int width_ = 0;
  int height_ = 0;
  Clock::time_point first_{};
  Clock::time_point last_{};
  cv::Mat newest_;
};

// Returns the first video device whose name matches exactly, or null, which main takes as "not
// there yet" and tries again.
standin::AVCaptureDeviceRef find_camera(const std::string& name) {
  for (const auto& device : standin::devicesWithMediaType(standin::AVMediaTypeVideo)) {
    if (device->properties.localizedName == name) return device;
  }
  return nullptr;
}

int usage() {
  std::cerr << "usage: camera_client --camera NAME [--seconds S] [--frames N] [--snapshot PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  std::string snapshot;
  double seconds = 10;
  long long wanted = 0;
  // Arguments are read in pairs of flag and value. A last flag without a value is not reached
  // here; it makes argc even and is refused after the loop, as with "--camera Cam --seconds",
  // where argc is 4.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    try {
      if (flag == "--camera") {
        name = value;
      } else if (flag == "--seconds") {
        seconds = std::stod(value);
      } else if (flag == "--frames") {
        wanted = std::stoll(value);
      } else if (flag == "--snapshot") {
        snapshot = value;
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (name.empty() || argc % 2 == 0) return usage();
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  try {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto counter = std::make_shared<FrameCounter>();
    int opens = 0;
    int losses = 0;
    // Three things end the run: a signal, the deadline, or enough frames. The frames are counted
    // over all openings, and a wanted number of 0 sets no such limit.
    auto done = [&] { return g_stop || Clock::now() >= deadline || (wanted > 0 && counter->frames() >= wanted); };
    while (!done()) {
      const auto device = find_camera(name);
      if (!device) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      standin::NSError error;
      auto input = standin::AVCaptureDeviceInput::deviceInputWithDevice(device, &error);
      // The camera may go away between being found and being opened, so a failure starts again
      // from the search.
      if (!input) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto output = std::make_shared<standin::AVCaptureVideoDataOutput>();
      // Asks for four bytes a pixel in BGRA order, which the CV_8UC4 copy in FrameCounter and the
      // conversion for the snapshot rely on.
      output->setVideoSettings({{standin::kCVPixelBufferPixelFormatTypeKey,
                                 standin::PropertyValue(static_cast<long long>(standin::kCVPixelFormatType_32BGRA))}});
      output->setSampleBufferDelegate(counter, standin::dispatch_queue_create("camera_client.frames"));
      standin::AVCaptureSession session;
      session.addInput(input);
      session.addOutput(output);
      counter->new_opening();
      session.startRunning();
      ++opens;
      const auto& format = device->properties.activeFormat->formatDescription.dimensions;
      say({{"event", "open"}, {"uid", device->properties.uniqueID}, {"width", format.width}, {"height", format.height}});
      while (session.isRunning() && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Read before stopRunning, because afterwards a session that ended by itself could not be
      // told from one stopped here on purpose.
      const bool lost = !session.isRunning();
      session.stopRunning();
      if (lost) {
        ++losses;
        say({{"event", "gone"}});
      }
    }
    if (!snapshot.empty()) {
      const cv::Mat newest = counter->newest();
      // Without a single frame no snapshot file is written.
      if (!newest.empty()) {
        cv::Mat bgr;
        // imwrite expects colours in BGR order; the alpha channel is dropped.
        cv::cvtColor(newest, bgr, cv::COLOR_BGRA2BGR);
        cv::imwrite(snapshot, bgr);
      }
    }
    json summary = counter->summary();
    summary["event"] = "summary";
    summary["opens"] = opens;
    summary["losses"] = losses;
    say(summary);
    // Also reached when the camera never appeared: the summary then shows 0 frames and 0 opens.
    return 0;
  } catch (const std::exception& failure) {
    std::cerr << "camera_client: " << failure.what() << '\n';
    return 1;
  }
}
