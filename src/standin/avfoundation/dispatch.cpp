/*
 * Runs queued blocks one after another on a single thread per queue. async appends under the mutex
 * and wakes that thread, while sync queues a wrapper through async and waits for it to set a local
 * flag.
 */
#include "standin/avfoundation/dispatch.h"

#include <exception>

namespace standin {

// thread_ is the last member declared, so the mutex, condition variable and deque exist before
// run() touches them.
DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DispatchQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
  }
  wake_.notify_one();
}

void DispatchQueue::sync(const std::function<void()>& block) {
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    block();
    std::lock_guard lock(done_mutex);
    done = true;
    // Notified under the lock, because the waiter may otherwise return and destroy done_cv during
    // the call.
    done_cv.notify_one();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

void DispatchQueue::run() {
  for (;;) {
    std::function<void()> block;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !blocks_.empty(); });
      // Tests blocks_ and not closing_, so blocks still queued at closing run before the thread
      // ends.
      if (blocks_.empty()) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    try {
      block();
    } catch (...) {
      // A failing block does not take the queue down.
    }
  }
}

dispatch_queue_t dispatch_queue_create(const std::string& label, const void*) {
  return std::make_shared<DispatchQueue>(label);
}

}  // namespace standin
