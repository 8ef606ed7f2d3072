// Items made side by side on several threads and handed on one after the other, in order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace pulse_video {

// Makes items 0 .. count-1 with make(i) on `jobs` threads and hands each to take(i, item) on
// the calling thread, in order. At most 2 x jobs items are made ahead of the one taken next,
// which bounds the memory. With one job, each item is made and taken in turn on the calling
// thread. An exception from make or take stops the work and reaches the caller.
template <typename Make, typename Take>
void make_in_order(int count, int jobs, const Make& make, const Take& take) {
  if (jobs == 1) {
    for (int i = 0; i < count; ++i) take(i, make(i));
    return;
  }
  using Item = decltype(make(0));
  const int window = 2 * jobs;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Item>> made(window);  // item i waits in made[i % window]
  int next_to_make = 0;
  int next_to_take = 0;
  bool stopped = false;
  std::exception_ptr failure;

  auto work = [&] {
    for (;;) {
      int i = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopped || next_to_make >= count || next_to_make < next_to_take + window; });
        if (stopped || next_to_make >= count) return;
        i = next_to_make++;
      }
      try {
        Item item = make(i);
        const std::lock_guard lock(mutex);
        made[i % window] = std::move(item);
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
        stopped = true;
      }
      changed.notify_all();
    }
  };
  // Declared after the workers, so that on every way out it stops them before they are joined.
  struct StopOnExit {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stopped;
    ~StopOnExit() {
      {
        const std::lock_guard lock(mutex);
        stopped = true;
      }
      changed.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  const StopOnExit stop_on_exit{mutex, changed, stopped};
  for (int k = 0; k < std::min(jobs, count); ++k) workers.emplace_back(work);

  for (int i = 0; i < count; ++i) {
    std::optional<Item> item;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stopped || made[i % window].has_value(); });
      if (failure) std::rethrow_exception(failure);
      item.swap(made[i % window]);
      next_to_take = i + 1;
    }
    changed.notify_all();
    take(i, *item);
  }
}

}  // namespace pulse_video
