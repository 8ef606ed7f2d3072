/*
 * Assembles a virtual camera from a provider, a device and a stream, and connects it to the frame
 * pump. Each source object answers property queries for its part. Starting or stopping the stream
 * passes through StreamChannel's weak delegate to CameraRig, which starts or stops the pump;
 * buffers travel back through framePumpProduced() to the stream. create() attaches the delegates
 * last, so callbacks through them reach a fully built rig.
 */
#include "camera_extension/camera_rig.h"

#include <stdexcept>

#include "camera_extension/extension_error.h"

namespace kestrovia::camera_extension {

namespace cmio = standin::cmio;

cmio::PropertySet DeviceDescriptor::availableProperties() const {
  return {cmio::kPropertyDeviceTransportType, cmio::kPropertyDeviceModel};
}

// Fills in just the requested properties; the rest of the answer keeps its default state.
cmio::DeviceProperties DeviceDescriptor::deviceProperties(
    const cmio::PropertySet& properties) const {
  cmio::DeviceProperties answer;
  if (properties.contains(cmio::kPropertyDeviceTransportType)) answer.transportType = transportType;
  if (properties.contains(cmio::kPropertyDeviceModel)) answer.model = modelName;
  return answer;
}

cmio::PropertySet StreamChannel::availableProperties() const {
  return {cmio::kPropertyStreamActiveFormatIndex, cmio::kPropertyStreamFrameDuration};
}

cmio::StreamProperties StreamChannel::streamProperties(const cmio::PropertySet& properties) const {
  cmio::StreamProperties answer;
  if (properties.contains(cmio::kPropertyStreamActiveFormatIndex)) {
    answer.activeFormatIndex = activeFormatIndex.load();
  }
  if (properties.contains(cmio::kPropertyStreamFrameDuration)) {
    // create() uses one duration for both ends of the format's range, so the maximum is also the
    // actual frame duration.
    answer.frameDuration = streamFormat.maxFrameDuration;
  }
  return answer;
}

bool StreamChannel::setStreamProperties(const cmio::StreamProperties& properties) {
  if (properties.activeFormatIndex) {
    // Stored before the delegate is told, so a query made from the callback already sees the new
    // index.
    activeFormatIndex = *properties.activeFormatIndex;
    if (const auto target = delegate.lock()) {
      target->streamChannelActiveFormatChanged(*properties.activeFormatIndex);
    }
  }
  return true;
}

bool StreamChannel::startStream() {
  // lock() keeps the rig alive for the length of the call. Once the rig is gone the request still
  // reports success but has no effect.
  if (const auto target = delegate.lock()) target->streamChannelStarted();
  return true;
}

bool StreamChannel::stopStream() {
  if (const auto target = delegate.lock()) target->streamChannelStopped();
  return true;
}

cmio::PropertySet ProviderAnchor::availableProperties() const {
  return {cmio::kPropertyProviderManufacturer};
}

cmio::ProviderProperties ProviderAnchor::providerProperties(
    const cmio::PropertySet& properties) const {
  cmio::ProviderProperties answer;
  if (properties.contains(cmio::kPropertyProviderManufacturer)) answer.manufacturer = manufacturer;
  return answer;
}

bool ProviderAnchor::connectClient(const cmio::Client& client) {
  std::lock_guard lock(mutex_);
  // The set holds a client once, so connecting it twice still takes a single disconnect to remove
  // it.
  connectedClients_.insert(client);
  return true;
}

void ProviderAnchor::disconnectClient(const cmio::Client& client) {
  std::lock_guard lock(mutex_);
  connectedClients_.erase(client);
}

// Returns a copy made under the lock, so the caller can walk it while clients come and go.
std::set<cmio::Client> ProviderAnchor::connectedClients() const {
  std::lock_guard lock(mutex_);
  return connectedClients_;
}

std::shared_ptr<CameraRig> CameraRig::create(const std::string& name, const std::string& model,
                                             const std::string& manufacturer, std::int32_t width,
                                             std::int32_t height, std::int32_t frameRate,
                                             const EnvironmentLookup& environment, LogSink log) {
  // The constructor is private, which rules out make_shared. Shared ownership is needed for the
  // weak delegates below, and it also destroys a half-built rig if a later step throws.
  std::shared_ptr<CameraRig> rig(new CameraRig());

  std::shared_ptr<const cmio::VideoFormatDescription> format;
  const cmio::OSStatus status =
      cmio::videoFormatDescriptionCreate(cmio::kCVPixelFormatType_32BGRA, width, height, format);
  if (status != cmio::noErr || !format) {
    throw ExtensionError::withStatus(ExtensionError::Kind::formatDescriptionCreationFailed, status);
  }
  // One frame lasts 1/frameRate seconds, for example 1/30 s at 30 frames per second. Passing it
  // twice declares a fixed rate.
  const cmio::CMTime frameDuration{1, frameRate};
  cmio::StreamFormat streamFormat{format, frameDuration, frameDuration, {}};

  rig->backend_ =
      std::make_shared<WebSocketBackend>(SERVER_HOST, SERVER_PORT, environment, std::move(log));
  // The pump gets the same format description that the stream advertises, so both describe the
  // same pixel type and size.
  rig->pump_ = std::make_unique<FramePump>(format, width, height, frameRate, rig->backend_);

  rig->deviceDescriptor_ = std::make_unique<DeviceDescriptor>(model);
  rig->streamChannel_ = std::make_unique<StreamChannel>(std::move(streamFormat));
  rig->providerAnchor_ = std::make_unique<ProviderAnchor>(manufacturer);

  rig->stream_ = std::make_unique<cmio::Stream>(name, cmio::newUUID(),
                                                cmio::StreamDirection::source,
                                                cmio::StreamClockType::hostTime,
                                                *rig->streamChannel_);
  rig->device_ = std::make_unique<cmio::Device>(name, cmio::newUUID(), std::nullopt,
                                                *rig->deviceDescriptor_);
  rig->provider_ = std::make_unique<cmio::Provider>(*rig->providerAnchor_);

  std::string error;
  // A refusal turns the error text into an exception; no delegate is attached yet at this point.
  if (!rig->provider_->addDevice(*rig->device_, error)) throw std::runtime_error(error);
  if (!rig->device_->addStream(*rig->stream_, error)) throw std::runtime_error(error);

  rig->pump_->setDelegate(rig);
  rig->deviceDescriptor_->delegate = rig;
  rig->streamChannel_->delegate = rig;
  rig->providerAnchor_->delegate = rig;
  return rig;
}

CameraRig::~CameraRig() {
  // The pump is null when create() threw before making it.
  if (pump_) pump_->stop();
}

void CameraRig::framePumpProduced(std::shared_ptr<const cmio::SampleBuffer> buffer,
                                  std::uint64_t hostTimeNanoseconds) {
  // Counts frames handed over by the pump, before the stream gets them.
  ++frameCounter_;
  stream_->sendSampleBuffer(std::move(buffer), 0, hostTimeNanoseconds);
}

// No null check is needed: create() makes the pump before it sets the delegate that leads here.
void CameraRig::streamChannelStarted() { pump_->start(); }
void CameraRig::streamChannelStopped() { pump_->stop(); }

}  // namespace kestrovia::camera_extension
