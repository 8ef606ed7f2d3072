/*
 * Streams frames from video files, generated patterns, V4L2 cameras and published cameras through
 * one shared pacing loop. begin_delivery opens the source on the caller's thread and starts
 * deliver_loop, which waits until a frame is due, reads it, wraps it as a BGRA sample buffer and
 * hands it to the sink. The loop runs until end_delivery sets stop_ or the source gives no more
 * frames, then closes the source on its own thread. Subclasses supply the source and describe it
 * in properties with a single format.
 */
#include "standin/avfoundation/source_devices.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "standin/avfoundation/quoted_prefix.h"

namespace standin {
namespace {

// Source devices act as a built-in camera with automatic exposure and white balance.
void add_camera_controls(DeviceProperties& p) {
  p.exposureModes = {AVCaptureExposureModeContinuousAutoExposure};
  p.exposureMode = AVCaptureExposureModeContinuousAutoExposure;
  p.whiteBalanceModes = {AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance, AVCaptureWhiteBalanceModeLocked};
  p.whiteBalanceMode = AVCaptureWhiteBalanceModeContinuousAutoWhiteBalance;
  p.deviceWhiteBalanceGains = AVCaptureWhiteBalanceGains{1.9f, 1.0f, 1.7f};
  p.exposureDuration = CMTimeMake(1, 30);
  p.ISO = 100;
}

void set_single_format(DeviceProperties& p, int width, int height, double max_fps) {
  auto format = make_video_format(width, height, {AVFrameRateRange::make(1.0, max_fps)});
  p.formats = {format};
  p.activeFormat = format;
  // The shortest duration belongs to the highest rate, so a max_fps of 25 makes both active
  // durations 1/25 s and the device starts at its top rate.
  p.activeVideoMinFrameDuration = format->videoSupportedFrameRateRanges.front().minFrameDuration;
  p.activeVideoMaxFrameDuration = format->videoSupportedFrameRateRanges.front().minFrameDuration;
}

// The file's name as a message shows it: quoted, cut short when long.
std::string shown_file_name(const std::filesystem::path& path) {
  // A path that ends in a slash has no file name and is shown whole.
  return quoted_prefix(path.has_filename() ? path.filename().string() : path.string());
}

// Why the file at path cannot be read at all, or empty when it can.
std::string file_problem(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw on a failed lookup; a status other than not_found, such
  // as one denied by permissions, falls through to the check below.
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    return "the video file " + shown_file_name(path) + " is missing";
  }
  // Directories fail the first test; opening the stream finds regular files this process may not
  // read.
  if (!std::filesystem::is_regular_file(status) || !std::ifstream(path)) {
    return "the video file " + shown_file_name(path) + " cannot be read";
  }
  return "";
}

}  // namespace

// The subclass part is already destroyed here, including the read_frame and reader that the loop
// uses. Each subclass destructor therefore stops the thread first, and this call finds nothing
// left to join.
PacedSourceDevice::~PacedSourceDevice() { end_delivery(); }

void PacedSourceDevice::begin_delivery(const StreamSink& sink) {
  {
    std::lock_guard lock(mutex_);
    // end_delivery leaves stop_ true, which would make the loop of a new stream exit at once.
    stop_ = false;
  }
  // The source opens on the caller's thread with the configuration as it stands now.
  interval_ = frame_interval();
  bool opened = false;
  try {
    opened = open_source();
  } catch (...) {
    opened = false;
  }
  // An exception from open_source counts as a failed open: the sink hears that the stream ended
  // and no thread starts.
  if (!opened) {
    if (sink.ended) sink.ended();
    return;
  }
  // The previous thread must have been joined by end_delivery, even if its loop ended by itself,
  // because assigning to a joinable std::thread terminates the program.
  thread_ = std::thread([this, sink] { deliver_loop(sink); });
}

void PacedSourceDevice::end_delivery() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Must not run on the delivery thread, which cannot join itself. The joinable test lets repeated
  // calls pass.
  if (thread_.joinable()) thread_.join();
}

bool PacedSourceDevice::stop_requested() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void PacedSourceDevice::deliver_loop(StreamSink sink) {
  try {
    cv::Mat bgr;
    // Starting at the current time sends the first frame without a wait.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Returns true only for a stop; a timeout gives false and the frame is read. With an
        // interval of zero it hardly waits but still notices a stop before each read.
        if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
      }
      // A source that runs out reports ended, whereas a stop seen by the wait above leaves the
      // loop without doing so.
      if (!read_frame(bgr) || bgr.empty()) {
        if (sink.ended) sink.ended();
        break;
      }
      if (bgr.type() != CV_8UC3) cv::cvtColor(bgr, bgr, bgr.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
      auto buffer = std::make_shared<CMSampleBuffer>();
      buffer->image_buffer = make_bgra_pixel_buffer(bgr.data, bgr.cols, bgr.rows, bgr.step[0]);
      sink.deliver(buffer);
      const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(interval_));
      // Advances from the due time and not from now, so small delays do not add up.
      next += interval;
      // Fall behind by no more than one frame: a stall is not caught up in a burst.
      const auto now = std::chrono::steady_clock::now();
      // With an interval of 40 ms, a due time 30 ms in the past is kept and that frame goes out at
      // once; one 100 ms in the past is moved to now.
      if (next < now - interval) next = now;
    }
  } catch (...) {
    if (sink.ended) sink.ended();
  }
  close_source();
}

