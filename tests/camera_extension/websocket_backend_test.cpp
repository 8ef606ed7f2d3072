/*
 * Checks how the frame client finds its server and how it behaves while servers come and go. The
 * address tests use an invented environment and need no network, while the link tests connect a
 * WebSocketBackend to a real WebSocketFrameServer on the loopback address. Connection state and
 * frames change on other threads, so those tests poll with eventually and deliver_frame instead of
 * expecting a result right after a call. A server has to be started before its port can be read
 * and handed to a backend.
 */
#include "camera_extension/websocket_backend.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kestrovia/websocket_server.h"
#include "test_images.h"

namespace {

using kestrovia::WebSocketFrameServer;
using kestrovia::camera_extension::ConnectionStateKind;
using kestrovia::camera_extension::EnvironmentLookup;
using kestrovia::camera_extension::InvalidWebSocketURL;
using kestrovia::camera_extension::resolveServerURL;
using kestrovia::camera_extension::WebSocketBackend;
using kestrovia::camera_extension::WebSocketConnectionState;

// The returned function owns its map, so it can outlive this call. An absent name gives nullopt,
// which makes resolveServerURL keep the built-in host or port.
EnvironmentLookup fake_environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Every lookup finds nothing, so variables set on the machine that runs the tests cannot redirect
// a backend.
const EnvironmentLookup no_environment = fake_environment({});

// Waits for a condition of another thread; generous, since the machine may be loaded.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition runs on the calling thread and is tried before the deadline is looked at, so one
  // that already holds returns at once. A slow condition can overrun the limit, since the time is
  // checked only between calls.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ServerURL, EnvironmentOverrides) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* expected;
  };
  // The port must be a decimal integer as a whole, with at most one leading plus sign; otherwise
  // the built-in port stays. "90a0" therefore gives 8765 and not 90, and a number too long for an
  // integer is treated the same way. Zero is accepted as it stands.
  const std::array<Case, 11> cases{{
      {{}, "ws://127.0.0.1:8765"},
      {{{"KESTROVIA_WS_PORT", "9000"}}, "ws://127.0.0.1:9000"},
      {{{"KESTROVIA_WS_PORT", "+9000"}}, "ws://127.0.0.1:9000"},
      {{{"KESTROVIA_WS_PORT", "90a0"}}, "ws://127.0.0.1:8765"},
      {{{"KESTROVIA_WS_PORT", " 9000"}}, "ws://127.0.0.1:8765"},
      {{{"KESTROVIA_WS_PORT", "9000 "}}, "ws://127.0.0.1:8765"},
      {{{"KESTROVIA_WS_PORT", ""}}, "ws://127.0.0.1:8765"},
      {{{"KESTROVIA_WS_PORT", "+-9000"}}, "ws://127.0.0.1:8765"},
      {{{"KESTROVIA_WS_PORT", "99999999999999999999"}}, "ws://127.0.0.1:8765"},
      {{{"KESTROVIA_WS_HOST", "localhost"}, {"KESTROVIA_WS_PORT", "0"}}, "ws://localhost:0"},
      {{{"KESTROVIA_WS_HOST", ""}}, "ws://:8765"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The outer macro turns an exception into a failure of this one case, so the remaining cases
    // still run.
    EXPECT_NO_THROW(EXPECT_EQ(resolveServerURL("127.0.0.1", 8765, fake_environment(c.environment)),
                              c.expected));
  }
}

TEST(ServerURL, InvalidAddressesFailCreation) {
  // "-1" and "70000" are well-formed integers, so they do not fall back to 8765 as "90a0" does;
  // being outside the port range, they make the constructor throw.
  const std::array<std::map<std::string, std::string>, 5> cases{{
      {{"KESTROVIA_WS_HOST", "bad host"}},
      {{"KESTROVIA_WS_HOST", "a/b"}},
      {{"KESTROVIA_WS_HOST", "a?b"}},
      {{"KESTROVIA_WS_PORT", "-1"}},
      {{"KESTROVIA_WS_PORT", "70000"}},
  }};
  for (const auto& environment : cases) {
    // Each map here has exactly one entry, which begin() relies on; an empty map would have
    // nothing to read.
    SCOPED_TRACE(environment.begin()->second);
    try {
      WebSocketBackend backend("127.0.0.1", 8765, fake_environment(environment));
      ADD_FAILURE() << "created " << backend.serverURL();
    } catch (const InvalidWebSocketURL& error) {
      EXPECT_STREQ(error.what(), "Invalid WebSocket URL");
    }
  }
}

TEST(ConnectionStateText, Forms) {
  EXPECT_EQ(WebSocketConnectionState{}.text(), "disconnected");
  EXPECT_EQ((WebSocketConnectionState{ConnectionStateKind::connecting, {}}.text()), "connecting");
  EXPECT_EQ((WebSocketConnectionState{ConnectionStateKind::connected, {}}.text()), "connected");
  // The detail text shows up in parentheses after the error kind; the retry test below depends on
  // this "error(" prefix.
  EXPECT_EQ((WebSocketConnectionState{ConnectionStateKind::error, "Connection refused"}.text()),
            "error(Connection refused)");
}

// In OpenCV's blue, green, red order. Frames may come back slightly changed by compression, so
// they are compared with a tolerance and not exactly.
const cv::Scalar GREEN{40, 200, 60};

// Sends frames until the backend has accepted one with a number above `above`.
bool deliver_frame(WebSocketFrameServer& server, WebSocketBackend& backend, std::uint32_t above,
                   const cv::Mat& frame) {
  // Each poll sends the frame again, so one that gets lost while the link settles does not fail
  // the test. Several may be sent before one is seen, so the accepted number can be well past
  // above + 1.
  return eventually([&] {
    server.send_frame(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return backend.lastFrameNumber() > above;
  });
}

TEST(FrameLinkWithServer, ReceivesFramesAndConfirmsTheConnection) {
  // Port 0 lets the system choose a free port, which listening_port() reports once the server has
  // started. Tests running side by side therefore do not compete for a fixed one.
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  ASSERT_TRUE(server.start());
  const int port = server.listening_port();
  // The environment's port wins over the built-in one.
  WebSocketBackend backend("127.0.0.1", 8765,
                           fake_environment({{"KESTROVIA_WS_PORT", "+" + std::to_string(port)}}));
  EXPECT_EQ(backend.serverURL(), "ws://127.0.0.1:" + std::to_string(port));

  // The server's client count and the backend's state are updated on separate sides of the link,
  // so seeing one does not imply the other and both are awaited.
  ASSERT_TRUE(eventually([&] { return server.connected_clients() == 1; }));
  ASSERT_TRUE(eventually(
      [&] { return backend.connectionState().kind == ConnectionStateKind::connected; }));
  EXPECT_EQ(backend.reconnectAttempts(), 0);

  // The green block covers only the top left quarter, so (10, 10) and (150, 110) must differ. A
  // flipped picture or swapped blue and red channels would fail one of the two checks.
  const cv::Mat frame = test_images::two_tone(160, 120, 80, 60, GREEN, cv::Scalar(200, 30, 30));
  ASSERT_TRUE(deliver_frame(server, backend, 0, frame));
  std::vector<std::uint8_t> buffer(160 * 4 * 120, 0);
  ASSERT_TRUE(backend.copyLatestFrame(buffer.data(), 160 * 4, 120));
  EXPECT_TRUE(test_images::near(test_images::pixel(buffer, 160 * 4, 10, 10), GREEN));
  EXPECT_TRUE(test_images::near(test_images::pixel(buffer, 160 * 4, 150, 110),
                                cv::Scalar(200, 30, 30)));

  // The frame numbers the backend keeps only grow.
  const auto first = backend.lastFrameNumber();
  ASSERT_TRUE(deliver_frame(server, backend, first, frame));
}

TEST(FrameLinkWithServer, RetriesUntilAServerAppearsAndStartsAfreshWithANewOne) {
  int port = 0;
  {
    // This server only finds a free port; leaving the scope gives it up again, so the backend
    // starts with an address where nobody listens.
    WebSocketFrameServer probe("127.0.0.1", 0, 85);
    ASSERT_TRUE(probe.start());
    port = probe.listening_port();
  }
  WebSocketBackend backend("127.0.0.1", port, no_environment);

  // Nobody listens: the backend keeps retrying and holds no frame.
  ASSERT_TRUE(eventually([&] { return backend.reconnectAttempts() >= 2; }));
  EXPECT_EQ(backend.connectionState().kind, ConnectionStateKind::error);
  // rfind with position 0 matches only at the very start. The rest of the text is left open, since
  // the message for a failed connection differs between systems.
  EXPECT_EQ(backend.connectionState().text().rfind("error(", 0), 0u);

  const cv::Mat frame(90, 120, CV_8UC3, GREEN);
  std::uint32_t before_restart = 0;
  {
    WebSocketFrameServer server("127.0.0.1", port, 85);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually(
        [&] { return backend.connectionState().kind == ConnectionStateKind::connected; }));
    // Connecting resets the count, which had reached at least 2.
    EXPECT_EQ(backend.reconnectAttempts(), 0);
    // Waiting for a number above 10 leaves room for the comparison at the end, where the new
    // server's numbering must be seen to have started again from a low value.
    ASSERT_TRUE(deliver_frame(server, backend, 10, frame));
    before_restart = backend.lastFrameNumber();
  }

  // The server went away: the stored frame goes with the connection.
  ASSERT_TRUE(eventually([&] { return backend.lastFrameNumber() == 0; }));
  std::vector<std::uint8_t> buffer(120 * 4 * 90, 0);
  EXPECT_FALSE(backend.copyLatestFrame(buffer.data(), 120 * 4, 90));

  // A new server numbers from 1 again, and its frames are accepted.
  WebSocketFrameServer server("127.0.0.1", port, 85);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.connected_clients() == 1; }));
  // Passing 0 accepts any frame of the new server. A backend that still held the old number as its
  // minimum would turn away the first ones.
  ASSERT_TRUE(deliver_frame(server, backend, 0, frame));
  EXPECT_LT(backend.lastFrameNumber(), before_restart);
  EXPECT_TRUE(backend.copyLatestFrame(buffer.data(), 120 * 4, 90));
}

TEST(FrameLinkWithServer, DestroyingTheBackendClosesItsConnection) {
  WebSocketFrameServer server("127.0.0.1", 0, 85);
  ASSERT_TRUE(server.start());
  {
    WebSocketBackend backend("127.0.0.1", server.listening_port(), no_environment);
    // The connection must be seen first, or the wait for zero clients below could succeed before
    // the backend had ever connected.
    ASSERT_TRUE(eventually([&] { return server.connected_clients() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return server.connected_clients() == 0; }));

  // A backend still retrying against nobody also ends promptly.
  server.stop();
  // The unique_ptr lets the test choose the moment of destruction: after a first failed attempt,
  // while the backend is still trying.
  auto retrying = std::make_unique<WebSocketBackend>("127.0.0.1", 1,
                                                     no_environment);
  ASSERT_TRUE(eventually([&] { return retrying->reconnectAttempts() >= 1; }));
  retrying.reset();
}

}  // namespace
