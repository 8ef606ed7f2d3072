/*
 * Feeds canned program output to a DriverManager and checks the state word and the installed
 * verdict it derives. Where a program may start, the test scripts runner.on_run as the process and
 * then reads runner.runs to see what was started and with which arguments. The verdict has two
 * stages: the extension list is consulted first, and a staged host binary is asked for its status
 * if the list settles nothing. A TestSystem passes for macOS only after make_macos() has written
 * the version file under its root, so leaving that call out skips the list stage.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_system.h"

namespace kestrovia::virtualcam_driver_manager::testing {
namespace {
namespace sp = standin::system_programs;

const std::string ID = std::string(SYSTEM_EXTENSION_BUNDLE_ID);

struct ListCase {
  std::string listing;
  int exit_status;
  std::string state;
};

TEST(DriverState, StateFromTheExtensionList) {
  const std::string header = "1 extension(s)\n--- com.apple.system_extension.cmio\nenabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
  // A line counts if it contains the bundle id, so ".helper" matches too. The first bracket on the
  // line is trimmed and lowercased. An exact "activated enabled" wins over an earlier line, as in
  // the second case, while "activated enabled x" does not and loses to the waiting line before it.
  // Otherwise the later plain state stands: alpha, then Beta, gives "beta". "[]" counts as no
  // bracket and gives "present", but "[   ]" gives an empty state. Output without the id is
  // "missing", even if blank, whereas zero bytes or a nonzero exit give "unknown".
  const std::vector<ListCase> cases = {
      {header + "*\t*\tAB12\t" + ID + " (1.0/12)\tKestrovia\t[Activated Enabled ]\n", 0, "activated enabled"},
      {header + "\t\tAB12\t" + ID + " (1.0/11)\tKestrovia\t[terminated waiting to uninstall on reboot]\n" +
           "*\t*\tAB12\t" + ID + " (1.0/12)\tKestrovia\t[activated enabled]\n",
       0, "activated enabled"},
      {header + "\t\tAB12\t" + ID + " (1.0/11)\tKestrovia\t[terminated waiting to uninstall on reboot]\n", 0,
       "terminated waiting to uninstall on reboot"},
      {ID + "\t[activated waiting for user approval]\n" + ID + "\t[activated enabled x]\n", 0,
       "waiting for user approval"},
      {ID + "\t[terminated waiting to uninstall on reboot]\r\n" + ID + "\t[uninstalling]\r\n", 0, "in_progress"},
      {ID + "\tKestrovia\n", 0, "present"},
      {ID + "\tKestrovia []\n", 0, "present"},
      {ID + "\tKestrovia [   ]\n", 0, ""},
      {ID + "\t[Deactivated] [activated enabled]\n", 0, "deactivated"},
      {ID + "\t[alpha]\n" + ID + ".helper\t[Beta]\n", 0, "beta"},
      {header + "\tcom.other.camera\t[activated enabled]\n", 0, "missing"},
      {"   \n", 0, "missing"},
      {"", 0, "unknown"},
      {ID + "\t[activated enabled]\n", 1, "unknown"},
  };
  for (const auto& c : cases) {
    TestSystem system;
    system.make_macos();
    system.runner.on_run = [&](const sp::Invocation&, const sp::RunOptions&) {
      return sp::Completed{c.exit_status, c.listing, "ignored"};
    };
    const auto manager = system.manager();
    EXPECT_EQ(manager.get_driver_state(), c.state) << c.listing;
    // ASSERT leaves the test here if nothing ran, because runs[0] and run_options[0] below would
    // index empty vectors.
    ASSERT_EQ(system.runner.runs.size(), 1u);
    EXPECT_EQ(system.runner.runs[0].program, system.program(sp::SYSTEMEXTENSIONSCTL));
    EXPECT_EQ(system.runner.runs[0].args, std::vector<std::string>{"list"});
    EXPECT_EQ(system.runner.run_options[0].time_limit, std::chrono::milliseconds(10000));
    EXPECT_EQ(manager.is_driver_waiting_uninstall_reboot(), c.state == "terminated waiting to uninstall on reboot");
  }
}

TEST(DriverState, ListFailuresAreUnknown) {
  for (int failure = 0; failure < 2; ++failure) {
    TestSystem system;
    system.make_macos();
    // The return type is spelled out because a body that only throws would be deduced as returning
    // void.
    system.runner.on_run = [&](const sp::Invocation&, const sp::RunOptions&) -> sp::Completed {
      if (failure == 0) throw sp::StartError("cannot start");
      throw sp::TimedOut("timed out");
    };
    EXPECT_EQ(system.manager().get_driver_state(), "unknown");
    // No host binary is staged here, so an unknown list state leaves nothing else to ask and the
    // verdict is false.
    EXPECT_FALSE(system.manager().is_driver_installed());
  }
}

TEST(DriverState, OffMacosTheListIsNotRun) {
  TestSystem system;
  EXPECT_EQ(system.manager().get_driver_state(), "unknown");
  EXPECT_FALSE(system.manager().is_driver_installed());
  EXPECT_TRUE(system.runner.runs.empty());
}

// The staged host's status query decides only when the list gives no answer.
struct StatusCase {
  std::string list_state;  // the bracket text of the extension's line; "" for no list at all
  bool staged;
  int status_exit;
  std::string status_output;
  bool installed;
  bool status_asked;
};

TEST(DriverState, InstalledDecision) {
  // The last non-blank line is the one parsed. Here that skips the blank tail, ignores
  // "launching", and reads the state "  Ready ", which trims and lowercases to "ready".
  const std::string ready = "launching\n\n  {\"state\": \"  Ready \", \"version\": 3}  \n\n \n";
  // A definite list state settles the matter, so a waiting extension is not installed even though
  // the host would say ready. An empty or unknown state passes the question on. Exit codes 0 and 1
  // both let the JSON count, while 2 rejects it. The answer must be an object whose "state" is a
  // string equal to ready, active or enabled in any case; a valid line followed by "not json"
  // fails because the last line decides.
  const std::vector<StatusCase> cases = {
      {"[activated enabled]", true, 0, ready, true, false},
      {"[activated waiting for user approval]", true, 0, ready, false, false},
      {"", false, 0, ready, false, false},
      {"", true, 1, ready, true, true},
      {"", true, 0, "{\"state\": \"ACTIVE\"}", true, true},
      {"[ ]", true, 0, "{\"state\": \"enabled\"}", true, true},
      {"", true, 2, ready, false, true},
      {"", true, 0, "[\"ready\"]", false, true},
      {"", true, 0, "ready", false, true},
      {"", true, 0, "{\"state\": \"installing\"}", false, true},
      {"", true, 0, "{\"state\": 1}", false, true},
      {"", true, 0, "{\"status\": \"ready\"}", false, true},
      {"", true, 0, "{\"state\": \"ready\"}\nnot json", false, true},
      {"", true, 0, " \n\t\n", false, true},
  };
  for (const auto& c : cases) {
    TestSystem system;
    system.make_macos();
    const auto manager = system.manager();
    const fs::path binary = DriverManager::installer_binary_path(manager.staged_installer_app_path());
    if (c.staged) write_file(binary, "#!/bin/sh\n");
    system.runner.on_run = [&](const sp::Invocation& call, const sp::RunOptions&) {
      if (call.program == system.program(sp::SYSTEMEXTENSIONSCTL)) {
        // An empty list_state makes the list program exit with 1, which the manager reads as
        // "unknown"; "[ ]" exits with 0 and yields an empty state instead.
        return sp::Completed{c.list_state.empty() ? 1 : 0, ID + "\t" + c.list_state + "\n", ""};
      }
      return sp::Completed{c.status_exit, c.status_output, "noise on stderr"};
    };
    EXPECT_EQ(manager.is_driver_installed(), c.installed) << c.list_state << " / " << c.status_output;
    // Two runs mean the list came first and the status query second, which is why the query is
    // looked up at index 1.
    const bool asked = system.runner.runs.size() == 2;
    EXPECT_EQ(asked, c.status_asked) << c.status_output;
    if (asked) {
      EXPECT_EQ(system.runner.runs[1].program, binary);
      EXPECT_EQ(system.runner.runs[1].args, (std::vector<std::string>{"--headless", "status"}));
    }
  }
}

// Without make_macos() the list program is not started, so the exception can only come from the
// status query. Unlike a list failure, it is not turned into a negative answer.
TEST(DriverState, StatusQueryStartFailuresReachTheCaller) {
  TestSystem system;
  const auto manager = system.manager();
  write_file(DriverManager::installer_binary_path(manager.staged_installer_app_path()));
  system.runner.on_run = [](const sp::Invocation&, const sp::RunOptions&) -> sp::Completed {
    throw sp::TimedOut("status query timed out");
  };
  EXPECT_THROW(manager.is_driver_installed(), sp::TimedOut);
}

TEST(DriverState, StatusQueryNeedsARegularExecutable) {
  TestSystem system;
  const auto manager = system.manager();
  // Creates a directory at the binary's own path, so a bare existence check would pass and only a
  // regular-file check stops the launch.
  fs::create_directories(DriverManager::installer_binary_path(manager.staged_installer_app_path()));
  EXPECT_FALSE(manager.run_headless_status(manager.staged_installer_app_path()));
  EXPECT_FALSE(manager.is_driver_installed());
  EXPECT_TRUE(system.runner.runs.empty());
}

TEST(DriverState, FixedPaths) {
  // The process's manager works in the stand-in root the setting names, laid out on first use.
  TempDir root;
  ::setenv("KESTROVIA_STANDIN_MACOS_ROOT", root.path().c_str(), 1);
  // The setting has to be in place before this call. The expectations below run after it is unset,
  // which shows that the manager keeps the root it was given.
  const DriverManager& real = driver_manager();
  ::unsetenv("KESTROVIA_STANDIN_MACOS_ROOT");
  EXPECT_EQ(real.staged_installer_app_path(),
            root.path() / "Applications/Extensions/Kestrovia Virtual Camera.app");
  EXPECT_TRUE(real.is_macos());
  for (const auto* program : {&sp::SYSTEMEXTENSIONSCTL, &sp::DITTO, &sp::XATTR, &sp::OPEN}) {
    // relative_path() drops the leading slash; joining an absolute path with operator/ would
    // discard the root and test the real machine's programs.
    EXPECT_TRUE(fs::is_regular_file(root.path() / program->relative_path())) << *program;
  }
  EXPECT_EQ(DriverManager::installer_binary_path("/x/A.app"), fs::path("/x/A.app/Contents/MacOS/Kestrovia Virtual Camera"));
  EXPECT_EQ(INSTALLER_DISPLAY_NAME, "Kestrovia Virtual Camera");
}

}  // namespace
}  // namespace kestrovia::virtualcam_driver_manager::testing
