/*
 * Hands out one process-wide application object, created on first use, whose activation call does
 * nothing.
 */
#include "standin/appkit/appkit.h"

namespace standin::appkit {
namespace {

class LinuxApplication final : public Application {
 public:
  void activateIgnoringOtherApps(bool) override {}
};

}  // namespace

Application& sharedApplication() {
  static LinuxApplication application;
  return application;
}

}  // namespace standin::appkit
