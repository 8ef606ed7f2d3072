/*
 * Shares the indexes of one job between the pool's threads and the caller of run(). All state is
 * guarded by mutex_, which is let go just while a task runs; job_posted_ wakes the workers and
 * job_done_ wakes the caller.
 */
#include "kestrovia/processes/analysis/task_pool.h"

namespace kestrovia {

TaskPool::TaskPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_posted_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::unique_lock lock(mutex_);
  task_ = &task;
  next_ = 0;
  count_ = count;
  error_ = nullptr;
  lock.unlock();
  job_posted_.notify_all();
  lock.lock();
  work_off(lock);
  // The caller finds no index left, but workers may still be inside tasks that use the caller's
  // function object, so run() must not return before running_ is 0.
  job_done_.wait(lock, [this] { return running_ == 0; });
  task_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void TaskPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    job_posted_.wait(lock, [this] { return stopping_ || next_ < count_; });
    if (stopping_) return;
    work_off(lock);
    if (running_ == 0) job_done_.notify_one();
  }
}

void TaskPool::work_off(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    const std::size_t index = next_++;
    const auto& task = *task_;
    ++running_;
    lock.unlock();
    std::exception_ptr error;
    try {
      task(index);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    --running_;
    // A throwing task does not stop the rest; later exceptions are dropped.
    if (error && !error_) error_ = error;
  }
}

}  // namespace kestrovia
