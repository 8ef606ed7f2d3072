// A fixed set of threads that run the parts of one job beside the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrovia {

class TaskPool {
 public:
  // threads: how many threads the pool adds to the caller's (0: run() works alone).
  explicit TaskPool(unsigned threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task(0) ... task(count - 1) on the pool's threads and the calling thread, and
  // returns when all have ended; the first exception a task threw is thrown again here.
  // One job at a time: run() is not to be called from two threads at once.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

 private:
  void serve();
  // Takes and runs tasks of the current job until none is left; lock is held on return.
  void work_off(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable job_posted_;
  std::condition_variable job_done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::size_t running_ = 0;
  std::exception_ptr error_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrovia
