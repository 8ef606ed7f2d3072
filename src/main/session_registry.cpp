/*
 * Keeps a process-wide table from ids to stop-and-join callables. Registering adds an entry under
 * the mutex and returns a move-only handle whose destruction removes it, while the quit path takes
 * over the entries still left and runs them.
 */
#include "main/session_registry.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "main/guarded.h"

namespace kestrovia::app {
namespace {

struct Registry {
  std::mutex mutex;
  // Starts at 1, since a handle holding 0 owns no entry.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> stoppers;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

SessionRegistration::~SessionRegistration() { reset(); }

SessionRegistration::SessionRegistration(SessionRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

SessionRegistration& SessionRegistration::operator=(SessionRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SessionRegistration::reset() noexcept {
  if (id_ == 0) return;
  Registry& r = registry();
  std::function<void()> removed;  // destroyed outside the lock
  {
    std::lock_guard lock(r.mutex);
    auto it = r.stoppers.find(id_);
    // The entry is already gone once the quit path has emptied the table.
    if (it != r.stoppers.end()) {
      removed = std::move(it->second);
      r.stoppers.erase(it);
    }
  }
  id_ = 0;
}

SessionRegistration register_session_thread(std::function<void()> stop_and_join) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t id = r.next_id++;
  r.stoppers.emplace(id, std::move(stop_and_join));
  return SessionRegistration(id);
}

void stop_and_join_all_sessions() noexcept {
  Registry& r = registry();
  std::vector<std::function<void()>> stoppers;
  {
    std::lock_guard lock(r.mutex);
    // Entries are moved out first and run with the mutex free, so a stopper that resets its own
    // handle does not lock it twice.
    for (auto& [id, stopper] : r.stoppers) stoppers.push_back(std::move(stopper));
    r.stoppers.clear();
  }
  for (auto& stopper : stoppers) guarded("stopping a session at quit", stopper);
}

}  // namespace kestrovia::app
