/*
 * Builds the extension's exceptions, putting the failed step and its status or error text into the
 * message that what() returns.
 */
#include "camera_extension/extension_error.h"

namespace kestrovia::camera_extension {

// The description is the case name, then "(<label>: <value>)".
ExtensionError ExtensionError::settingsDecodingFailed(const std::string& error) {
  return ExtensionError(Kind::settingsDecodingFailed, "settingsDecodingFailed(" + error + ")");
}

// For example, pixelBufferPoolCreationFailed with status -1 reads
// "pixelBufferPoolCreationFailed(returnCode: -1)"; the other kinds use the label statusCode. A new
// Kind needs a case here, or it would carry the initial name.
ExtensionError ExtensionError::withStatus(Kind kind, std::int32_t status) {
  const char* name = "settingsDecodingFailed";
  const char* label = "statusCode";
  switch (kind) {
    case Kind::settingsDecodingFailed: break;
    case Kind::formatDescriptionCreationFailed: name = "formatDescriptionCreationFailed"; break;
    case Kind::pixelBufferPoolCreationFailed:
      name = "pixelBufferPoolCreationFailed";
      label = "returnCode";
      break;
    case Kind::pixelBufferCreationFailed: name = "pixelBufferCreationFailed"; break;
    case Kind::sampleBufferCreationFailed: name = "sampleBufferCreationFailed"; break;
  }
  std::string description = name;
  description += "(";
  description += label;
  description += ": " + std::to_string(status) + ")";
  return ExtensionError(kind, description);
}

}  // namespace kestrovia::camera_extension
