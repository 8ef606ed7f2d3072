// The real frame outputs behind the runner's interfaces: the WebSocket frame server and the
// Windows shared-memory virtual camera.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "constants.h"
#include "kestrovia/session/frame_outputs.h"
#include "kestrovia/websocket_server.h"
#include "kestrovia/windows_virtualcam.h"

namespace kestrovia {

class WebSocketFrameOutput : public FrameServer {
 public:
  // Port 0 listens on a port the system chooses (tests).
  explicit WebSocketFrameOutput(const std::string& host = "127.0.0.1", int port = 8765, int jpeg_quality = 85)
      : server_(host, port, jpeg_quality) {}
  bool start() override { return server_.start(); }
  void send_frame(const cv::Mat& frame) override { server_.send_frame(frame); }
  void stop() override { server_.stop(); }
  std::optional<int> port() const override {
    const int listening = server_.listening_port();
    return listening != 0 ? listening : server_.port();
  }
  WebSocketFrameServer& server() { return server_; }

 private:
  WebSocketFrameServer server_;
};

class WindowsVirtualCameraSink : public VirtualCameraSink {
 public:
  WindowsVirtualCameraSink(int width, int height, int fps) : camera_(width, height, fps) {}
  std::optional<std::string> backend() const override { return camera_.backend(); }
  int width() const override { return camera_.width(); }
  int height() const override { return camera_.height(); }
  void send(const cv::Mat& rgb) override { camera_.send(rgb); }
  void sleep_until_next_frame() override { camera_.sleep_until_next_frame(); }
  void close() override { camera_.close(); }

 private:
  WindowsVirtualCamera camera_;
};

// The sink class of the platform: the Windows virtual camera on Windows (saying so once per
// process); elsewhere none, as this build has no virtual-camera output library.
VirtualCameraOpener platform_virtual_camera(const Constants& constants);

}  // namespace kestrovia
