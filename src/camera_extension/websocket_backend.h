// The extension's end of the frame link: a WebSocket client that connects to the app's frame
// server, keeps the newest accepted frame and reconnects 1.0 s after every failure, for as long
// as it exists. All connection work runs on its own serial thread "com.kestrovia.websocket".
// Every change of the connection and every refused frame goes to its log, at most one line of
// each kind per RateLimitedLog::WINDOW.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "camera_extension/frame_pump.h"
#include "camera_extension/latest_frame.h"
#include "camera_extension/rate_limited_log.h"

namespace kestrovia::camera_extension {

enum class ConnectionStateKind { disconnected, connecting, connected, error };

struct WebSocketConnectionState {
  ConnectionStateKind kind = ConnectionStateKind::disconnected;
  std::string errorDescription;  // only for `error`

  // "disconnected", "connecting", "connected" or "error(<description>)".
  std::string text() const;
};

// The frame server address does not make a valid "ws://host:port" URL.
class InvalidWebSocketURL : public std::runtime_error {
 public:
  InvalidWebSocketURL() : std::runtime_error("Invalid WebSocket URL") {}
};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnvironment(const char* name);

// "ws://<host>:<port>" after the KESTROVIA_WS_HOST / KESTROVIA_WS_PORT overrides. A port
// override must be an optional sign and decimal digits fitting 64 bits, else it is ignored.
// Throws InvalidWebSocketURL when the host holds characters a URL host cannot or the port is
// outside 0..65535.
std::string resolveServerURL(const std::string& host, std::int64_t port,
                             const EnvironmentLookup& environment = processEnvironment);

class WebSocketBackend : public FrameSource {
 public:
  static constexpr std::chrono::milliseconds RECONNECT_DELAY{1000};
  static constexpr std::chrono::milliseconds REQUEST_TIMEOUT{2000};
  // A connection that brings nothing, not even the server's pings, for this long is dropped.
  static constexpr std::chrono::milliseconds IDLE_TIMEOUT{10000};
  // A larger message ends the connection.
  static constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

  // Starts connecting at once and does not wait. Throws InvalidWebSocketURL. An empty log
  // writes nothing.
  WebSocketBackend(const std::string& host, std::int64_t port,
                   const EnvironmentLookup& environment = processEnvironment,
                   LogSink log = {});
  // Closes the connection with code 1001 (going away) and waits for its thread.
  ~WebSocketBackend() override;
  WebSocketBackend(const WebSocketBackend&) = delete;
  WebSocketBackend& operator=(const WebSocketBackend&) = delete;

  // Copies the newest frame into locked 32-bit BGRA pixel memory; any thread.
  bool copyLatestFrame(std::uint8_t* destination, std::size_t bytes_per_row,
                       std::size_t rows) const override {
    return frames_.copyLatestFrame(destination, bytes_per_row, rows);
  }

  const std::string& serverURL() const { return serverURL_; }
  WebSocketConnectionState connectionState() const;
  // Reconnects scheduled since the last answered ping.
  std::int64_t reconnectAttempts() const;
  std::uint32_t lastFrameNumber() const { return frames_.lastFrameNumber(); }
  std::uint64_t decodeCount() const { return frames_.decodeCount(); }

 private:
  class Link;
  void logRefusal(const FrameOutcome& outcome);

  std::string serverURL_;
  RateLimitedLog log_;
  LatestFrame frames_;
  mutable std::mutex status_mutex_;  // snapshot of the link's state for readers
  WebSocketConnectionState status_;
  std::int64_t reconnect_attempts_ = 0;
  std::unique_ptr<Link> link_;
  std::thread thread_;
};

}  // namespace kestrovia::camera_extension
