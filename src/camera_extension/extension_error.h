// Errors of the camera extension's set-up and frame production.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrovia::camera_extension {

class ExtensionError : public std::runtime_error {
 public:
  enum class Kind {
    settingsDecodingFailed,
    formatDescriptionCreationFailed,
    pixelBufferPoolCreationFailed,
    pixelBufferCreationFailed,
    sampleBufferCreationFailed,
  };

  // settingsDecodingFailed carries the decoding error's text; the others a platform status.
  static ExtensionError settingsDecodingFailed(const std::string& error);
  static ExtensionError withStatus(Kind kind, std::int32_t status);

  Kind kind() const { return kind_; }

 private:
  ExtensionError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace kestrovia::camera_extension
