/*
 * Tests the frame server from its queues outward: first the two queues alone, then send_frame() on
 * a server that was not started, then starting and stopping, and last whole streams over local
 * sockets. Frames go from send_frame() through the frame queue to the clients that have joined, so
 * the tests read the greeting or wait for the client count before they rely on a frame arriving.
 * Since the server works beside the test's thread, results are awaited by polling, and stop() runs
 * in a helper thread where a client has to answer the close.
 */
#include "kestrovia/websocket_server.h"

// The sanitizer build of GCC 12 reports a false maybe-uninitialized inside Beast's HTTP parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#pragma GCC diagnostic pop
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "kestrovia/frame_link.h"
#include "peer_process.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using kestrovia::FrameMessage;
using kestrovia::FrameQueue;
using kestrovia::LogLevel;
using kestrovia::OutgoingQueue;
using kestrovia::ServerState;
using kestrovia::WebSocketFrameServer;
namespace fl = kestrovia::frame_link;

// Records what a server logs; declare it before the server so that it outlives it.
class LogCapture {
 public:
  // The sink keeps a pointer to this object. It takes the same lock as the readers below, because
  // lines can arrive from the server's thread while a test is counting.
  void attach(kestrovia::NamedLogger& logger) {
    logger.set_sink([this](LogLevel level, const std::string& text) {
      std::lock_guard lock(mutex_);
      records_.emplace_back(level, text);
    });
  }
  int count(LogLevel level, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [record_level, text] : records_) {
      // rfind with position 0 can match only at the start of the text, so this is a prefix test.
      if (record_level == level && text.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  // Taken before and after a call, the size shows whether that call logged anything.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  // Lines starting with prefix, plus the lines they report as held back.
  long long accounted(LogLevel level, const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // Records of the wanted level are joined one per line, so that the parser for captured
    // standard output serves here too, with an empty lead.
    std::string text;
    for (const auto& [record_level, line] : records_) {
      if (record_level == level) text += line + "\n";
    }
    return accounted_lines(text, "", prefix);
  }

  // Lines of `text` that start with lead + prefix, plus the counts of held-back lines they
  // report.
  static long long accounted_lines(const std::string& text, const std::string& lead,
                                   const std::string& prefix) {
    // Held-back lines are told in two forms. "Suppressed 3 similar lines, the newest: Client
    // connected: a" counts 3, while "Client connected: a (3 similar lines suppressed)" counts 4:
    // the line itself and the three before it.
    const std::string held_back = "Suppressed ";
    const std::string newest = ", the newest: ";
    const std::string counted_end = " similar lines suppressed)";
    long long total = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Drops output of other origin; the lead is cut off before the prefix is compared.
      if (!line.starts_with(lead)) continue;
      line.erase(0, lead.size());
      if (line.starts_with(held_back)) {
        const auto at = line.find(newest);
        // The text after the marker tells which kind was held back. Without this check, suppressed
        // disconnections would be added to the connections.
        if (at != std::string::npos && line.compare(at + newest.size(), prefix.size(), prefix) == 0) {
          // stoll stops at the first character that is not a digit, so "3 similar lines" gives 3.
          total += std::stoll(line.substr(held_back.size()));
        }
      } else if (line.starts_with(prefix)) {
        total += 1;
        // The last " (" is the one that opens the count, even if the line has other parentheses;
        // adding 2 steps over the space and the parenthesis.
        if (line.ends_with(counted_end)) total += std::stoll(line.substr(line.rfind(" (") + 2));
      }
    }
    return total;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> records_;
};

// Takes the width first, whereas cv::Mat takes rows first. The default colour is BGR, so its red
// is 200.
cv::Mat solid(int width, int height, cv::Scalar bgr = {40, 90, 200}) {
  return cv::Mat(height, width, CV_8UC3, bgr);
}

// Random pixels compress badly and so make large packets; the seed makes a frame repeatable and
// different from its neighbours.
cv::Mat noise(int width, int height, unsigned seed) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A running server on a fixed port that no other test takes meanwhile.
std::unique_ptr<WebSocketFrameServer> server_on_fixed_port() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto server = std::make_unique<WebSocketFrameServer>("127.0.0.1", testpeer::fixed_port_candidate(attempt), 85);
    // Candidates that are in use are expected, so their errors are muted. On success an empty sink
    // replaces the muting one, and a caller that wants silence has to set its own again.
    server->logger().set_sink([](LogLevel, const std::string&) {});
    if (server->start()) {
      server->logger().set_sink({});
      return server;
    }
  }
  throw std::runtime_error("no free fixed port");
}

