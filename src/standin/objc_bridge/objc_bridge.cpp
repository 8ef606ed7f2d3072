/*
 * Ends open_runtime() with an exception, so a caller must catch BridgeUnavailable to carry on.
 */
#include "standin/objc_bridge/objc_bridge.h"

namespace standin::objc {

std::unique_ptr<Runtime> open_runtime() {
  throw BridgeUnavailable("Objective-C bridge", "this system has no Objective-C runtime");
}

}  // namespace standin::objc
