// Local WebSocket frame server: encodes each frame as JPEG on the caller's thread, queues it
// (two at most, the oldest dropped) and broadcasts it from its own thread "WebSocketServer" to
// every connected client of the frame link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "kestrovia/jpeg_encoder.h"

namespace kestrovia {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// A named logger. With no sink set, warnings and errors go to standard error as their text
// alone and lower levels are dropped. Thread-safe.
class NamedLogger {
 public:
  using Sink = std::function<void(LogLevel, const std::string&)>;

  explicit NamedLogger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Replaces the default output; an empty sink restores it.
  void set_sink(Sink sink);

  void log(LogLevel level, const std::string& text);
  void debug(const std::string& text) { log(LogLevel::DEBUG, text); }
  void info(const std::string& text) { log(LogLevel::INFO, text); }
  void warning(const std::string& text) { log(LogLevel::WARNING, text); }
  void error(const std::string& text) { log(LogLevel::ERROR, text); }

 private:
  std::string name_;
  std::mutex mutex_;
  Sink sink_;
};

// One encoded frame on its way from send_frame to the broadcast.
struct FrameMessage {
  std::vector<std::uint8_t> jpeg_data;
  std::uint64_t frame_number = 0;
  double timestamp = 0.0;  // wall clock, seconds since the Unix epoch, read after encoding
  int width = 0;
  int height = 0;
};

// Thread-safe FIFO of at most `capacity` frames; a put into a full queue drops the oldest.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}

  struct PutResult {
    bool displaced_oldest = false;
    std::size_t size = 0;  // frames in the queue after the put
  };

  PutResult put_replacing_oldest(std::shared_ptr<const FrameMessage> frame);
  // The oldest frame, or null when none arrives within the timeout.
  std::shared_ptr<const FrameMessage> take(std::chrono::milliseconds timeout);
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<std::shared_ptr<const FrameMessage>> frames_;
};

// What waits to be written to one client. A frame is refused while `frame_limit` frames are
// already pending (the one being written counts), so a slow reader never makes the server
// buffer without bound; control text such as the greeting is always accepted.
class OutgoingQueue {
 public:
  struct Message {
    std::shared_ptr<const std::string> data;
    bool text = false;
  };

  explicit OutgoingQueue(std::size_t frame_limit) : frame_limit_(frame_limit) {}

  void push_text(std::shared_ptr<const std::string> data);
  bool push_frame(std::shared_ptr<const std::string> data);  // false: skipped
  bool empty() const { return messages_.empty(); }
  const Message& front() const { return messages_.front(); }
  void pop();
  std::size_t pending_frames() const { return pending_frames_; }

 private:
  std::size_t frame_limit_;
  std::size_t pending_frames_ = 0;
  std::deque<Message> messages_;
};

enum class ServerState { STOPPED, STARTING, RUNNING, STOPPING };
std::string_view to_string(ServerState state);  // "stopped", "starting", "running", "stopping"

class WebSocketFrameServer {
 public:
  static constexpr std::size_t QUEUE_CAPACITY = 2;
  // Frames that may wait for one client, the one being written included.
  static constexpr std::size_t CLIENT_FRAME_LIMIT = 2;
  // Largest message a client may send; the server discards client messages anyway.
  static constexpr std::size_t CLIENT_MESSAGE_LIMIT = 64 * 1024;
  static constexpr std::chrono::seconds PING_INTERVAL{5};
  static constexpr std::chrono::seconds PING_TIMEOUT{10};
  static constexpr std::chrono::milliseconds STOP_WAIT{5000};

  // Port 0 listens on a free port chosen by the system (see listening_port).
  explicit WebSocketFrameServer(std::string host = "127.0.0.1", int port = 8765,
                                int jpeg_quality = 85);
  ~WebSocketFrameServer();  // stops and waits for every server thread it made
  WebSocketFrameServer(const WebSocketFrameServer&) = delete;
  WebSocketFrameServer& operator=(const WebSocketFrameServer&) = delete;

  // Starts the server thread and waits until it listens or fails. Returns true when the
  // server is listening; on a failed listen the errors are logged, the state is STOPPED again
  // and a later start may retry. A start in any state but STOPPED logs a warning and changes
  // nothing.
  bool start();

  // Ends the server thread, waiting at most STOP_WAIT; STOPPED when it returns.
  void stop();

  // Encodes the BGR image and queues it. False when it was not queued. Any thread, any state.
  bool send_frame(const cv::Mat& frame);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int jpeg_quality() const { return jpeg_quality_; }
  ServerState state() const { return state_.load(); }
  std::uint64_t frame_count() const { return frame_count_.load(); }
  FrameQueue& frame_queue() { return frame_queue_; }
  NamedLogger& logger() { return logger_; }

  // The bound port while running, else 0.
  int listening_port() const { return listening_port_.load(); }
  // Clients that completed the handshake and are registered for the stream.
  std::size_t connected_clients() const { return connected_clients_.load(); }

 private:
  class Run;
  friend class Run;

  void reap_finished_threads();

  const std::string host_;
  const int port_;
  const int jpeg_quality_;
  std::mutex encoder_mutex_;  // send_frame may be called from several threads
  JpegEncoder encoder_;
  FrameQueue frame_queue_{QUEUE_CAPACITY};
  std::atomic<ServerState> state_{ServerState::STOPPED};
  std::atomic<std::uint64_t> frame_count_{0};
  NamedLogger logger_{"Kestrovia.WebSocket"};
  std::atomic<int> listening_port_{0};
  std::atomic<std::size_t> connected_clients_{0};

  std::mutex control_mutex_;  // start and stop
  std::shared_ptr<Run> run_;  // the latest run, kept after stop
  std::thread server_thread_;
  // Threads whose stop timed out; each finishes its own clean-up and is joined later.
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> lingering_;
};

}  // namespace kestrovia
