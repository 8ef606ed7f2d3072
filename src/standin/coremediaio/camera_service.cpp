// The camera service of this host as a camera extension meets it: it publishes the
// provider's streams and starts and stops them as clients come and go.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "standin/coremediaio/extension.h"
#include "standin/coremediaio/published_camera.h"

namespace standin::cmio {
namespace {

constexpr auto CLIENT_WINDOW = std::chrono::milliseconds(1000);
constexpr auto WATCH_EVERY = std::chrono::milliseconds(50);

PublishedCameraInfo describe(const Provider& provider, const Device& device, const Stream& stream) {
  PublishedCameraInfo info;
  info.name = device.localizedName;
  info.deviceID = device.deviceID;
  info.manufacturer = provider.source.providerProperties({kPropertyProviderManufacturer}).manufacturer.value_or("");
  info.model = device.source.deviceProperties({kPropertyDeviceModel}).model.value_or("");
  const auto formats = stream.source.formats();
  const auto active = stream.source.streamProperties({kPropertyStreamActiveFormatIndex}).activeFormatIndex.value_or(0);
  if (formats.empty()) throw std::runtime_error("the stream has no format");
  const StreamFormat& format = formats[active >= 0 && static_cast<std::size_t>(active) < formats.size() ? active : 0];
  info.width = format.formatDescription->width;
  info.height = format.formatDescription->height;
  const double frameSeconds = format.maxFrameDuration.seconds();
  info.frameRate = frameSeconds > 0 ? 1.0 / frameSeconds : 0;
  return info;
}

// One published stream: the frames it sends go to the frame store; a watcher thread starts
// the stream when a client reads and stops it when none does.
class PublishedStream {
 public:
  PublishedStream(Provider& provider, Device& device, Stream& stream)
      : provider_(provider),
        stream_(stream),
        publication_(std::make_shared<CameraPublication>(describe(provider, device, stream))) {
    // The viewer keeps the publication alive while a delivery that began before the
    // publication ended is still running.
    stream_.setViewer([publication = publication_](std::shared_ptr<const SampleBuffer> buffer,
                                                   std::uint64_t hostTime) {
      if (!buffer || !buffer->imageBuffer) return;
      PixelBuffer& pixels = *buffer->imageBuffer;
      if (pixels.width() != publication->info().width || pixels.height() != publication->info().height) return;
      pixels.lockBaseAddress();
      publication->writeFrame(pixels.baseAddress(), pixels.bytesPerRow(), hostTime);
      pixels.unlockBaseAddress();
    });
    watcher_ = std::thread([this] { watch(); });
  }
  ~PublishedStream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    stream_.setViewer(nullptr);
    if (streaming_) stop();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, WATCH_EVERY, [this] { return stopping_; })) {
      const bool watched = publication_->clientWatching(CLIENT_WINDOW);
      try {
        if (watched && !streaming_) start();
        if (!watched && streaming_) stop();
      } catch (const std::exception&) {
        // The extension's own failure; the next pass tries again.
      }
    }
  }
  void start() {
    if (!provider_.source.connectClient(client_)) return;
    if (!stream_.source.authorizedToStartStream(client_) || !stream_.source.startStream()) {
      provider_.source.disconnectClient(client_);
      return;
    }
    streaming_ = true;
  }
  void stop() {
    streaming_ = false;
    stream_.source.stopStream();
    provider_.source.disconnectClient(client_);
  }

  Provider& provider_;
  Stream& stream_;
  std::shared_ptr<CameraPublication> publication_;
  const Client client_{newUUID()};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool streaming_ = false;
  std::thread watcher_;
};

std::mutex serviceMutex;
std::atomic<Provider*> published{nullptr};
std::vector<std::unique_ptr<PublishedStream>> publishedStreams;

}  // namespace

void Provider::startService(Provider& provider) {
  std::lock_guard lock(serviceMutex);
  publishedStreams.clear();
  published = &provider;
  for (Device* device : provider.devices()) {
    if (!device->streams().empty()) {
      publishedStreams.push_back(std::make_unique<PublishedStream>(provider, *device, *device->streams().front()));
    }
  }
}

void Provider::stopService() {
  std::lock_guard lock(serviceMutex);
  publishedStreams.clear();
  published = nullptr;
}

Provider* Provider::publishedProvider() { return published; }

}  // namespace standin::cmio
