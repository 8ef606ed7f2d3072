// IOUSBHost as the UVC controller uses it: a device object made from a registry service,
// carrying synchronous control transfers on the default control pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "standin/iokit/iokit.h"
#include "standin/iokit/ns_mutable_data.h"

namespace standin::iokit {

// The setup packet of a control transfer.
struct IOUSBDeviceRequest {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};

struct NSError {
  kern_return_t code = 0;
  std::string localizedDescription;
};

class IOUSBHostDevice {
 public:
  virtual ~IOUSBHostDevice() = default;
  // Sends `request`; a device-to-host transfer fills `data` from its start. True on success;
  // on failure `error`, when given, receives the reason. May throw when the device object
  // cannot carry requests at all.
  virtual bool sendDeviceRequest_data_bytesTransferred_error(const IOUSBDeviceRequest& request, NSMutableData* data,
                                                             std::size_t* bytesTransferred,
                                                             std::optional<NSError>* error) = 0;
};

// The class IOUSBHostDevice: alloc followed by initWithIOService:queue:error:interestHandler:.
// The device object holds its own reference to the service while it lives.
class IOUSBHostDeviceClass {
 public:
  virtual ~IOUSBHostDeviceClass() = default;
  // Null on failure, with `error`, when given, set.
  virtual std::unique_ptr<IOUSBHostDevice> initWithIOService_queue_error_interestHandler(
      io_service_t service, const void* queue, std::optional<NSError>* error, const void* interestHandler) = 0;
};

}  // namespace standin::iokit
