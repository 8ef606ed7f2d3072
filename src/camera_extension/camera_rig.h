// The published camera: provider, one device and one stream with their sources, the frame link
// client and the frame pump behind them. The stream's start and stop run the pump; every
// sample buffer it produces is sent on the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "camera_extension/frame_pump.h"
#include "camera_extension/websocket_backend.h"
#include "standin/coremediaio/extension.h"

namespace kestrovia::camera_extension {

// Receives the stream's control events from StreamChannel; CameraRig implements it to run the
// pump.
class StreamChannelDelegate {
 public:
  virtual ~StreamChannelDelegate() = default;
  virtual void streamChannelStarted() = 0;
  virtual void streamChannelStopped() = 0;
  // The index has already been stored in the channel when this is called.
  virtual void streamChannelActiveFormatChanged(std::int64_t index) = 0;
};

// Has no callbacks; it gives DeviceDescriptor a link to its owner without depending on CameraRig.
class DeviceDescriptorDelegate {
 public:
  virtual ~DeviceDescriptorDelegate() = default;
};
// Also without callbacks, the counterpart for ProviderAnchor.
class ProviderAnchorDelegate {
 public:
  virtual ~ProviderAnchorDelegate() = default;
};

// Transport type 'virt'.
inline constexpr std::int64_t kTransportTypeVirtual = 0x76697274;

// Answers device property queries from constants fixed at construction, so those reads need no
// lock.
class DeviceDescriptor : public standin::cmio::DeviceSource {
 public:
  explicit DeviceDescriptor(std::string modelName) : modelName(std::move(modelName)) {}
  standin::cmio::PropertySet availableProperties() const override;
  standin::cmio::DeviceProperties deviceProperties(
      const standin::cmio::PropertySet& properties) const override;
  // Accepts the request without applying it, since both offered properties are constant.
  bool setDeviceProperties(const standin::cmio::DeviceProperties&) override { return true; }

  const std::string modelName;
  const std::int64_t transportType = kTransportTypeVirtual;
  std::weak_ptr<DeviceDescriptorDelegate> delegate;
};

// Describes the stream's single format and forwards start and stop to the delegate. The format is
// constant; the active index is the part that changes after set-up.
class StreamChannel : public standin::cmio::StreamSource {
 public:
  explicit StreamChannel(standin::cmio::StreamFormat streamFormat)
      : streamFormat(std::move(streamFormat)) {}
  // With one entry in the list, index 0 is the one that refers to a format, which is also the
  // initial activeFormatIndex.
  std::vector<standin::cmio::StreamFormat> formats() const override { return {streamFormat}; }
  standin::cmio::PropertySet availableProperties() const override;
  standin::cmio::StreamProperties streamProperties(
      const standin::cmio::PropertySet& properties) const override;
  bool setStreamProperties(const standin::cmio::StreamProperties& properties) override;
  // Every client may start the stream; the argument is not looked at.
  bool authorizedToStartStream(const standin::cmio::Client&) const override { return true; }
  bool startStream() override;
  bool stopStream() override;

  const standin::cmio::StreamFormat streamFormat;
  // Atomic so that property reads and writes may come from different threads without a lock.
  std::atomic<std::int64_t> activeFormatIndex{0};
  // Weak because the rig owns this channel; a strong pointer back would form a cycle and neither
  // would be freed.
  std::weak_ptr<StreamChannelDelegate> delegate;
};

// Names the manufacturer and keeps the set of connected clients, which mutex_ guards in each
// method that touches it.
class ProviderAnchor : public standin::cmio::ProviderSource {
 public:
  explicit ProviderAnchor(std::string manufacturer) : manufacturer(std::move(manufacturer)) {}
  standin::cmio::PropertySet availableProperties() const override;
  standin::cmio::ProviderProperties providerProperties(
      const standin::cmio::PropertySet& properties) const override;
  bool setProviderProperties(const standin::cmio::ProviderProperties&) override { return true; }
  bool connectClient(const standin::cmio::Client& client) override;
  void disconnectClient(const standin::cmio::Client& client) override;
  std::set<standin::cmio::Client> connectedClients() const;

  const std::string manufacturer;
  std::weak_ptr<ProviderAnchorDelegate> delegate;

 private:
  // Mutable so that the const connectedClients() can lock it.
  mutable std::mutex mutex_;
  std::set<standin::cmio::Client> connectedClients_;
};

// Owns the whole camera and joins its parts: stream events come in through StreamChannelDelegate
// and finished frames through FramePumpDelegate. Instances come from create(), which fills the
// pointers that the accessors dereference.
class CameraRig : public FramePumpDelegate,
                  public StreamChannelDelegate,
                  public DeviceDescriptorDelegate,
                  public ProviderAnchorDelegate,
                  public std::enable_shared_from_this<CameraRig> {
 public:
  // Where create() points the frame link client: the loopback address, so frames come from a
  // process on the same machine.
  static constexpr const char* SERVER_HOST = "127.0.0.1";
  static constexpr std::int64_t SERVER_PORT = 8765;

  // Throws ExtensionError, InvalidWebSocketURL or std::runtime_error (adding the device or
  // the stream). `log` receives the frame link's lines.
  static std::shared_ptr<CameraRig> create(const std::string& name, const std::string& model,
                                           const std::string& manufacturer, std::int32_t width,
                                           std::int32_t height, std::int32_t frameRate,
                                           const EnvironmentLookup& environment =
                                               processEnvironment,
                                           LogSink log = {});
  // Stops the pump; safe on any thread, the pump's own included.
  ~CameraRig() override;

  void framePumpProduced(std::shared_ptr<const standin::cmio::SampleBuffer> buffer,
                         std::uint64_t hostTimeNanoseconds) override;
  void streamChannelStarted() override;
  void streamChannelStopped() override;
  // Nothing to do: there is a single format, and the channel has already recorded the index.
  void streamChannelActiveFormatChanged(std::int64_t) override {}

  // The references returned here and below last as long as the rig, which owns the objects.
  standin::cmio::Provider& provider() { return *provider_; }
  standin::cmio::Device& device() { return *device_; }
  standin::cmio::Stream& stream() { return *stream_; }
  FramePump& pump() { return *pump_; }
  WebSocketBackend& backend() { return *backend_; }
  DeviceDescriptor& deviceDescriptor() { return *deviceDescriptor_; }
  StreamChannel& streamChannel() { return *streamChannel_; }
  ProviderAnchor& providerAnchor() { return *providerAnchor_; }
  std::uint64_t frameCounter() const { return frameCounter_; }

 private:
  // Leaves the pointers null, so a rig is usable only after create() has filled them.
  CameraRig() = default;

  // Declaration order matters because destruction runs in reverse: the pump goes first, then
  // provider, device and stream, and after them the sources they were built on. Keep the sources
  // above the objects that use them.
  std::shared_ptr<WebSocketBackend> backend_;
  std::unique_ptr<DeviceDescriptor> deviceDescriptor_;
  std::unique_ptr<StreamChannel> streamChannel_;
  std::unique_ptr<ProviderAnchor> providerAnchor_;
  std::unique_ptr<standin::cmio::Stream> stream_;
  std::unique_ptr<standin::cmio::Device> device_;
  std::unique_ptr<standin::cmio::Provider> provider_;
  std::unique_ptr<FramePump> pump_;
  std::atomic<std::uint64_t> frameCounter_{0};  // written on the pump's thread only
};

}  // namespace kestrovia::camera_extension
