// Publishing a stream to other processes: the frame store and registry, and the camera
// service that starts and stops the stream as readers come and go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "standin/avfoundation/device_discovery.h"
#include "standin/coremediaio/extension.h"
#include "standin/coremediaio/published_camera.h"

namespace standin::cmio {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private runtime folder for the test's publications.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::string pattern = (fs::temp_directory_path() / "published-camera-XXXXXX").string();
    // mkdtemp replaces the X characters in place and returns a pointer into pattern, so the string
    // must be writable and path_ has to take its copy before pattern goes away.
    path_ = ::mkdtemp(pattern.data());
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv runs, since the pointer from getenv may no longer hold once the
    // variable changes.
    if (old) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeFolder() {
    // An empty saved_ counts as no earlier value, and the variable is then removed.
    if (saved_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    }
    // Takes along whatever a publisher left behind, such as the files of the child processes that
    // end without cleaning up.
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::string saved_;
};

// The id does more than label the camera: the tests below find the publication of id DEAD as
// DEAD.json in the folder and as the shared memory /kestrovia-camera-DEAD. Ids therefore differ
// from test to test.
PublishedCameraInfo camera(const std::string& id, int width = 64, int height = 48) {
  PublishedCameraInfo info;
  info.name = "Cam " + id;
  info.model = "Model";
  info.manufacturer = "Maker";
  info.deviceID = id;
  info.width = width;
  info.height = height;
  info.frameRate = 30;
  return info;
}

// Only the first width * 4 bytes of a row get the value, and the padding stays 0, so padding that
// leaks into a packed frame shows up. With width 64 and stride 320, each row has 256 filled bytes
// and 64 zeros.
std::vector<std::uint8_t> filled(int width, int height, std::size_t stride, std::uint8_t value) {
  std::vector<std::uint8_t> pixels(stride * height, 0);
  for (int y = 0; y < height; ++y) std::fill_n(pixels.begin() + y * stride, width * 4, value);
  return pixels;
}

TEST(PublishedCamera, ReadersGetTheNewestFrameUntilThePublisherEnds) {
  // Declared first and so destroyed last: publications end while the folder and the variable still
  // stand.
  RuntimeFolder runtime;
  auto publication = std::make_unique<CameraPublication>(camera("A1"));
  const auto listed = publishedCameras();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Cam A1");
  EXPECT_EQ(listed[0].pid, ::getpid());
  EXPECT_EQ(listed[0].width, 64);

  PublishedCameraReader reader(listed[0]);
  PublishedFrame frame;
  // Nothing has been written yet, so the read times out. The publisher must see the reader all the
  // same, because a stream is started by someone waiting and not by a first frame.
  EXPECT_EQ(reader.readNext(frame, 20ms), PublishedCameraReader::Result::timedOut);
  EXPECT_TRUE(publication->clientWatching(1000ms));

  // Rows with padding are packed; only the newest of several frames is read, once.
  for (std::uint8_t value : {10, 20, 30}) publication->writeFrame(filled(64, 48, 320, value).data(), 320, value);
  ASSERT_EQ(reader.readNext(frame, 100ms), PublishedCameraReader::Result::frame);
  // The writes are numbered from 1, so the reader jumps to 3 and never sees frames 1 and 2. A gap
  // in the numbers tells a reader how many it missed.
  EXPECT_EQ(frame.frameNumber, 3u);
  EXPECT_EQ(frame.hostTimeNanoseconds, 30u);
  // 64 pixels of 4 bytes: the publisher's stride of 320 does not reach the reader.
  EXPECT_EQ(frame.bytesPerRow, 256u);
  EXPECT_TRUE(std::all_of(frame.bgra.begin(), frame.bgra.end(), [](std::uint8_t v) { return v == 30; }));
  // The newest frame has been handed out already and is not given a second time.
  EXPECT_EQ(reader.readNext(frame, 20ms), PublishedCameraReader::Result::timedOut);

  // A reader waiting for the next frame wakes when it comes.
  std::thread writer([&] {
    // Gives the main thread time to be waiting inside readNext before the frame is written.
    std::this_thread::sleep_for(50ms);
    publication->writeFrame(filled(64, 48, 256, 40).data(), 256, 40);
  });
  EXPECT_EQ(reader.readNext(frame, 5000ms), PublishedCameraReader::Result::frame);
  // Joined before the publication is reset below, as the thread still uses it.
  writer.join();
  EXPECT_EQ(frame.bgra.front(), 40);

  publication.reset();
  // An ended publisher is reported as gone and not as a timeout, so a reader knows that waiting
  // longer is useless.
  EXPECT_EQ(reader.readNext(frame, 1000ms), PublishedCameraReader::Result::gone);
  EXPECT_TRUE(publishedCameras().empty());
  EXPECT_TRUE(fs::is_empty(publishedCameraFolder()));
}

TEST(PublishedCamera, APublisherThatDiedIsNotListedAndIsClearedAway) {
  RuntimeFolder runtime;
  const pid_t child = ::fork();
  if (child == 0) {
    // Publishes and ends without removing anything, as a killed extension does.
    new CameraPublication(camera("DEAD"));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The dead child's file is still there, so the empty list below comes from checking the
  // publisher and not from a missing file.
  ASSERT_TRUE(fs::exists(publishedCameraFolder() / "DEAD.json"));
  EXPECT_TRUE(publishedCameras().empty());

  // By the time a fresh publication exists, both halves of the dead one must be gone: its file and
  // its shared memory, which would otherwise outlive the process that made it.
  CameraPublication fresh(camera("LIVE"));
  EXPECT_FALSE(fs::exists(publishedCameraFolder() / "DEAD.json"));
  const int store = ::shm_open("/kestrovia-camera-DEAD", O_RDONLY, 0);
  EXPECT_LT(store, 0);
  if (store >= 0) ::close(store);
  ASSERT_EQ(publishedCameras().size(), 1u);
  EXPECT_EQ(publishedCameras()[0].deviceID, "LIVE");
}

TEST(PublishedCamera, AKilledPublisherIsGoneBeforeItIsReaped) {
  RuntimeFolder runtime;
  // The child writes one byte after publishing, and the parent blocks on reading it, so the parent
  // cannot look for the camera too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    new CameraPublication(camera("KILLED"));
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    // Keeps the publisher alive until the signal, which gives it no chance to remove anything or
    // to mark its store as ended.
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(publishedCameras().size(), 1u);
  PublishedCameraReader reader(publishedCameras().front());
  ::kill(child, SIGKILL);
  // Until its parent reaps it the process stays a zombie; it publishes nothing any more.
  PublishedFrame frame;
  // The child has not been waited for, so its process id still exists and a plain check for that
  // id would call it alive. The reader has to tell a zombie from a running publisher.
  EXPECT_EQ(reader.readNext(frame, 5000ms), PublishedCameraReader::Result::gone);
  EXPECT_TRUE(publishedCameras().empty());
  // Reaped only after the checks. No later publication clears this store within the test, so its
  // shared memory is unlinked by hand; the file goes with the runtime folder.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ::shm_unlink("/kestrovia-camera-KILLED");
}

TEST(PublishedCamera, ReadersRefuseWhatIsNoFrameStore) {
  RuntimeFolder runtime;
  PublishedCameraInfo info = camera("X");
  // In turn: a path without the expected prefix, a name that climbs out through "..", and a
  // well-formed name with no store behind it.
  for (const std::string name : {"/etc/passwd", "/kestrovia-camera-../x", "/kestrovia-camera-missing"}) {
    info.memoryName = name;
    // The braces matter: with parentheses the statement would declare a new variable called info
    // instead of building a reader from it.
    EXPECT_THROW(PublishedCameraReader{info}, std::runtime_error) << name;
  }
  // A store of the right name but the wrong content.
  const int fd = ::shm_open("/kestrovia-camera-BOGUS", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // Grows the store to 65536 bytes, all zero. It exists and has a size, so the refusal has to come
  // from checking the store itself and not from a failed open.
  ASSERT_EQ(::ftruncate(fd, 1 << 16), 0);
  ::close(fd);
  info.memoryName = "/kestrovia-camera-BOGUS";
  EXPECT_THROW(PublishedCameraReader{info}, std::runtime_error);
  ::shm_unlink("/kestrovia-camera-BOGUS");
}

// A stream source that counts starts and stops, as an extension's would.
struct CountingSources : ProviderSource, DeviceSource, StreamSource {
  PropertySet availableProperties() const override { return {}; }
  ProviderProperties providerProperties(const PropertySet&) const override { return {"Maker"}; }
  bool setProviderProperties(const ProviderProperties&) override { return true; }
  // The comma counts the call and then returns true. Since disconnectClient counts down, clients
  // holds those connected now, while starts and stops only grow.
  bool connectClient(const Client&) override { return ++clients, true; }
  void disconnectClient(const Client&) override { --clients; }
  DeviceProperties deviceProperties(const PropertySet&) const override { return {std::nullopt, "Model"}; }
  bool setDeviceProperties(const DeviceProperties&) override { return true; }
  std::vector<StreamFormat> formats() const override {
    std::shared_ptr<const VideoFormatDescription> format;
    videoFormatDescriptionCreate(kCVPixelFormatType_32BGRA, 32, 24, format);
    return {{format, {1, 20}, {1, 20}, {}}};
  }
  StreamProperties streamProperties(const PropertySet&) const override { return {}; }
  bool setStreamProperties(const StreamProperties&) override { return true; }
  bool authorizedToStartStream(const Client&) const override { return true; }
  bool startStream() override { return ++starts, true; }
  bool stopStream() override { return ++stops, true; }

  // Atomic because the test polls them while the service changes them from another thread.
  std::atomic<int> clients{0}, starts{0}, stops{0};
};

// Checks the condition before the deadline, so one that already holds returns at once, and then
// tries again every 10 ms. The steady clock keeps the limit unaffected by changes to the system
// time.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(CameraService, StartsTheStreamForAReaderAndStopsItWhenNoneReads) {
  RuntimeFolder runtime;
  CountingSources sources;
  Stream stream("Cam", newUUID(), StreamDirection::source, StreamClockType::hostTime, sources);
  Device device("Cam", newUUID(), std::nullopt, sources);
  Provider provider(sources);
  std::string error;
  ASSERT_TRUE(provider.addDevice(device, error));
  ASSERT_TRUE(device.addStream(stream, error));
  // Comes after the device and its stream have been added, so that there is a complete camera to
  // publish.
  Provider::startService(provider);

  // Every camera client of the AVFoundation stand-in sees the published camera.
  const auto devices = devicesWithMediaType(AVMediaTypeVideo);
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [](const auto& d) { return d->properties.localizedName == "Cam"; });
  ASSERT_NE(found, devices.end());
  EXPECT_EQ((*found)->properties.uniqueID, device.deviceID);
  EXPECT_EQ((*found)->properties.modelID, "Model");
  EXPECT_EQ((*found)->properties.activeFormat->formatDescription.dimensions.width, 32);

  const auto cameras = publishedCameras();
  ASSERT_EQ(cameras.size(), 1u);
  // Publishing and listing alone must not start the stream; only a reader does.
  EXPECT_EQ(sources.starts, 0);
  {
    // Lives only inside this block. Its destruction at the closing brace is what leaves the stream
    // without readers further down.
    PublishedCameraReader reader(cameras[0]);
    PublishedFrame frame;
    // The result is ignored, as nothing has been sent yet. The call is made so that the service
    // notices a reader.
    reader.readNext(frame, 10ms);
    ASSERT_TRUE(within(5000ms, [&] { return sources.starts == 1; }));
    EXPECT_EQ(sources.clients, 1);

    // What the stream sends reaches the reader.
    std::shared_ptr<PixelBufferPool> pool;
    ASSERT_EQ(PixelBufferPool::create(32, 24, kCVPixelFormatType_32BGRA, pool), noErr);
    std::shared_ptr<PixelBuffer> pixels;
    ASSERT_EQ(pool->createPixelBuffer(4, pixels), noErr);
    pixels->lockBaseAddress();
    // Fills whole rows, padding included, between lock and unlock, so the row length the pool
    // chose does not matter.
    std::fill_n(pixels->baseAddress(), pixels->bytesPerRow() * 24, 77);
    pixels->unlockBaseAddress();
    std::shared_ptr<const VideoFormatDescription> format = sources.formats()[0].formatDescription;
    std::shared_ptr<const SampleBuffer> sample;
    ASSERT_EQ(sampleBufferCreateForImageBuffer(pixels, format, {}, sample), noErr);
    // The 123 is the host time in nanoseconds, which has to reach the reader unchanged.
    stream.sendSampleBuffer(sample, 0, 123);
    ASSERT_EQ(reader.readNext(frame, 1000ms), PublishedCameraReader::Result::frame);
    EXPECT_EQ(frame.bgra[0], 77);
    EXPECT_EQ(frame.hostTimeNanoseconds, 123u);
  }
  // No reader for a while: the stream stops.
  ASSERT_TRUE(within(5000ms, [&] { return sources.stops == 1; }));
  EXPECT_EQ(sources.clients, 0);

  // Ends the publication while provider, device and stream are still alive.
  Provider::stopService();
  EXPECT_TRUE(publishedCameras().empty());
  // Still 1: nothing started the stream again after its reader left.
  EXPECT_EQ(sources.starts, 1);
}

}  // namespace
}  // namespace standin::cmio
