// Runs with KESTROVIA_STANDIN_SYSTEM naming a system that is neither macOS nor Windows.
#include "kestrovia/util/resource_paths/platform.h"
#include "kestrovia/util/resource_paths/resource_paths.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kestrovia::util;

// Each use has its own try block, so platform() is called again after two refusals and must still
// throw. An exception of another type is not caught here and fails the test.
TEST(UnsupportedPlatform, EveryUseOfTheModuleIsRefused) {
  const std::function<void()> uses[] = {[] { platform(); }, [] { get_bundled_path("applogo.ico"); },
                                        [] { platform(); }};
  for (const auto& use : uses) {
    try {
      use();
      ADD_FAILURE() << "unsupported platform accepted";
    } catch (const UnsupportedPlatform& error) {
      EXPECT_STREQ(error.what(), "util - Error: Unsupported platform: no camera backend available");
    }
  }
}
