// Blocking calls (identity provider, client API) run on Qt's thread pool; their outcome is
// handed back on the GUI thread.
#pragma once

#include <QApplication>
#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "main/guarded.h"

namespace kestrovia::app {

// The result of a background task, or the failure it raised. A task without a result
// yields std::monostate.
template <typename Result>
class Outcome {
 public:
  Outcome() = default;
  static Outcome success(Result value) { return Outcome(std::move(value)); }
  static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

  bool ok() const { return std::holds_alternative<Result>(state_); }
  // The result; rethrows the task's failure when there is none.
  const Result& value() const {
    if (!ok()) std::rethrow_exception(std::get<std::exception_ptr>(state_));
    return std::get<Result>(state_);
  }
  std::exception_ptr error() const { return ok() ? nullptr : std::get<std::exception_ptr>(state_); }

 private:
  explicit Outcome(Result value) : state_(std::move(value)) {}
  explicit Outcome(std::exception_ptr error) : state_(std::move(error)) {}
  std::variant<std::exception_ptr, Result> state_;
};

template <typename Task>
using TaskResult = std::conditional_t<std::is_void_v<std::invoke_result_t<Task&>>, std::monostate,
                                      std::invoke_result_t<Task&>>;

// Runs `task` (which must capture values only, never the window) on the global thread pool
// and calls `done(Outcome)` on the GUI thread once it has finished, under the guard named
// `where`. The watcher is a child of `owner`: when the owner is destroyed first, `done` is
// never called. A busy cursor is shown while the task runs.
template <typename Task, typename Done>
void run_in_background(QObject* owner, const char* where, Task task, Done done) {
  using Result = TaskResult<Task>;
  auto* watcher = new QFutureWatcher<Outcome<Result>>(owner);
  // The busy cursor ends with the watcher, also when the owner goes first.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  QObject::connect(watcher, &QObject::destroyed, [] { QApplication::restoreOverrideCursor(); });
  QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                   guard(where, [watcher, done = std::move(done)]() mutable {
                     Outcome<Result> outcome = watcher->result();
                     auto finish = std::move(done);
                     delete watcher;
                     finish(std::move(outcome));
                   }));
  watcher->setFuture(QtConcurrent::run([task = std::move(task)]() mutable {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Task&>>) {
        task();
        return Outcome<Result>::success(std::monostate{});
      } else {
        return Outcome<Result>::success(task());
      }
    } catch (...) {
      return Outcome<Result>::failure(std::current_exception());
    }
  }));
}

}  // namespace kestrovia::app
