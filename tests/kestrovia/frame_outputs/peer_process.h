// Small helpers for tests that talk to real peers: a child process with a line-reading pipe,
// plain TCP sockets, and waiting for a condition.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testpeer {

inline constexpr const char* PYTHON = "/usr/bin/python3";

inline std::string source_path(const std::string& relative) {
  return std::string(KESTROVIA_SOURCE_DIR) + "/" + relative;
}

// Polls the condition until it holds or the timeout passes; returns its last value.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Tests that must listen on the same port twice take one outside the system's range of
// ephemeral ports (32768 and up), where no port-0 bind or outgoing connection of another test
// can take it in between. Candidates differ between processes and between attempts.
inline int fixed_port_candidate(int attempt) {
  return 20000 + static_cast<int>((static_cast<long>(getpid()) * 7919 + attempt * 131) % 10000);
}

// A child process whose standard output is read line by line.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      execv(args[0], args.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    fd_ = pipe_fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line without its end, or none at the end of the output or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poll_fd{fd_, POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The exit status, waiting for the end.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
};

// A connected TCP socket to 127.0.0.1:port, or -1 with errno set.
inline int connect_local(int port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Reads exactly n bytes; fewer when the peer closes or the read times out.
inline std::string receive_exactly(int fd, std::size_t n) {
  std::string bytes;
  while (bytes.size() < n) {
    char chunk[65536];
    const ssize_t got = recv(fd, chunk, std::min(sizeof chunk, n - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Sends an upgrade request with the RFC 6455 sample key and returns the response head.
inline std::string raw_handshake(int fd, const std::string& extra_headers = "") {
  send_all(fd,
           "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n" +
               extra_headers + "\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

// One WebSocket frame from the server (unmasked): its opcode and payload; opcode -1 at the end.
struct WsFrame {
  int opcode = -1;
  std::string payload;
};

inline WsFrame read_ws_frame(int fd) {
  const std::string head = receive_exactly(fd, 2);
  if (head.size() < 2) return {};
  WsFrame frame;
  frame.opcode = static_cast<unsigned char>(head[0]) & 0x0F;
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
  if (length == 126 || length == 127) {
    const std::string extended = receive_exactly(fd, length == 126 ? 2 : 8);
    length = 0;
    for (unsigned char byte : extended) length = (length << 8) | byte;
  }
  frame.payload = receive_exactly(fd, length);
  if (frame.payload.size() < length) return {};
  return frame;
}

}  // namespace testpeer
