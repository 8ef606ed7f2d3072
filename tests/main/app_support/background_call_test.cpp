/*
 * Checks that a background task runs off the GUI thread and that its handler runs on it, receiving
 * an outcome whose value() returns the result or rethrows the task's exception. Handlers set local
 * flags, and the tests poll these through wait_until. Destroying the owner cancels the handler,
 * and a handler that throws is reported on standard error without stopping later ones.
 */
#include "main/background_call.h"

#include <gtest/gtest.h>

#include <QThread>

#include <memory>
#include <stdexcept>
#include <string>

#include "window_test_support.h"

namespace {

using kestrovia::app::Outcome;
using kestrovia::app::run_in_background;

struct BackgroundCall : windowtest::Application, testing::Test {};

TEST_F(BackgroundCall, HandsResultAndFailureToTheGuiThread) {
  QObject owner;
  QThread* task_thread = nullptr;
  QThread* done_thread = nullptr;
  std::optional<int> value;
  std::string failure;
  run_in_background(
      &owner, "test", [&task_thread] { task_thread = QThread::currentThread(); return 42; },
      [&](const Outcome<int>& outcome) {
        done_thread = QThread::currentThread();
        value = outcome.value();
      });
  run_in_background(
      &owner, "test", []() -> void { throw std::runtime_error("no connection"); },
      [&](const Outcome<std::monostate>& outcome) {
        try {
          outcome.value();
        } catch (const std::exception& error) {
          failure = error.what();
        }
      });
  ASSERT_TRUE(windowtest::wait_until([&] { return value.has_value() && !failure.empty(); }));
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(failure, "no connection");
  EXPECT_NE(task_thread, QThread::currentThread());
  EXPECT_EQ(done_thread, QThread::currentThread());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(BackgroundCall, NothingReachesADestroyedOwner) {
  auto owner = std::make_unique<QObject>();
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool called = false;
  run_in_background(
      owner.get(), "test",
      [&release, &finished] {
        while (!release) QThread::msleep(1);
        finished = true;
        return 1;
      },
      [&](const Outcome<int>&) { called = true; });
  // The task is still spinning on release here, so the owner is certain to be gone before a result
  // exists.
  owner.reset();
  // The override cursor must go with the owner, not with the end of the task.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  release = true;
  ASSERT_TRUE(windowtest::wait_until([&] { return finished.load(); }));
  // The condition never holds, so this waits the full 50 ms and gives a wrongly delivered handler
  // time to show up.
  windowtest::wait_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(called);
}

TEST_F(BackgroundCall, AFailingHandlerLeavesTheLoopRunning) {
  QObject owner;
  bool thrown = false;
  bool later = false;
  testing::internal::CaptureStderr();
  run_in_background(&owner, "Sign In", [] { return 0; }, [&](const Outcome<int>&) {
    thrown = true;
    throw std::runtime_error("boom");
  });
  // This second handler can only set its flag if the exception from the first did not end the
  // event loop.
  run_in_background(&owner, "test", [] { return 0; }, [&](const Outcome<int>&) { later = true; });
  ASSERT_TRUE(windowtest::wait_until([&] { return thrown && later; }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[Kestrovia] Sign In failed: boom"), std::string::npos);
}

}  // namespace
