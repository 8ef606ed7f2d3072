// The camera-extension object model on this host: a provider with devices with streams, each
// answering property queries through a source object. The host side (what the system's camera
// service would do) is reached through the same objects: tests call the sources as the service
// would and read what a camera client would see from the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "standin/coremediaio/coremediaio.h"

namespace standin::cmio {

inline constexpr const char* kPropertyProviderManufacturer =
    "CMIOExtensionPropertyProviderManufacturer";
inline constexpr const char* kPropertyDeviceTransportType =
    "CMIOExtensionPropertyDeviceTransportType";
inline constexpr const char* kPropertyDeviceModel = "CMIOExtensionPropertyDeviceModel";
inline constexpr const char* kPropertyStreamActiveFormatIndex =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
inline constexpr const char* kPropertyStreamFrameDuration =
    "CMIOExtensionPropertyStreamFrameDuration";

using PropertySet = std::set<std::string>;

struct ProviderProperties {
  std::optional<std::string> manufacturer;
};
struct DeviceProperties {
  std::optional<std::int64_t> transportType;
  std::optional<std::string> model;
};
struct StreamProperties {
  std::optional<std::int64_t> activeFormatIndex;
  std::optional<CMTime> frameDuration;
};

struct StreamFormat {
  std::shared_ptr<const VideoFormatDescription> formatDescription;
  CMTime minFrameDuration;
  CMTime maxFrameDuration;
  std::vector<CMTime> validFrameDurations;
};

struct Client {
  std::string clientID;
  bool operator<(const Client& other) const { return clientID < other.clientID; }
};

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  virtual PropertySet availableProperties() const = 0;
  virtual ProviderProperties providerProperties(const PropertySet& properties) const = 0;
  virtual bool setProviderProperties(const ProviderProperties& properties) = 0;
  virtual bool connectClient(const Client& client) = 0;
  virtual void disconnectClient(const Client& client) = 0;
};

class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual PropertySet availableProperties() const = 0;
  virtual DeviceProperties deviceProperties(const PropertySet& properties) const = 0;
  virtual bool setDeviceProperties(const DeviceProperties& properties) = 0;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  virtual std::vector<StreamFormat> formats() const = 0;
  virtual PropertySet availableProperties() const = 0;
  virtual StreamProperties streamProperties(const PropertySet& properties) const = 0;
  virtual bool setStreamProperties(const StreamProperties& properties) = 0;
  virtual bool authorizedToStartStream(const Client& client) const = 0;
  virtual bool startStream() = 0;
  virtual bool stopStream() = 0;
};

// A random version-4 UUID in its text form.
std::string newUUID();

enum class StreamDirection { source, sink };
enum class StreamClockType { hostTime, linkedCoreAudioDeviceUID, custom };

class Stream {
 public:
  using Viewer = std::function<void(std::shared_ptr<const SampleBuffer>, std::uint64_t)>;

  Stream(std::string localizedName, std::string streamID, StreamDirection direction,
         StreamClockType clockType, StreamSource& source)
      : localizedName(std::move(localizedName)), streamID(std::move(streamID)),
        direction(direction), clockType(clockType), source(source) {}

  // Delivers a buffer to the stream's clients; any thread.
  void sendSampleBuffer(std::shared_ptr<const SampleBuffer> buffer, std::uint32_t discontinuity,
                        std::uint64_t hostTimeInNanoseconds);

  // What a camera client sees: a callback for every delivered buffer.
  void setViewer(Viewer viewer);
  std::uint64_t buffersSent() const;

  const std::string localizedName;
  const std::string streamID;
  const StreamDirection direction;
  const StreamClockType clockType;
  StreamSource& source;

 private:
  mutable std::mutex mutex_;
  Viewer viewer_;
  std::uint64_t sent_ = 0;
};

class Device {
 public:
  Device(std::string localizedName, std::string deviceID,
         std::optional<std::string> legacyDeviceID, DeviceSource& source)
      : localizedName(std::move(localizedName)), deviceID(std::move(deviceID)),
        legacyDeviceID(std::move(legacyDeviceID)), source(source) {}

  // False, with a reason in `error`, when the stream was added before.
  bool addStream(Stream& stream, std::string& error);
  const std::vector<Stream*>& streams() const { return streams_; }

  const std::string localizedName;
  const std::string deviceID;
  const std::optional<std::string> legacyDeviceID;
  DeviceSource& source;

 private:
  std::vector<Stream*> streams_;
};

class Provider {
 public:
  explicit Provider(ProviderSource& source) : source(source) {}

  bool addDevice(Device& device, std::string& error);
  const std::vector<Device*>& devices() const { return devices_; }

  // Publishes the provider to the camera service of this host (one per process): each
  // device's first stream becomes a camera that other processes can open (see
  // published_camera.h). The service starts the stream while a client reads it and stops it
  // when none has for a second. A second call replaces the first publication.
  static void startService(Provider& provider);
  // Ends the publication; the provider's objects must stay alive until it returns.
  static void stopService();
  static Provider* publishedProvider();

  ProviderSource& source;

 private:
  std::vector<Device*> devices_;
};

}  // namespace standin::cmio
