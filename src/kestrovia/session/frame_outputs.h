// The two ways annotated frames leave a session: the local frame server (macOS) and the
// virtual camera sink. The runner sees them through these interfaces; the real ones wrap
// WebSocketFrameServer and the platform's sink, tests put recording fakes in place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace kestrovia {

class FrameServer {
 public:
  virtual ~FrameServer() = default;
  // True when the server is up and listening.
  virtual bool start() = 0;
  // Queues a BGR image for the clients; never fails.
  virtual void send_frame(const cv::Mat& frame) = 0;
  virtual void stop() = 0;
  // The port the server listens on while it runs, else the one it was asked for; none when
  // the server does not tell.
  virtual std::optional<int> port() const { return std::nullopt; }
};

class VirtualCameraSink {
 public:
  virtual ~VirtualCameraSink() = default;
  // The back end in use, or none when the sink does not say.
  virtual std::optional<std::string> backend() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // One RGB image of exactly height() x width(), 8 bits a channel.
  virtual void send(const cv::Mat& rgb) = 0;
  // Waits until the next frame is due at the sink's rate.
  virtual void sleep_until_next_frame() = 0;
  virtual void close() = 0;
};

// Opens a sink for frames of width x height at fps; throws when none can be opened.
using VirtualCameraOpener = std::function<std::unique_ptr<VirtualCameraSink>(int width, int height, int fps)>;

}  // namespace kestrovia
