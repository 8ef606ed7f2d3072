// The frame server against real clients: Debian's python3-websockets and a raw socket.
#include "kestrovia/websocket_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "kestrovia/frame_link.h"
#include "peer_process.h"

namespace {

using kestrovia::WebSocketFrameServer;
using testpeer::ChildProcess;

const std::string CLIENT = testpeer::source_path("tests/kestrovia/frame_outputs/ws_client.py");

// Two lowercase digits per byte, high half first, so '{' (0x7B) becomes "7b". The loop variable is
// unsigned because a negative char would index before the digit table.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Seconds since the epoch from the system clock, the scale on which the frame timestamps are
// compared.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct FrameLine {
  unsigned long number = 0;
  double timestamp = 0;
  int width = 0, height = 0, jpeg_width = 0, jpeg_height = 0;
  int r = 0, g = 0, b = 0;
};

// Expects the word "frame" and nine numbers. An empty line, as after a read that timed out, fails
// the check on the word but still returns zeros, so the caller's own checks go on and report as
// well.
FrameLine parse_frame_line(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  FrameLine f;
  in >> word >> f.number >> f.timestamp >> f.width >> f.height >> f.jpeg_width >> f.jpeg_height >>
      f.r >> f.g >> f.b;
  EXPECT_EQ(word, "frame") << line;
  return f;
}

std::unique_ptr<ChildProcess> python_client(int port, int frames,
                                            std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {testpeer::PYTHON, CLIENT,
                                   "ws://127.0.0.1:" + std::to_string(port) + "/",
                                   std::to_string(frames)};
  argv.insert(argv.end(), options.begin(), options.end());
  return std::make_unique<ChildProcess>(argv);
}

// Reads the opening lines of a client: no compression extension, then the exact greeting.
void expect_greeting(ChildProcess& client) {
  // A missing line becomes "<no line>", so a client that died or hung shows up as a readable
  // mismatch.
  EXPECT_EQ(client.read_line().value_or("<no line>"), "open none");
  // The client reports the greeting in hex, which lets the comparison cover each byte without
  // depending on quoting.
  EXPECT_EQ(client.read_line().value_or("<no line>"), "notice " + hex(kestrovia::frame_link::ConnectedNotice));
}

TEST(FrameServerWithPythonClients, TwoClientsReceiveTheSameNumberedFramesInTheirColours) {
  // Port 0 lets the system choose a free port, which listening_port() gives once the server has
  // started.
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  ASSERT_TRUE(server.start());
  auto quiet = python_client(server.listening_port(), 4);
  auto chatty = python_client(server.listening_port(), 4, {"--chatter"});
  // Both greetings are awaited before the first frame is sent. A frame broadcast before a client
  // has joined would not reach it, and its numbers would then not begin at 1.
  expect_greeting(*quiet);
  expect_greeting(*chatty);

  struct Sent {
    int width, height;
    cv::Scalar bgr;
  };
  // Flat colours survive JPEG almost unchanged, which permits the tolerance of 3 below. The sizes
  // include an odd one, 33 by 17.
  const Sent frames[] = {{320, 240, {40, 90, 200}},
                         {64, 48, {255, 255, 255}},
                         {1280, 720, {10, 200, 30}},
                         {33, 17, {0, 0, 0}}};
  unsigned long number = 0;
  for (const Sent& sent : frames) {
    const double before = wall_now();
    ASSERT_TRUE(server.send_frame(cv::Mat(sent.height, sent.width, CV_8UC3, sent.bgr)));
    ++number;
    // Both clients must report a frame before the next one is sent, so no frame is displaced in
    // the queue and the numbers stay consecutive.
    for (ChildProcess* client : {quiet.get(), chatty.get()}) {
      const FrameLine got = parse_frame_line(client->read_line().value_or(""));
      EXPECT_EQ(got.number, number);
      EXPECT_GE(got.timestamp, before - 1e-3);
      EXPECT_LE(got.timestamp, wall_now());
      EXPECT_EQ(got.width, sent.width);
      EXPECT_EQ(got.height, sent.height);
      EXPECT_EQ(got.jpeg_width, sent.width);
      EXPECT_EQ(got.jpeg_height, sent.height);
      // The scalar is in BGR order, so red is element 2. For the first frame the client must see
      // red near 200 and blue near 40; swapped channels would miss by 160.
      EXPECT_NEAR(got.r, sent.bgr[2], 3);
      EXPECT_NEAR(got.g, sent.bgr[1], 3);
      EXPECT_NEAR(got.b, sent.bgr[0], 3);
    }
  }
  EXPECT_EQ(quiet->read_line().value_or(""), "closed 1000");
  EXPECT_EQ(chatty->read_line().value_or(""), "closed 1000");
  EXPECT_EQ(quiet->wait(), 0);
  EXPECT_EQ(chatty->wait(), 0);
  // The server notices a departure in its own time, after the client process may already have
  // ended, hence the polling.
  EXPECT_TRUE(testpeer::wait_until([&] { return server.connected_clients() == 0; }));
  server.stop();
}

