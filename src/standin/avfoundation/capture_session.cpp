/*
 * Carries sample buffers from capture devices to delegates. startRunning gives each input's device
 * a sink of callbacks; buffers come back through it to deliver on each output, which queues a
 * block that calls the delegate. Stopping ends the device streams first and then drains the
 * outputs' queues, so that blocks already queued finish. The running flag and the in-flight
 * counter sit behind shared pointers, because sinks and queued blocks hold them too.
 */
#include "standin/avfoundation/capture_session.h"

namespace standin {

std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::deviceInputWithDevice(const AVCaptureDeviceRef& device,
                                                                                  NSError* error) {
  if (!device) {
    if (error) *error = NSError{-11814, "Cannot Open (no device)"};
    return nullptr;
  }
  if (auto failure = device->input_error()) {
    if (error) *error = *failure;
    return nullptr;
  }
  // The constructor is private and out of reach of std::make_shared, so the object is made with
  // new here.
  return std::shared_ptr<AVCaptureDeviceInput>(new AVCaptureDeviceInput(device));
}

// Checks the whole map before storing it, so a refused setting leaves the earlier settings in
// place. An empty map passes.
void AVCaptureVideoDataOutput::setVideoSettings(const std::map<std::string, PropertyValue>& settings) {
  for (const auto& [key, value] : settings) {
    const auto* code = value.get_if<long long>();
    if (key != kCVPixelBufferPixelFormatTypeKey || !code || *code != kCVPixelFormatType_32BGRA)
      throw PlatformError("*** -[AVCaptureVideoDataOutput setVideoSettings:] Unsupported video setting " + key +
                          " = " + value.description());
  }
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate, dispatch_queue_t queue) {
  if (delegate && !queue)
    throw PlatformError("*** -[AVCaptureVideoDataOutput setSampleBufferDelegate:queue:] Cannot be called with a NULL queue");
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

void AVCaptureVideoDataOutput::deliver(const CMSampleBufferRef& buffer) {
  std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate;
  dispatch_queue_t queue;
  {
    // Both are copied under one lock, so a buffer goes to a delegate and a queue that were set
    // together.
    std::lock_guard lock(mutex_);
    delegate = delegate_;
    queue = queue_;
  }
  if (!delegate || !queue) return;
  // The counter covers waiting and running blocks: with one block still waiting it is 1, and the
  // new buffer is dropped and counted.
  if (discards_late_ && in_flight_->load() > 0) {
    ++dropped_;
    return;
  }
  // Raised before queuing rather than inside the block, so the next buffer sees this one even if
  // its block has not begun.
  ++*in_flight_;
  // The block holds the delegate and the counter, never the output or the queue, so the
  // last reference to the queue is never dropped on the queue's own thread.
  auto in_flight = in_flight_;
  AVCaptureConnection* connection = &connection_;
  // Plain pointers keep nothing alive, so the output must exist until the block has run; drain
  // waits for that.
  AVCaptureOutput* self = this;
  queue->async([delegate, buffer, in_flight, connection, self] {
    // The destructor lowers the count when the delegate call is over, also when an exception
    // leaves it.
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{*in_flight};
    delegate->captureOutput_didOutputSampleBuffer_fromConnection(self, buffer, connection);
  });
}

void AVCaptureVideoDataOutput::drain() {
  dispatch_queue_t queue;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  // On a serial queue the empty block runs after those queued earlier, so sync returns once they
  // are done.
  if (queue) queue->sync([] {});
}

AVCaptureSession::~AVCaptureSession() {
  // Also a session whose stream ended by itself lets go of its devices.
  for (const auto& input : inputs_) input->device()->stop_stream(this);
  for (const auto& o : outputs_) o->drain();
}

// Calls nest: each needs its own commit, and startRunning throws until the depth is back at 0.
void AVCaptureSession::beginConfiguration() { ++configuration_depth_; }

void AVCaptureSession::commitConfiguration() {
  if (configuration_depth_ == 0)
    throw PlatformError("*** -[AVCaptureSession commitConfiguration] called without beginConfiguration");
  --configuration_depth_;
}

bool AVCaptureSession::canAddInput(const AVCaptureDeviceInputRef& input) {
  if (!input) return false;
  for (const auto& existing : inputs_)
    if (existing->device() == input->device()) return false;
  return true;
}

void AVCaptureSession::addInput(const AVCaptureDeviceInputRef& input) {
  if (!canAddInput(input)) throw PlatformError("*** -[AVCaptureSession addInput:] Can't add the input");
  inputs_.push_back(input);
}

bool AVCaptureSession::canAddOutput(const AVCaptureVideoDataOutputRef& output) {
  if (!output) return false;
  for (const auto& existing : outputs_)
    if (existing == output) return false;
  return true;
}

void AVCaptureSession::addOutput(const AVCaptureVideoDataOutputRef& output) {
  if (!canAddOutput(output)) throw PlatformError("*** -[AVCaptureSession addOutput:] Can't add the output");
  outputs_.push_back(output);
}

void AVCaptureSession::startRunning() {
  // Counts the call even if it is refused below or the session already runs.
  ++start_calls_;
  if (configuration_depth_ > 0)
    throw PlatformError("*** -[AVCaptureSession startRunning] startRunning may not be called between calls to "
                        "beginConfiguration and commitConfiguration");
  if (isRunning()) return;
  // Set before the devices start: a stream that ends at once clears the flag through ended, and a
  // later store would undo that.
  running_->store(true);
  // The sink holds the outputs (they outlive the stream) and the running flag.
  auto outputs = outputs_;
  auto running = running_;
  StreamSink sink;
  // The list is a copy, so an output added after this point is not part of the streams started
  // here.
  sink.deliver = [outputs](const CMSampleBufferRef& buffer) {
    for (const auto& o : outputs) o->deliver(buffer);
  };
  sink.drain = [outputs] {
    for (const auto& o : outputs) o->drain();
  };
  sink.ended = [running] { running->store(false); };
  sink.owner = this;
  for (const auto& input : inputs_) input->device()->start_stream(sink);
}

void AVCaptureSession::stopRunning() {
  ++stop_calls_;
  for (const auto& input : inputs_) input->device()->stop_stream(this);
  // Drained only after the streams have stopped, as a stream still running could queue more blocks
  // behind the drain.
  for (const auto& o : outputs_) o->drain();
  running_->store(false);
}

}  // namespace standin
