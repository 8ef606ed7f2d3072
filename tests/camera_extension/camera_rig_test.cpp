/*
 * Puts a complete camera rig through the calls a camera framework would make and checks the
 * answers. Rigs are created with an environment lookup that fixes the address of the frame link,
 * so no server is needed. The streaming tests set a viewer on the stream, start it through the
 * stream channel and wait on a condition variable while the pump thread delivers buffers. Stopping
 * must leave the pump idle, with the frame counter equal to the number of buffers sent.
 */
#include "camera_extension/camera_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "camera_extension/extension_error.h"

namespace {

namespace cmio = standin::cmio;
using kestrovia::camera_extension::CameraRig;
using kestrovia::camera_extension::ExtensionError;
using kestrovia::camera_extension::InvalidWebSocketURL;
using kestrovia::camera_extension::kTransportTypeVirtual;

// Nothing listens on port 1, so the rig's frame link client only retries.
const kestrovia::camera_extension::EnvironmentLookup nowhere =
    [](const char* name) -> std::optional<std::string> {
  // Only the port is given. The host stays unset, and the server URL checked further down shows
  // that it then defaults to the loopback address.
  if (std::string(name) == "KESTROVIA_WS_PORT") return "1";
  return std::nullopt;
};

std::shared_ptr<CameraRig> make_rig(int width = 1280, int height = 720, int rate = 15) {
  return CameraRig::create("Kestrovia", "Kestrovia Virtual Camera", "Kestrovia", width, height,
                           rate, nowhere);
}

TEST(CameraRigProperties, AnswersTheFrameworksQueries) {
  const auto rig = make_rig();
  auto& channel = rig->streamChannel();
  const auto formats = channel.formats();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].formatDescription->mediaSubType, cmio::kCVPixelFormatType_32BGRA);
  EXPECT_EQ(formats[0].formatDescription->width, 1280);
  EXPECT_EQ(formats[0].formatDescription->height, 720);
  EXPECT_TRUE(formats[0].validFrameDurations.empty());

  const auto stream = channel.streamProperties(
      {cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration});
  EXPECT_EQ(stream.activeFormatIndex, 0);
  ASSERT_TRUE(stream.frameDuration.has_value());
  EXPECT_EQ(stream.frameDuration->value, 1);
  // The rate of 15 becomes a frame duration of 1/15 second.
  EXPECT_EQ(stream.frameDuration->timescale, 15);
  // An empty optional leaves that property out of the change, so only the format index is set
  // here.
  EXPECT_TRUE(channel.setStreamProperties({std::int64_t{7}, std::nullopt}));
  // The index is stored and returned as given, although only one format is offered.
  EXPECT_EQ(channel.streamProperties({cmio::kPropertyStreamActiveFormatIndex}).activeFormatIndex, 7);
  // A property that was not asked for stays empty in the answer, even though the rig has a value
  // for it.
  EXPECT_FALSE(channel.streamProperties({cmio::kPropertyStreamActiveFormatIndex}).frameDuration);

  const auto device = rig->deviceDescriptor().deviceProperties(
      {cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel});
  EXPECT_EQ(device.transportType, kTransportTypeVirtual);
  EXPECT_EQ(device.model, "Kestrovia Virtual Camera");
  const auto model_only = rig->deviceDescriptor().deviceProperties({cmio::kPropertyDeviceModel});
  EXPECT_FALSE(model_only.transportType.has_value());
  EXPECT_EQ(model_only.model, "Kestrovia Virtual Camera");

  EXPECT_EQ(rig->providerAnchor()
                .providerProperties({cmio::kPropertyProviderManufacturer})
                .manufacturer,
            "Kestrovia");
  rig->providerAnchor().connectClient({"a"});
  rig->providerAnchor().connectClient({"b"});
  rig->providerAnchor().disconnectClient({"a"});
  // Clients are told apart by their identifier: a leaves and b remains.
  EXPECT_EQ(rig->providerAnchor().connectedClients().size(), 1u);

  ASSERT_EQ(rig->provider().devices().size(), 1u);
  ASSERT_EQ(rig->device().streams().size(), 1u);
  EXPECT_EQ(rig->device().localizedName, "Kestrovia");
  EXPECT_EQ(rig->stream().localizedName, "Kestrovia");
  EXPECT_EQ(rig->backend().serverURL(), "ws://127.0.0.1:1");

  // Every rig publishes under new identifiers.
  const auto other = make_rig();
  EXPECT_NE(other->device().deviceID, rig->device().deviceID);
  EXPECT_NE(other->stream().streamID, rig->stream().streamID);
  EXPECT_NE(rig->device().deviceID, rig->stream().streamID);
}