TEST(FrameServerWithPythonClients, RefusesAWebPageOriginAndServesAgainAfterARestart) {
  std::unique_ptr<WebSocketFrameServer> owned;
  // A candidate port that is in use makes start() fail; that server is dropped and the next
  // candidate tried. The fixed port matters because the test listens on it again after stop().
  for (int attempt = 0; attempt < 100 && !owned; ++attempt) {
    owned = std::make_unique<WebSocketFrameServer>("127.0.0.1", testpeer::fixed_port_candidate(attempt), 85);
    owned->logger().set_sink([](kestrovia::LogLevel, const std::string&) {});
    if (!owned->start()) owned.reset();
  }
  ASSERT_TRUE(owned);
  WebSocketFrameServer& server = *owned;
  const int port = server.port();

  auto browser_like = python_client(port, 1, {"--origin", "https://example.com"});
  EXPECT_EQ(browser_like->read_line().value_or(""), "rejected 403");

  auto watcher = python_client(port, 1, {"--wait-close"});
  expect_greeting(*watcher);
  ASSERT_TRUE(server.send_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
  // Kept to show below that the numbering outlives a stop.
  const unsigned long last = parse_frame_line(watcher->read_line().value_or("")).number;
  server.stop();
  EXPECT_EQ(watcher->read_line().value_or(""), "closed 1000");
  EXPECT_EQ(testpeer::connect_local(port), -1);

  // The same object on the same port, numbering going on.
  WebSocketFrameServer blocker_check("127.0.0.1", port, 85);
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.listening_port(), port);
  // This second server was only constructed earlier; it tries to listen now, while the first one
  // holds the port.
  EXPECT_FALSE(blocker_check.start());  // the port is taken, and that is reported
  auto again = python_client(port, 1);
  expect_greeting(*again);
  ASSERT_TRUE(server.send_frame(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3))));
  EXPECT_GT(parse_frame_line(again->read_line().value_or("")).number, last);
  EXPECT_EQ(again->read_line().value_or(""), "closed 1000");
  server.stop();
}

TEST(FrameServerKeepAlive, DropsAClientThatLeavesAPingUnansweredAndKeepsTheOthers) {
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  ASSERT_TRUE(server.start());
  const int port = server.listening_port();
  auto answering = python_client(port, 1, {"--wait-close"});
  expect_greeting(*answering);

  // A raw socket is used because a WebSocket library would answer pings by itself.
  const int silent = testpeer::connect_local(port);
  ASSERT_GE(silent, 0);
  ASSERT_NE(testpeer::raw_handshake(silent).find(" 101 "), std::string::npos);
  EXPECT_EQ(testpeer::read_ws_frame(silent).payload, kestrovia::frame_link::ConnectedNotice);

  // The silent client reads but never answers: a ping comes, then the server ends the
  // connection.
  bool pinged = false;
  for (;;) {
    // Reading a frame sends nothing back, so a ping stays unanswered.
    const auto frame = testpeer::read_ws_frame(silent);
    if (frame.opcode == 0x9) pinged = true;
    // Opcode 8 is a close frame, and -1 stands for the end of the connection or a read that timed
    // out. The client count checked below tells a real drop from a mere timeout.
    if (frame.opcode == -1 || frame.opcode == 0x8) break;
  }
  EXPECT_TRUE(pinged);
  close(silent);

  // By then the answering client has seen at least two pings of its own and is still served.
  ASSERT_TRUE(testpeer::wait_until([&] { return server.connected_clients() == 1; }));
  // The remaining client must still get frames, not just be counted.
  ASSERT_TRUE(server.send_frame(cv::Mat(16, 16, CV_8UC3, cv::Scalar(9, 9, 9))));
  EXPECT_EQ(parse_frame_line(answering->read_line().value_or("")).width, 16);
  server.stop();
  EXPECT_EQ(answering->read_line().value_or(""), "closed 1000");
}

}  // namespace