struct FileSourceDevice::Reader {
  cv::VideoCapture capture;
};

FileSourceDevice::FileSourceDevice(DeviceProperties identity, std::string path)
    : PacedSourceDevice(std::move(identity)), path_(std::move(path)) {
  add_camera_controls(properties);
  // Used when the file yields no frame, so that a device with a problem still has a format.
  int width = 1280, height = 720;
  problem_ = file_problem(path_);
  if (problem_.empty()) {
    cv::VideoCapture probe(path_, cv::CAP_FFMPEG);
    cv::Mat first;
    // Reads a frame as well as opening the file, since the format's size comes from the decoded
    // image.
    if (probe.isOpened() && probe.read(first) && !first.empty()) {
      width = first.cols;
      height = first.rows;
      const double fps = probe.get(cv::CAP_PROP_FPS);
      // A rate that is not finite, not positive or above 240 leaves fps_ at 30, which also keeps
      // 1.0 / fps_ finite.
      if (std::isfinite(fps) && fps > 0 && fps <= 240) fps_ = fps;
    } else {
      problem_ = "the file " + shown_file_name(path_) + " is not a video OpenCV can read";
    }
  }
  set_single_format(properties, width, height, fps_);
}

FileSourceDevice::~FileSourceDevice() { end_delivery(); }

std::optional<NSError> FileSourceDevice::input_error() {
  // Repeats what the constructor found; a file repaired later does not clear the error for this
  // device.
  if (problem_.empty()) return std::nullopt;
  return NSError{-11814, "Cannot Open (no readable video at " + path_ + ")", problem_};
}

bool FileSourceDevice::open_source() {
  reader_ = std::make_unique<Reader>();
  return reader_->capture.open(path_, cv::CAP_FFMPEG);
}

bool FileSourceDevice::read_frame(cv::Mat& bgr) {
  if (reader_->capture.read(bgr) && !bgr.empty()) return true;
  // End of the video: start again from the first frame.
  reader_->capture.release();
  // The reopen is tried once per call, so a file that no longer gives a first frame ends the
  // stream instead of looping here.
  if (!reader_->capture.open(path_, cv::CAP_FFMPEG)) return false;
  return reader_->capture.read(bgr) && !bgr.empty();
}

void FileSourceDevice::close_source() { reader_.reset(); }

PatternSourceDevice::PatternSourceDevice(DeviceProperties identity, int width, int height, double fps)
    : PacedSourceDevice(std::move(identity)), width_(width), height_(height), fps_(fps) {
  add_camera_controls(properties);
  set_single_format(properties, width, height, fps);
}

PatternSourceDevice::~PatternSourceDevice() { end_delivery(); }

bool PatternSourceDevice::open_source() {
  // Numbering restarts with each stream, so its first frame equals make_pattern_frame(width_,
  // height_, 0).
  frame_number_ = 0;
  return true;
}

bool PatternSourceDevice::read_frame(cv::Mat& bgr) {
  bgr = make_pattern_frame(width_, height_, frame_number_++);
  return true;
}

double PatternSourceDevice::frame_interval() {
  // The frame duration the configuration set, as a camera would run at it.
  const double s = CMTimeGetSeconds(properties.activeVideoMinFrameDuration);
  // An active duration of 1/15 s gives about 0.067; an invalid or zero one falls back to the
  // constructor's rate.
  return std::isfinite(s) && s > 0 ? s : 1.0 / fps_;
}

