/*
 * Checks which registered stop callbacks run when all sessions are stopped, and that a callback
 * leaves the registry when its handle is reset or destroyed. The callbacks only record that they
 * ran.
 */
#include "main/session_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kestrovia::app {
namespace {

TEST(SessionRegistry, QuitStopsEverySessionStillRegisteredOnce) {
  std::vector<int> stopped;
  SessionRegistration first = register_session_thread([&] { stopped.push_back(1); });
  SessionRegistration ended = register_session_thread([&] { stopped.push_back(2); });
  SessionRegistration failing = register_session_thread([&] {
    stopped.push_back(3);
    // An exception must not end the round: its text goes to standard error, and 4 is still stopped
    // afterwards.
    throw std::runtime_error("join failed");
  });
  SessionRegistration moved = register_session_thread([&] { stopped.push_back(4); });
  // The registration moves with the handle, so 4 is expected exactly once.
  SessionRegistration holder = std::move(moved);
  ended.reset();  // its window stopped it already

  ::testing::internal::CaptureStderr();
  stop_and_join_all_sessions();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stopped, (std::vector<int>{1, 3, 4}));
  EXPECT_NE(printed.find("join failed"), std::string::npos) << printed;

  // Nothing may run twice, even though three handles are still alive.
  stop_and_join_all_sessions();
  EXPECT_EQ(stopped.size(), 3u);
}

TEST(SessionRegistry, ARegistrationEndsWithItsHandle) {
  int stopped = 0;
  { SessionRegistration scoped = register_session_thread([&] { ++stopped; }); }
  stop_and_join_all_sessions();
  EXPECT_EQ(stopped, 0);
}

}  // namespace
}  // namespace kestrovia::app
