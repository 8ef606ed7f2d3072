// The camera rig against a real, lying frame server (python3-websockets): it stays small,
// logs what it refuses, and shows the next good frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "camera_extension/camera_rig.h"
#include "hostile_server.h"

namespace {

namespace cmio = standin::cmio;
using kestrovia::camera_extension::CameraRig;
using kestrovia::camera_extension::EnvironmentLookup;
using kestrovia::camera_extension::LogSink;
using kestrovia::camera_extension::WebSocketBackend;
using test_peers::eventually;
using test_peers::HostileServer;

// Gathers log lines from whichever thread writes them. The sink keeps a pointer to this object, so
// the log has to be declared before the rig or backend that uses it and thus outlive it.
class RecordedLog {
 public:
  LogSink sink() {
    return [this](kestrovia::vantrelkit::VantrelLevel, std::string line, auto) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  // Hands out a copy, so callers can go through the lines without the lock while more arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Takes the lock through lines() and must not hold it itself, since the mutex is not recursive.
  std::string text() {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }
  // Polls, because the line may still be on its way. A missing line therefore costs the full
  // default limit of 60 seconds before this returns false.
  bool has(const std::string& part) {
    return eventually([&] { return text().find(part) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

EnvironmentLookup environment(const std::string& host, int port) {
  // Copies host and port into the lookup, which may be called after the arguments are gone. Any
  // other variable counts as unset.
  return [host, port](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "KESTROVIA_WS_HOST") return host;
    if (std::string(name) == "KESTROVIA_WS_PORT") return std::to_string(port);
    return std::nullopt;
  };
}

// Lines of one kind written plus the counts they report as suppressed.
std::uint64_t accounted(const std::vector<std::string>& lines, const std::string& part) {
  // An ordinary line counts as one plus the number in its suffix, so "(3 similar lines
  // suppressed)" makes it four. A summary line counts as its number alone, because the message it
  // quotes is already one of those suppressed: one plain line and a summary of 200 give 201.
  const std::regex suppressed(R"(\((\d+) similar lines? suppressed\))");
  const std::regex summary(R"(^Suppressed (\d+) similar lines?, the newest: )");
  std::uint64_t total = 0;
  for (const auto& line : lines) {
    if (line.find(part) == std::string::npos) continue;
    std::smatch match;
    if (std::regex_search(line, match, summary)) {
      total += std::stoull(match[1]);
      // Skips the increment below, which would count the quoted message twice.
      continue;
    }
    ++total;
    if (std::regex_search(line, match, suppressed)) total += std::stoull(match[1]);
  }
  return total;
}

// Runs the whole path from server to camera client. Decoding one hostile picture would break the
// memory limit: 16384 x 16384 at four bytes a pixel is 1024 MiB. The limit is checked against the
// peak, so even a short-lived allocation would show.
TEST(HostilePeer, RigStaysSmallLogsRefusalsAndShowsTheNextGoodFrame) {
  HostileServer server("rig");
  ASSERT_NE(server.port(), 0) << server.report();
  RecordedLog log;
  // The format matches the 1280x720 good picture, whose sample points reach almost to the bottom
  // right corner.
  auto rig = CameraRig::create("Kestrovia", "Kestrovia Virtual Camera", "Kestrovia", 1280, 720,
                               15, environment("127.0.0.1", server.port()), log.sink());

  // A camera client: has it seen the good picture?
  std::atomic<bool> good_seen{false};
  // Called for the samples the stream delivers, on a thread other than the test's, hence the
  // atomic flag. Once set, the flag stays set.
  rig->stream().setViewer([&](std::shared_ptr<const cmio::SampleBuffer> sample, std::uint64_t) {
    auto& buffer = *sample->imageBuffer;
    buffer.lockBaseAddress();
    if (test_peers::shows_good_picture(buffer.baseAddress(), buffer.bytesPerRow())) {
      good_seen = true;
    }
    buffer.unlockBaseAddress();
  });
  ASSERT_TRUE(rig->streamChannel().startStream());

  ASSERT_TRUE(server.reported("hostile sent")) << server.report();
  // Has to be read before the wait for the good frame, which sets the same flag.
  EXPECT_FALSE(good_seen.load());  // nothing hostile showed as the picture
  EXPECT_TRUE(eventually([&] { return good_seen.load(); }));
  ASSERT_TRUE(server.reported("closed")) << server.report();
  EXPECT_TRUE(
      log.has("Frame link: closed by the server with code 1011, reason \"hostile run over\""))
      << log.text();
  EXPECT_TRUE(log.has("Frame link: reconnecting in 1.0 s (attempt 1)")) << log.text();

  // No hostile frame made the process allocate for it.
  EXPECT_LT(test_peers::peak_memory_mib(), 300.0);

  ASSERT_TRUE(rig->streamChannel().stopStream());
  rig.reset();  // writes the held-back lines

  // Taken after the rig is gone, so the held-back lines are included and no further ones can
  // arrive.
  const auto lines = log.lines();
  const std::string text = log.text();
  for (const char* part : {
           "Frame link: connecting to ws://127.0.0.1:",
           "Frame link: connected to ws://127.0.0.1:",
           "size 16384x16384 exceeds the largest format 3840x2160, showing the placeholder",
           "its JPEG is 60000x60000, empty or beyond the largest format 3840x2160",
           "size 0x720 is empty, showing the placeholder",
           "bytes is not a JPEG image, showing the placeholder",
           "its JPEG does not decode, showing the placeholder",
           "its number is not above the last accepted",
           "Frame link: disconnected",
       }) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // Nothing held back while the connection lasted is written after the server closed it.
  const auto closed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Frame link: closed by the server");
  });
  // Must stop the test here: with no such line the range searched below would be empty and the
  // check would pass for nothing.
  ASSERT_NE(closed, lines.end()) << text;
  EXPECT_TRUE(std::none_of(closed, lines.end(), [](const std::string& l) {
    return l.starts_with("Frame link: refused");
  })) << text;
  // One line per kind per window: the first short message and the flood of 200 after it are
  // all accounted for in at most two lines.
  const std::string short_message = "bytes: shorter than the 20-byte frame header";
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(short_message) != l.npos; }),
            2);
  EXPECT_EQ(accounted(lines, short_message), 201u) << text;
  // The three empty sizes are one kind of refusal, so a count may be attached to any of their
  // texts and just the sum is fixed. For instance, one plain line and a summary of two quoting the
  // newest give 3. The width 4294967295 is -1 when read as signed, so it counts as empty.
  EXPECT_EQ(accounted(lines, "size 0x720 is empty") + accounted(lines, "size 1280x0 is empty") +
                accounted(lines, "size 4294967295x720 is empty"),
            3u)
      << text;
}

