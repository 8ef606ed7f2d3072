// libdispatch stand-in: serial queues that run blocks one at a time, in order, on a thread of
// their own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);
  // Runs the blocks still queued, then ends the queue's thread. Must not be called from a
  // block of this queue.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> block);
  // Runs block on the queue and waits for it (and everything queued before it).
  void sync(const std::function<void()>& block);

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> blocks_;
  bool closing_ = false;
  std::thread thread_;
};

using dispatch_queue_t = std::shared_ptr<DispatchQueue>;

// Attributes are serial in this stand-in; the argument is kept for the call's shape.
dispatch_queue_t dispatch_queue_create(const std::string& label, const void* attributes = nullptr);

}  // namespace standin