TEST(CameraRigStreaming, StartStopStartKeepsCounting) {
  // At 240 frames a second, three frames take about 13 ms, which keeps the test short.
  const auto rig = make_rig(320, 240, 240);
  std::mutex mutex;
  std::condition_variable seen;
  std::uint64_t viewed = 0;
  // The viewer is called on the pump thread, so the count it shares with the test is guarded by
  // the mutex.
  rig->stream().setViewer([&](std::shared_ptr<const cmio::SampleBuffer> buffer, std::uint64_t) {
    EXPECT_EQ(buffer->imageBuffer->width(), 320);
    std::lock_guard lock(mutex);
    ++viewed;
    seen.notify_all();
  });
  // n is a total since the viewer was set, not a number per start. The predicate also covers
  // frames that arrived before the wait began.
  auto wait_for = [&](std::uint64_t n) {
    std::unique_lock lock(mutex);
    return seen.wait_for(lock, std::chrono::seconds(30), [&] { return viewed >= n; });
  };

  EXPECT_TRUE(rig->streamChannel().authorizedToStartStream({"client"}));
  EXPECT_TRUE(rig->streamChannel().startStream());
  ASSERT_TRUE(wait_for(3));
  EXPECT_TRUE(rig->streamChannel().stopStream());
  EXPECT_FALSE(rig->pump().running());
  // Read after stopStream has returned; the pump must have ended by then, or the two counters
  // could still move apart.
  const auto after_stop = rig->frameCounter();
  EXPECT_EQ(rig->stream().buffersSent(), after_stop);

  EXPECT_TRUE(rig->streamChannel().startStream());
  ASSERT_TRUE(wait_for(after_stop + 3));
  EXPECT_TRUE(rig->streamChannel().stopStream());
  // The second start continues the count. If the first run stopped at 3 frames, the counter must
  // now be at least 6.
  EXPECT_GE(rig->frameCounter(), after_stop + 3);
  EXPECT_EQ(rig->stream().buffersSent(), rig->frameCounter());
}

TEST(CameraRigStreaming, TheLastReferenceDroppedOnThePumpThreadEndsTheRigThere) {
  // The client's handler lets go of the only other reference while the pump thread holds the
  // rig for its delivery; the rig then ends on the pump thread, which must not wait for itself.
  std::shared_ptr<CameraRig> rig = make_rig(320, 240, 240);
  // A weak reference shows when the rig ends without keeping it alive.
  const std::weak_ptr<CameraRig> watch = rig;
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<CameraRig> held = rig;
  // From here on, held is the test's only strong reference, so its reset in the viewer leaves just
  // the one the pump thread has.
  rig.reset();
  held->stream().setViewer([&](std::shared_ptr<const cmio::SampleBuffer>, std::uint64_t) {
    std::lock_guard lock(mutex);
    // Done under the lock because the waiting test reads held in its predicate. On a further call
    // the reset of an empty pointer does nothing.
    held.reset();
    changed.notify_all();
  });
  ASSERT_TRUE(held->streamChannel().startStream());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !held; }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An empty held does not yet mean the rig has ended, as the pump thread drops its own reference
  // only after the delivery. The test therefore polls for up to 30 s.
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(watch.expired());
  // The process goes on: another rig streams as usual.
  const auto next = make_rig(320, 240, 240);
  ASSERT_TRUE(next->streamChannel().startStream());
  ASSERT_TRUE(next->streamChannel().stopStream());
}

TEST(CameraRigCreation, FailuresAreReported) {
  try {
    // A width of 0 allows no format description, and create throws instead of returning an empty
    // pointer.
    CameraRig::create("Kestrovia", "m", "k", 0, 720, 15, nowhere);
    FAIL() << "created";
  } catch (const ExtensionError& error) {
    EXPECT_EQ(error.kind(), ExtensionError::Kind::formatDescriptionCreationFailed);
  }
  const kestrovia::camera_extension::EnvironmentLookup bad_host =
      [](const char* name) -> std::optional<std::string> {
    // The blank makes the URL invalid. This is found during creation, before a connection is
    // tried, and has an exception type of its own.
    if (std::string(name) == "KESTROVIA_WS_HOST") return "bad host";
    return std::nullopt;
  };
  EXPECT_THROW(CameraRig::create("Kestrovia", "m", "k", 1280, 720, 15, bad_host),
               InvalidWebSocketURL);
}

}  // namespace