TEST(HostilePeer, AnIPv6ServerGetsItsAddressInBracketsInTheHostHeader) {
  HostileServer server("ipv6", "quiet", "::1");
  ASSERT_NE(server.port(), 0) << server.report();
  // The environment wins over the host and port given here, as the URL checked next shows.
  WebSocketBackend backend("127.0.0.1", 8765, environment("[::1]", server.port()));
  EXPECT_EQ(backend.serverURL(), "ws://[::1]:" + std::to_string(server.port()));
  // The line break is part of the search, so a longer port number that begins with the same digits
  // does not match.
  EXPECT_TRUE(server.reported("host [::1]:" + std::to_string(server.port()) + "\n"))
      << server.report();
}

TEST(HostilePeer, AMessageBeyondTheLimitEndsTheConnectionWithALine) {
  HostileServer server("too_big", "too-big");
  ASSERT_NE(server.port(), 0) << server.report();
  RecordedLog log;
  WebSocketBackend backend("127.0.0.1", 8765, environment("127.0.0.1", server.port()),
                           log.sink());
  ASSERT_TRUE(server.reported("too big sent")) << server.report();
  // The limit is 16 * 1024 * 1024 bytes, or 16 MiB.
  EXPECT_TRUE(log.has("Frame link: a message exceeded the limit of 16777216 bytes, dropping the "
                      "connection"))
      << log.text();
  EXPECT_EQ(backend.lastFrameNumber(), 0u);
  // The peak covers the whole process, so tests that ran earlier in it count towards the limit
  // too.
  EXPECT_LT(test_peers::peak_memory_mib(), 300.0);
}

TEST(HostilePeer, ASilentServerIsLeftAfterTheIdleTimeOut) {
  HostileServer server("idle", "quiet");
  ASSERT_NE(server.port(), 0) << server.report();
  RecordedLog log;
  WebSocketBackend backend("127.0.0.1", 8765, environment("127.0.0.1", server.port()),
                           log.sink());
  // The server sends its greeting and then stays quiet, so this takes at least the 10 seconds of
  // the time-out, well within the 60 that has() waits.
  EXPECT_TRUE(log.has("Frame link: idle time-out, nothing received for 10 s")) << log.text();
  EXPECT_TRUE(log.has("Frame link: reconnecting in 1.0 s (attempt 1)")) << log.text();
}

}  // namespace
