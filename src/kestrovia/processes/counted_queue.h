// An inter-process queue with a depth counter that every process holding it can read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "interprocess/queue.h"
#include "interprocess/shared_counter.h"

namespace kestrovia {

// The plain queue's operations under the same names; qsize() reads a counter in shared
// memory, changed only by atomic operations and guarded by no lock (a worker terminated
// in the middle of an update leaves nothing held), so it works where the plain queue
// cannot count. The counter is for monitoring only; empty() and full() ask the queue.
//
// A successful put adds one and a successful get subtracts one, unconditionally: a get
// that overtakes its put's increment (the item can be taken before put returns) takes the
// counter below the true depth for a moment, and the increment then restores it, so the
// counter always settles at the true depth once puts and gets are done. qsize() never
// reports a value below 0.
//
// A default-constructed CountedQueue refers to none; CountedQueue(0) is unbounded.
template <typename T>
class CountedQueue {
 public:
  CountedQueue() = default;
  explicit CountedQueue(std::size_t maxsize) : _q(maxsize), _depth(0) {}

  explicit operator bool() const { return static_cast<bool>(_q); }
  std::size_t maxsize() const { return _q.maxsize(); }

  void put(const T& item, bool block = true, std::optional<double> timeout = std::nullopt) {
    _q.put(item, block, timeout);
    _depth.add(1);
  }
  void put_nowait(const T& item) { put(item, false); }

  T get(bool block = true, std::optional<double> timeout = std::nullopt) {
    T item = _q.get(block, timeout);
    _depth.add(-1);
    return item;
  }
  T get_nowait() { return get(false); }

  std::int64_t qsize() const {
    if (!_depth) throw std::logic_error("the queue is none");
    return std::max<std::int64_t>(_depth.load(), 0);
  }
  bool empty() const { return _q.empty(); }
  bool full() const { return _q.full(); }
  void close() { _q.close(); }
  void join_thread() { _q.join_thread(); }
  void cancel_join_thread() { _q.cancel_join_thread(); }

  // The underlying plain queue (tests inject raw messages through it).
  interprocess::Queue<T>& queue() { return _q; }

  template <typename F>
  void fields(F& f) {
    f(_q, _depth);
  }

 private:
  interprocess::Queue<T> _q;
  interprocess::SharedCounter _depth;
};

}  // namespace kestrovia