// A synchronous frame link client in the test's thread.
class Client {
 public:
  explicit Client(int port) {
    // Connecting and the handshake both block and throw on failure, so a constructed Client has
    // been upgraded. The greeting is left for the first read().
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    timeval timeout{60, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ws_.handshake("127.0.0.1", "/");
  }

  // The next message, with whether it was text.
  std::pair<std::string, bool> read() {
    beast::flat_buffer buffer;
    // Beast answers pings and close frames inside this call. A client that is not reading
    // therefore does not answer them.
    ws_.read(buffer);
    return {beast::buffers_to_string(buffer.data()), ws_.got_text()};
  }

  fl::FrameHeader read_frame() {
    const auto [message, text] = read();
    EXPECT_FALSE(text);
    const auto packet = fl::parse_packet(
        {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    EXPECT_TRUE(packet.has_value());
    // The expectation above does not end the function, so a message that cannot be parsed returns
    // an empty header here instead of being dereferenced.
    if (!packet) return {};
    const cv::Mat decoded = cv::imdecode(
        std::vector<std::uint8_t>(packet->jpeg.begin(), packet->jpeg.end()), cv::IMREAD_COLOR);
    // The header's size must match the JPEG it travels with, not merely the size that was sent.
    EXPECT_EQ(decoded.cols, static_cast<int>(packet->header.width));
    EXPECT_EQ(decoded.rows, static_cast<int>(packet->header.height));
    return packet->header;
  }

  // The close code the server ends the connection with, reading on until it does.
  int read_until_closed() {
    try {
      for (;;) read();
    } catch (const boost::system::system_error& error) {
      // The loop ends only by an exception. A connection that breaks off without a closing
      // handshake gives -1, which no close code can equal.
      return error.code() == websocket::error::closed ? ws_.reason().code : -1;
    }
  }

  void send_binary(std::size_t size) {
    ws_.binary(true);
    std::string payload(size, '\x5a');
    // The server may close the connection while the message is still being written, so an error
    // here is no failure; the close code read afterwards decides.
    boost::system::error_code ignored;
    ws_.write(net::buffer(payload), ignored);
  }

 private:
  // Declared before the stream, which is built on it and must be destroyed first.
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

TEST(FrameQueue, KeepsTheTwoNewestFramesAndTimesOutWhenEmpty) {
  FrameQueue queue(2);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto frame = std::make_shared<FrameMessage>();
    frame->frame_number = n;
    const auto put = queue.put_replacing_oldest(frame);
    // The queue holds two, so only the third put displaces a frame. Number 1 goes, the size stays
    // at 2, and the takes below give 2 and then 3.
    EXPECT_EQ(put.displaced_oldest, n == 3);
    EXPECT_EQ(put.size, std::min<std::size_t>(n, 2));
  }
  EXPECT_EQ(queue.take(std::chrono::milliseconds(0))->frame_number, 2u);
  EXPECT_EQ(queue.take(std::chrono::milliseconds(0))->frame_number, 3u);
  // An empty queue gives a null pointer after the wait, so a caller has to check the result before
  // using it.
  EXPECT_EQ(queue.take(std::chrono::milliseconds(20)), nullptr);
}

TEST(OutgoingQueue, RefusesFramesBeyondTheLimitButNeverTheGreeting) {
  OutgoingQueue queue(2);
  auto data = std::make_shared<const std::string>("x");
  // Texts do not count towards the limit. Two frames still fit after this one, and another text is
  // accepted while the frames are full.
  queue.push_text(data);
  EXPECT_TRUE(queue.push_frame(data));
  EXPECT_TRUE(queue.push_frame(data));
  EXPECT_FALSE(queue.push_frame(data));
  queue.push_text(data);
  EXPECT_EQ(queue.pending_frames(), 2u);
  queue.pop();  // the greeting
  // Removing a text makes no room for a frame: two are still pending. Only the next pop, which
  // removes a frame, lets one more in.
  EXPECT_FALSE(queue.push_frame(data));
  queue.pop();  // a frame went out
  EXPECT_TRUE(queue.push_frame(data));
  EXPECT_EQ(queue.pending_frames(), 2u);
}

TEST(SendFrame, NumbersAndQueuesFramesWithoutAServer) {
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  const auto before = std::chrono::duration<double>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(server.send_frame(solid(64, 48)));
  EXPECT_TRUE(server.send_frame(solid(32, 16)));
  EXPECT_TRUE(server.send_frame(solid(30, 20)));
  // The count covers the displaced frame too: three were numbered, though only 2 and 3 are left in
  // the queue.
  EXPECT_EQ(server.frame_count(), 3u);
  ASSERT_EQ(server.frame_queue().size(), 2u);
  const auto second = server.frame_queue().take(std::chrono::milliseconds(0));
  const auto third = server.frame_queue().take(std::chrono::milliseconds(0));
  EXPECT_EQ(second->frame_number, 2u);
  EXPECT_EQ(third->frame_number, 3u);
  // The two dimensions differ, so swapping them would be noticed.
  EXPECT_EQ(std::make_pair(second->width, second->height), std::make_pair(32, 16));
  EXPECT_GE(third->timestamp, before);
  const cv::Mat decoded = cv::imdecode(third->jpeg_data, cv::IMREAD_COLOR);
  EXPECT_EQ(decoded.size(), cv::Size(30, 20));
  EXPECT_NEAR(cv::mean(decoded)[2], 200, 3);  // colours survive the encoding
}

TEST(SendFrame, RefusesAnUnencodableImageWithoutUsingANumber) {
  LogCapture log;
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  log.attach(server.logger());
  EXPECT_TRUE(server.send_frame(solid(8, 8)));
  // An empty image fails to encode, and the frame count must stay at 1. The next good frame then
  // becomes number 2, leaving no gap for clients to see.
  EXPECT_FALSE(server.send_frame(cv::Mat()));
  EXPECT_EQ(server.frame_count(), 1u);
  EXPECT_EQ(log.count(LogLevel::ERROR, "Error queueing frame: "), 1);
  EXPECT_TRUE(server.send_frame(solid(8, 8)));
  EXPECT_EQ(server.frame_count(), 2u);
}

TEST(SendFrame, PrintsEveryHundredthFrameOnlyWhenItDisplacesNothing) {
  struct Case {
    bool drain_between_sends;
    std::string expected;
  };
  for (const Case& c : {Case{true, "[WebSocket] Queued frame #100, queue size: 1\n"},
                        Case{false, ""}}) {
    WebSocketFrameServer server("127.0.0.1", 0, 85);
    const cv::Mat frame = solid(8, 8);
    // The first 99 frames set the scene. When drained, the queue is empty and frame 100 is
    // reported with size 1; otherwise it holds two already, frame 100 displaces one and nothing is
    // printed.
    for (int i = 1; i < 100; ++i) {
      server.send_frame(frame);
      if (c.drain_between_sends) server.frame_queue().take(std::chrono::milliseconds(0));
    }
    // Capturing starts only now, so the expected text covers the hundredth call alone.
    testing::internal::CaptureStdout();
    server.send_frame(frame);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(ServerLifecycle, StartsOnceStopsQuietlyWhenStoppedAndRefusesConnectionsAfterStop) {
  LogCapture log;
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  log.attach(server.logger());
  // Stopping a server that was not started must do nothing, not even log.
  server.stop();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(kestrovia::to_string(server.state()), "stopped");

  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.state(), ServerState::RUNNING);
  const int port = server.listening_port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(server.start());  // already running: a warning and nothing else
  EXPECT_EQ(log.count(LogLevel::WARNING, "Server already running or starting"), 1);
  // Still one thread line after two calls of start(), so the second call launched nothing.
  EXPECT_EQ(log.count(LogLevel::INFO, "Server thread started"), 1);

  server.stop();
  EXPECT_EQ(server.state(), ServerState::STOPPED);
  EXPECT_EQ(log.count(LogLevel::INFO, "WebSocket server stopped"), 1);
  EXPECT_EQ(testpeer::connect_local(port), -1);
  // connect_local() restores errno after closing its socket, so this tells a refused connection
  // from other failures.
  EXPECT_EQ(errno, ECONNREFUSED);
  const auto records = log.size();
  server.stop();
  EXPECT_EQ(log.size(), records);
}

TEST(ServerLifecycle, ReportsAPortInUseAndCanStartOnceItIsFree) {
  net::io_context ioc;
  // The acceptor binds and listens as it is constructed, so the port is occupied for as long as
  // this object lives.
  auto blocker = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
  const int port = blocker->local_endpoint().port();

  LogCapture log;
  WebSocketFrameServer server("127.0.0.1", port, 85);
  log.attach(server.logger());
  EXPECT_FALSE(server.start());
  EXPECT_EQ(server.state(), ServerState::STOPPED);
  EXPECT_EQ(log.count(LogLevel::ERROR, "Error in _start_server: "), 1);
  EXPECT_EQ(log.count(LogLevel::ERROR, "Server thread error: "), 1);
  // A failed start does not block the sender: frames are still encoded and queued.
  EXPECT_TRUE(server.send_frame(solid(8, 8)));

  // Releases the port. The same server object must then start, so the failed attempt may not leave
  // it in a half-started state.
  blocker.reset();
  EXPECT_TRUE(server.start());
  EXPECT_EQ(server.listening_port(), port);
  server.stop();
}

TEST(ServerLifecycle, StopRacingStartNeverLeavesAStoppedServerListening) {
  auto owned = server_on_fixed_port();
  WebSocketFrameServer& server = *owned;
  const int port = server.port();
  // The helper ended its own muting, so the sink is set again for the twenty rounds.
  server.logger().set_sink([](LogLevel, const std::string&) {});
  server.stop();
  for (int round = 0; round < 20; ++round) {
    // Either call may win. If stop() comes last the server ends up stopped, otherwise it is
    // running, and both are correct. What must hold is that the state agrees with whether the port
    // accepts a connection.
    std::thread stopper([&] { server.stop(); });
    server.start();
    stopper.join();
    // Connecting waits for both calls to finish, so nothing changes the server between this probe
    // and the state read below. On the fixed port, an accepted connection can only be this
    // server's.
    const int fd = testpeer::connect_local(port);
    if (server.state() == ServerState::STOPPED) {
      EXPECT_EQ(fd, -1) << "round " << round;
    } else {
      EXPECT_EQ(server.state(), ServerState::RUNNING);
      EXPECT_GE(fd, 0) << "round " << round;
    }
    if (fd >= 0) close(fd);
    // Brings each round back to a stopped server, whichever call won.
    server.stop();
  }
}

// A client that connects and drops its connection again and again makes one line of each
// kind per 10 s, not one per handshake.
TEST(ServerLifecycle, ConnectionLinesAreRateLimited) {
  LogCapture log;
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  log.attach(server.logger());
  ASSERT_TRUE(server.start());
  const int port = server.listening_port();
  constexpr int kHandshakes = 200;
  testing::internal::CaptureStdout();
  const auto began = std::chrono::steady_clock::now();
  // The client is destroyed at the end of each pass, which drops the connection without a closing
  // handshake.
  for (int i = 0; i < kHandshakes; ++i) Client client(port);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Waits at most 5 seconds for the server to notice the departures, so that they are logged
  // before the stop.
  for (int i = 0; i < 500 && server.connected_clients() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.stop();
  // Read only after stop(), which reports the counts still held back; reading earlier would lose
  // them from the sum.
  const std::string out = testing::internal::GetCapturedStdout();
  // One line per kind per begun 10 s; the handshakes take far less on any machine.
  const int allowed = 1 + static_cast<int>(took / 10.0) + 1;
  int printed = 0;
  for (std::size_t at = out.find("[WebSocket] Client connected: "); at != std::string::npos;
       at = out.find("[WebSocket] Client connected: ", at + 1)) {
    ++printed;
  }
  EXPECT_GE(printed, 1);
  // If the handshakes took 0.4 s, the limit is 1 + 0 + 1 = 2 lines, far below the 200 connections.
  EXPECT_LE(printed, allowed) << out;
  EXPECT_GE(log.count(LogLevel::INFO, "Client connected: "), 1);
  EXPECT_LE(log.count(LogLevel::INFO, "Client connected: "), allowed);
  EXPECT_GE(log.count(LogLevel::INFO, "Client disconnected: "), 1);
  EXPECT_LE(log.count(LogLevel::INFO, "Client disconnected: "), allowed);
  // What was held back is counted when the server stops: every connection is accounted for.
  // The last may still be in its handshake when the stop comes.
  const long long connected = log.accounted(LogLevel::INFO, "Client connected: ");
  const long long unfinished = log.accounted(LogLevel::DEBUG, "Connection from ");
  // A connection shows up in one of the two counts. With one handshake cut short by the stop, 199
  // + 1 gives 200.
  EXPECT_EQ(connected + unfinished, kHandshakes);
  EXPECT_EQ(log.accounted(LogLevel::INFO, "Client disconnected: ") + unfinished, kHandshakes);
  // Standard output and the log must account for the same number of connections, though they word
  // their lines with different leads.
  EXPECT_EQ(LogCapture::accounted_lines(out, "[WebSocket] ", "Client connected: "), connected)
      << out;
}

TEST(FrameStream, GreetsThenStreamsNumberedFramesAndClosesNormallyAtStop) {
  auto owned = server_on_fixed_port();
  WebSocketFrameServer& server = *owned;
  const int port = server.port();
  std::uint32_t last = 0;
  {
    Client client(port);
    const auto [notice, text] = client.read();
    EXPECT_TRUE(text);
    EXPECT_EQ(notice, fl::ConnectedNotice);
    for (std::uint32_t expected = 1; expected <= 3; ++expected) {
      // The width follows the number (65, 66, 67), so a header paired with another frame's picture
      // would be caught.
      ASSERT_TRUE(server.send_frame(solid(64 + static_cast<int>(expected), 48)));
      const auto header = client.read_frame();
      EXPECT_EQ(header.frame_number, expected);
      EXPECT_EQ(header.width, 64 + expected);
      last = header.frame_number;
    }
    // The client answers the closing handshake while the server stops.
    std::thread stopper([&] { server.stop(); });
    // Must run while stop() is under way in the other thread, since the reply to the close is sent
    // from within this read.
    EXPECT_EQ(client.read_until_closed(), 1000);
    stopper.join();
  }
  EXPECT_EQ(testpeer::connect_local(port), -1);

  ASSERT_TRUE(server.start());
  Client again(port);
  EXPECT_EQ(again.read().first, fl::ConnectedNotice);
  ASSERT_TRUE(server.send_frame(solid(16, 16)));
  // The counter is not reset by a restart, so a client that reconnects does not see old numbers
  // again.
  EXPECT_GT(again.read_frame().frame_number, last);
  server.stop();
}

TEST(FrameStream, DropsFramesTakenWithoutClientsAndSkipsAFrameThatCannotBePacked) {
  LogCapture log;
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  log.attach(server.logger());
  ASSERT_TRUE(server.start());
  // Number 1 goes while nobody listens. The broadcast task takes the next frame only after it
  // has dealt with the previous one, so once number 2 is taken, number 1 is gone for good.
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(server.send_frame(solid(16, 16)));
    // An empty queue shows that the frame was taken, not that its broadcast is over. That is
    // enough for number 1, but number 2 may still be on its way when the client joins.
    ASSERT_TRUE(testpeer::wait_until([&] { return server.frame_queue().size() == 0; }));
  }

  Client client(server.listening_port());
  EXPECT_EQ(client.read().first, fl::ConnectedNotice);
  // A number beyond the header's 32 bits is reported and skipped; the stream goes on.
  auto too_far = std::make_shared<FrameMessage>();
  // This is 2^32, one more than a 32-bit field can hold; cut down to 32 bits it would read as 0.
  // The frame goes straight into the queue, which leaves the server's own counter at 2.
  too_far->frame_number = 4294967296ull;
  too_far->jpeg_data = {0xFF, 0xD8, 0xFF, 0xD9};
  too_far->width = too_far->height = 1;
  server.frame_queue().put_replacing_oldest(too_far);
  // Waiting for the error first means that the frame sent next proves the broadcast went on after
  // it.
  ASSERT_TRUE(testpeer::wait_until(
      [&] { return log.count(LogLevel::ERROR, "Error broadcasting frame: ") == 1; }));
  ASSERT_TRUE(server.send_frame(solid(16, 16)));
  std::uint32_t number = 0;
  // Number 2 may or may not arrive, for the reason given above, so the loop accepts it and reads
  // on to 3. Number 1 must not appear.
  while (number < 3) {
    number = client.read_frame().frame_number;
    ASSERT_NE(number, 1u);
  }
  EXPECT_EQ(number, 3u);
  std::thread stopper([&] { server.stop(); });
  EXPECT_EQ(client.read_until_closed(), 1000);
  stopper.join();
}

TEST(FrameStream, RefusesHandshakesFromWebPagesAndNegotiatesNoCompression) {
  struct Case {
    std::string extra_headers;
    std::string status_line;
  };
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  ASSERT_TRUE(server.start());
  // The first case offers compression and must be accepted without it. The others carry an Origin
  // header, and even the value "null" is refused.
  const Case cases[] = {
      {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n"},
      {"Origin: http://example.com\r\n", "HTTP/1.1 403 Forbidden\r\n"},
      {"Origin: null\r\n", "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const Case& c : cases) {
    const int fd = testpeer::connect_local(server.listening_port());
    ASSERT_GE(fd, 0);
    const std::string head = testpeer::raw_handshake(fd, c.extra_headers);
    EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), c.status_line) << c.extra_headers;
    if (c.status_line.find("101") != std::string::npos) {
      // This is the accept value that RFC 6455 gives for its sample key, the one raw_handshake()
      // sends.
      EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
      EXPECT_EQ(head.find("Sec-WebSocket-Extensions"), std::string::npos);
      const auto notice = testpeer::read_ws_frame(fd);
      EXPECT_EQ(notice.opcode, 1);
      EXPECT_EQ(notice.payload, fl::ConnectedNotice);
    } else {
      char byte;
      // Polled because the client accepted in the first case may not have been removed yet when
      // the next one is refused.
      EXPECT_TRUE(testpeer::wait_until([&] { return server.connected_clients() == 0; }));
      // The refused connection ends after the response and never joins the stream.
      while (recv(fd, &byte, 1, 0) > 0) {
      }
    }
    close(fd);
  }
  server.stop();
}

TEST(FrameStream, ASlowOrMisbehavingClientDoesNotHoldBackTheOthers) {
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  ASSERT_TRUE(server.start());
  const int port = server.listening_port();

  // Completes the handshake, then never reads.
  const int stalled = testpeer::connect_local(port, 4096);
  ASSERT_GE(stalled, 0);
  // With its receive buffer limited and nothing reading after the handshake, data for this client
  // soon piles up on the server's side.
  ASSERT_NE(testpeer::raw_handshake(stalled).find(" 101 "), std::string::npos);
  Client oversize(port);
  Client healthy(port);
  // All three must have joined before the frames start, or the stalled client might miss the load
  // meant for it.
  ASSERT_TRUE(testpeer::wait_until([&] { return server.connected_clients() == 3; }));
  EXPECT_EQ(oversize.read().first, fl::ConnectedNotice);
  EXPECT_EQ(healthy.read().first, fl::ConnectedNotice);

  // One byte over the limit, the smallest message that must be refused.
  oversize.send_binary(WebSocketFrameServer::CLIENT_MESSAGE_LIMIT + 1);
  EXPECT_EQ(oversize.read_until_closed(), 1009);  // message too big

  // Each frame is read before the next is sent, so the healthy client has to get all thirty
  // numbers without a gap. A server that waited for the stalled client would leave this read
  // hanging.
  for (std::uint32_t n = 1; n <= 30; ++n) {
    ASSERT_TRUE(server.send_frame(noise(640, 480, n)));
    EXPECT_EQ(healthy.read_frame().frame_number, n);
  }
  // Only the oversize client is gone; the stalled one is still connected and merely misses frames.
  EXPECT_EQ(server.connected_clients(), 2u);
  close(stalled);
  server.stop();
}

}  // namespace
