/*
 * Checks how a DriverManager opens System Settings pages through the `open` program, with the
 * recording runner supplying exit statuses or start failures. The extensions page has two
 * addresses, tried in order until one run exits with 0, while the camera page ignores the exit
 * status. Both let a StartError through, and an address with the wrong prefix is refused before
 * anything is started.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_system.h"

namespace kestrovia::virtualcam_driver_manager::testing {
namespace {
namespace sp = standin::system_programs;

struct OpenCase {
  std::vector<int> exit_statuses;  // of successive `open` runs
  std::size_t runs;
  bool fails;
};

TEST(SystemSettings, ExtensionsSettingsTryEachAddressInTurn) {
  // Success on the first address leaves the second untried, so {0, 0} gives one run. {1, 0} gives
  // two runs and no error; {1, 2} exhausts both and throws.
  const std::vector<OpenCase> cases = {{{0, 0}, 1, false}, {{1, 0}, 2, false}, {{1, 2}, 2, true}};
  for (const auto& c : cases) {
    TestSystem system;
    system.runner.on_run = [&](const sp::Invocation&, const sp::RunOptions&) {
      // The runner has already recorded the current call when this is invoked, so the first run
      // reads index 0 and the second index 1.
      return sp::Completed{c.exit_statuses[system.runner.runs.size() - 1], "", ""};
    };
    const auto manager = system.manager();
    if (c.fails) {
      try {
        manager.open_extensions_settings();
        ADD_FAILURE() << "expected DriverInstallError";
      } catch (const DriverInstallError& error) {
        EXPECT_STREQ(error.what(), "Could not open Login Items & Extensions settings.");
      }
    } else {
      EXPECT_NO_THROW(manager.open_extensions_settings());
    }
    ASSERT_EQ(system.runner.runs.size(), c.runs);
    for (std::size_t i = 0; i < c.runs; ++i) {
      EXPECT_EQ(system.runner.runs[i].program, system.program(sp::OPEN));
      EXPECT_EQ(system.runner.runs[i].args, std::vector<std::string>{std::string(EXTENSIONS_SETTINGS_URLS[i])});
      EXPECT_EQ(system.runner.run_options[i].output, sp::Output::inherit);
    }
  }
}

TEST(SystemSettings, AddressesWithoutTheSettingsSchemeAreRefused) {
  // The prefix match is exact: different case, a leading space and an empty string all fail. "-a
  // Terminal" would otherwise reach `open` as an option instead of an address.
  for (const char* url : {"X-Apple.SystemPreferences:com.apple.preference.security", "https://example.com",
                          "-a Terminal", "", " x-apple.systempreferences:"}) {
    TestSystem system;
    try {
      system.manager().open_system_settings(url);
      ADD_FAILURE() << "accepted " << url;
    } catch (const DriverInstallError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Invalid System Settings URL: ") + url);
    }
    EXPECT_TRUE(system.runner.runs.empty());
  }
}

TEST(SystemSettings, CameraPrivacyIgnoresTheExitStatusButNotAStartFailure) {
  TestSystem system;
  system.runner.on_run = [](const sp::Invocation&, const sp::RunOptions&) { return sp::Completed{1, "", ""}; };
  EXPECT_NO_THROW(system.manager().open_camera_privacy_settings());
  ASSERT_EQ(system.runner.runs.size(), 1u);
  EXPECT_EQ(system.runner.runs[0].args, std::vector<std::string>{std::string(CAMERA_PRIVACY_SETTINGS_URL)});

  system.runner.on_run = [](const sp::Invocation&, const sp::RunOptions&) -> sp::Completed {
    throw sp::StartError("cannot start /usr/bin/open");
  };
  EXPECT_THROW(system.manager().open_camera_privacy_settings(), sp::StartError);
  // A start failure ends the extensions attempt at once, without the second address.
  system.runner.runs.clear();
  EXPECT_THROW(system.manager().open_extensions_settings(), sp::StartError);
  EXPECT_EQ(system.runner.runs.size(), 1u);
}

}  // namespace
}  // namespace kestrovia::virtualcam_driver_manager::testing