cv::Mat make_pattern_frame(int width, int height, long long frame_number) {
  cv::Mat frame(height, width, CV_8UC3);
  // Blue shifts by 4 per frame and wraps at 256, green rises from 0 in the top row to 255 in the
  // bottom one, and red alternates between 40 and 200 in 32-pixel squares. Row 0, column 10 of
  // frame 2 is (18, 0, 40).
  for (int r = 0; r < height; ++r) {
    auto* row = frame.ptr<cv::Vec3b>(r);
    for (int c = 0; c < width; ++c)
      row[c] = cv::Vec3b(static_cast<uchar>((c + 4 * frame_number) & 0xff), static_cast<uchar>((r * 255) / std::max(1, height - 1)),
                         static_cast<uchar>(((c / 32 + r / 32) % 2) * 160 + 40));
  }
  const int side = std::max(8, height / 8);
  // The square moves 8 pixels per frame and wraps before the right edge. At 1280x720 its side is
  // 90 and the span 1190, so frame 149 puts it at 1192 % 1190 = 2. The max avoids a modulo by zero
  // in narrow frames.
  const int x = static_cast<int>((frame_number * 8) % std::max(1, width - side));
  cv::rectangle(frame, cv::Rect(x, height / 2 - side / 2, side, side), cv::Scalar(255, 255, 255), cv::FILLED);
  cv::putText(frame, std::to_string(frame_number), cv::Point(8, std::max(24, height / 10)), cv::FONT_HERSHEY_SIMPLEX,
              std::max(0.5, height / 480.0), cv::Scalar(0, 0, 0), 2);
  return frame;
}

struct V4l2SourceDevice::Reader {
  cv::VideoCapture capture;
};

V4l2SourceDevice::V4l2SourceDevice(DeviceProperties identity, int index)
    : PacedSourceDevice(std::move(identity)), index_(index) {
  add_camera_controls(properties);
  properties.exposureModes.insert(AVCaptureExposureModeLocked);
  // The camera is not opened here; open_source later asks it for the active size and rate.
  set_single_format(properties, 1280, 720, 30);
}

V4l2SourceDevice::~V4l2SourceDevice() { end_delivery(); }

std::optional<NSError> V4l2SourceDevice::input_error() {
  if (std::filesystem::exists("/dev/video" + std::to_string(index_))) return std::nullopt;
  return NSError{-11814, "Cannot Open (no camera /dev/video" + std::to_string(index_) + ")"};
}

bool V4l2SourceDevice::open_source() {
  reader_ = std::make_unique<Reader>();
  if (!reader_->capture.open(index_, cv::CAP_V4L2)) return false;
  const auto dims = properties.activeFormat ? properties.activeFormat->formatDescription.dimensions : CMVideoDimensions{};
  if (dims.width > 0) {
    // These are requests that the driver may adjust; deliver_loop takes the size from each frame
    // it reads.
    reader_->capture.set(cv::CAP_PROP_FRAME_WIDTH, dims.width);
    reader_->capture.set(cv::CAP_PROP_FRAME_HEIGHT, dims.height);
  }
  const double s = CMTimeGetSeconds(properties.activeVideoMinFrameDuration);
  // OpenCV takes a rate, so a duration of 1/15 s is passed as 15.
  if (std::isfinite(s) && s > 0) reader_->capture.set(cv::CAP_PROP_FPS, 1.0 / s);
  return true;
}

bool V4l2SourceDevice::read_frame(cv::Mat& bgr) { return reader_->capture.read(bgr); }

void V4l2SourceDevice::close_source() { reader_.reset(); }

PublishedSourceDevice::PublishedSourceDevice(const cmio::PublishedCameraInfo& info)
    : PacedSourceDevice(DeviceProperties{}), info_(info) {
  properties.localizedName = info.name;
  properties.uniqueID = info.deviceID;
  properties.modelID = info.model;
  properties.transportType = kTransportTypeVirtual;
  properties.deviceType = *lookup_device_type_constant("AVCaptureDeviceTypeExternal");
  add_camera_controls(properties);
  // A published rate of zero or less is replaced by 30, since the format needs a usable maximum.
  set_single_format(properties, info.width, info.height, info.frameRate > 0 ? info.frameRate : 30.0);
}

PublishedSourceDevice::~PublishedSourceDevice() { end_delivery(); }

bool PublishedSourceDevice::open_source() {
  try {
    reader_ = std::make_unique<cmio::PublishedCameraReader>(info_);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool PublishedSourceDevice::read_frame(cv::Mat& bgr) {
  while (!stop_requested()) {
    // The wait is limited to 200 ms because wake_ cannot interrupt it; end_delivery joins this
    // thread and relies on the loop checking for a stop between waits.
    switch (reader_->readNext(frame_, std::chrono::milliseconds(200))) {
      case cmio::PublishedCameraReader::Result::frame: {
        // Only wraps the memory of frame_; the conversion writes to bgr, so the next readNext can
        // reuse frame_.
        const cv::Mat bgra(frame_.height, frame_.width, CV_8UC4, frame_.bgra.data(), frame_.bytesPerRow);
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        return true;
      }
      case cmio::PublishedCameraReader::Result::gone:
        return false;
      case cmio::PublishedCameraReader::Result::timedOut:
        break;
    }
  }
  return false;
}

void PublishedSourceDevice::close_source() { reader_.reset(); }

}  // namespace standin
