// Worker classes that the process tests start in real child processes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "interprocess/event.h"
#include "interprocess/process.h"
#include "interprocess/queue.h"
#include "interprocess/shared_counter.h"

namespace testworkers {

using interprocess::Event;
using interprocess::Queue;
using interprocess::SharedCounter;

struct EchoMessage {
  std::string text;
  cv::Mat image;
  std::optional<double> value;
  template <typename F>
  void fields(F& f) {
    f(text, image, value);
  }
};

// A numbered block of bytes whose content follows from its number, so a reader can tell
// a whole message from a damaged one.
struct Blob {
  std::int64_t writer = 0;
  std::int64_t seq = 0;
  cv::Mat bytes;
  template <typename F>
  void fields(F& f) {
    f(writer, seq, bytes);
  }
};

inline Blob make_blob(std::int64_t writer, std::int64_t seq, int size) {
  Blob blob{writer, seq, cv::Mat(1, std::max(size, 1), CV_8UC1)};
  for (int i = 0; i < blob.bytes.cols; ++i) blob.bytes.at<std::uint8_t>(i) = static_cast<std::uint8_t>(writer * 31 + seq + i);
  return blob;
}

inline bool blob_is_whole(const Blob& blob) {
  if (blob.bytes.type() != CV_8UC1 || blob.bytes.rows != 1) return false;
  for (int i = 0; i < blob.bytes.cols; ++i) {
    if (blob.bytes.at<std::uint8_t>(i) != static_cast<std::uint8_t>(blob.writer * 31 + blob.seq + i)) return false;
  }
  return true;
}

// Sends a report of its copied fields, then echoes every message with its prefix until stopped.
class EchoWorker : public interprocess::Worker<EchoWorker> {
 public:
  static constexpr const char* worker_class = "EchoWorker";
  EchoWorker() = default;
  EchoWorker(Queue<EchoMessage> input_queue, Queue<EchoMessage> output_queue, Event stop_event, std::string prefix,
             std::vector<std::pair<std::string, double>> settings, std::optional<double> scale)
      : input_queue(std::move(input_queue)),
        output_queue(std::move(output_queue)),
        stop_event(std::move(stop_event)),
        prefix(std::move(prefix)),
        settings(std::move(settings)),
        scale(scale) {}

  template <typename F>
  void fields(F& f) {
    f(input_queue, output_queue, stop_event, prefix, settings, scale);
  }

  void run() override {
    std::string report = prefix;
    for (const auto& [key, value] : settings) report += " " + key + "=" + std::to_string(value);
    output_queue.put({report, cv::Mat(), scale});
    while (!stop_event.is_set()) {
      try {
        EchoMessage message = input_queue.get(true, 0.25);
        message.text = prefix + message.text;
        output_queue.put(message);
      } catch (const interprocess::Empty&) {
      }
    }
  }

  Queue<EchoMessage> input_queue;
  Queue<EchoMessage> output_queue;
  Event stop_event;
  std::string prefix;
  std::vector<std::pair<std::string, double>> settings;
  std::optional<double> scale;
};

// Puts count blobs of size bytes, counting each put that returned, sets done and, with
// release, lets go of what it could not write yet.
class PutterWorker : public interprocess::Worker<PutterWorker> {
 public:
  static constexpr const char* worker_class = "PutterWorker";
  template <typename F>
  void fields(F& f) {
    f(queue, count, size, release, done, puts_returned, full_seen);
  }
  void run() override {
    for (int i = 0; i < count; ++i) {
      queue.put(make_blob(0, i, size));
      if (puts_returned) puts_returned.add(1);
    }
    if (full_seen) {
      // The bound holds here too: no room now, and none within a short wait.
      try {
        queue.put_nowait(make_blob(0, count, size));
      } catch (const interprocess::Full&) {
        full_seen.add(1);
      }
      try {
        queue.put(make_blob(0, count, size), true, 0.1);
      } catch (const interprocess::Full&) {
        full_seen.add(1);
      }
    }
    if (done) done.set();
    if (release) queue.cancel_join_thread();
  }

  Queue<Blob> queue;
  int count = 0;
  int size = 1;
  bool release = false;
  Event done;
  SharedCounter puts_returned;
  SharedCounter full_seen;
};

// Puts, gets and counts without pause until it is killed.
class HammerWorker : public interprocess::Worker<HammerWorker> {
 public:
  static constexpr const char* worker_class = "HammerWorker";
  template <typename F>
  void fields(F& f) {
    f(id, bounded, unbounded, counter, working);
  }
  void run() override {
    for (std::int64_t seq = 0;; ++seq) {
      if (seq == 1) working.set();
      const int size = seq % 3 == 0 ? 300000 : static_cast<int>(seq % 5000);
      try {
        bounded.put(make_blob(id, seq, size), true, 0.01);
      } catch (const interprocess::Full&) {
      }
      unbounded.put(make_blob(id, seq, size));
      counter.add(1);
      if (seq % 2 == 0) {
        try {
          const Blob blob = bounded.get_nowait();
          if (!blob_is_whole(blob)) throw std::runtime_error("damaged blob read as whole");
        } catch (const interprocess::Empty&) {
        }
        counter.decrement_if_positive();
      }
    }
  }

  std::int64_t id = 0;
  Queue<Blob> bounded;
  Queue<Blob> unbounded;
  SharedCounter counter;
  Event working;  // set once the first put, get and count are done
};

// Given one event in two fields: both must be the one event in the worker too.
class TwinEventWorker : public interprocess::Worker<TwinEventWorker> {
 public:
  static constexpr const char* worker_class = "TwinEventWorker";
  template <typename F>
  void fields(F& f) {
    f(first, second);
  }
  void run() override {
    if (!first.wait(60.0)) throw std::runtime_error("never set");
    second.clear();
    if (first.is_set()) throw std::runtime_error("the two fields are different events");
  }
  Event first, second;
};

// Reports which of the given descriptor numbers are open in the worker.
class DescriptorProbeWorker : public interprocess::Worker<DescriptorProbeWorker> {
 public:
  static constexpr const char* worker_class = "DescriptorProbeWorker";
  template <typename F>
  void fields(F& f) {
    f(numbers, report);
  }
  void run() override {
    std::vector<int> open;
    for (int fd : numbers) {
      if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
    }
    report.put(open);
  }
  std::vector<int> numbers;
  Queue<std::vector<int>> report;
};

class FailingWorker : public interprocess::Worker<FailingWorker> {
 public:
  static constexpr const char* worker_class = "FailingWorker";
  template <typename F>
  void fields(F& f) {
    f(message);
  }
  void run() override { throw std::runtime_error(message); }
  std::string message;
};

// Reports that it runs, then waits: a cooperative one until its stop event is set (which its
// parent's end does), a stubborn one for good, ignoring SIGTERM.
class OrphanWorker : public interprocess::Worker<OrphanWorker> {
 public:
  static constexpr const char* worker_class = "OrphanWorker";
  template <typename F>
  void fields(F& f) {
    f(cooperative, stop_event, running);
  }
  void run() override {
    if (!cooperative) std::signal(SIGTERM, SIG_IGN);
    running.put(static_cast<int>(::getpid()));
    if (!cooperative) {
      for (;;) ::pause();
    }
    while (!stop_event.wait(0.25)) {
    }
  }
  void on_parent_ended() override {
    if (cooperative) stop_event.set();
  }
  bool cooperative = true;
  Event stop_event;
  Queue<int> running;
};

// Starts a cooperative and a stubborn OrphanWorker, reports their process ids and waits to
// be killed.
class StartingWorker : public interprocess::Worker<StartingWorker> {
 public:
  static constexpr const char* worker_class = "StartingWorker";
  template <typename F>
  void fields(F& f) {
    f(pids, running);
  }
  void run() override {
    OrphanWorker cooperative, stubborn;
    stubborn.cooperative = false;
    for (OrphanWorker* child : {&cooperative, &stubborn}) {
      child->stop_event = Event::create();
      child->running = running;
      child->start();
      pids.put(static_cast<int>(*child->pid()));
    }
    for (;;) ::pause();
  }
  Queue<int> pids;
  Queue<int> running;
};

// A class that no program's table lists.
class UnlistedWorker : public interprocess::Worker<UnlistedWorker> {
 public:
  static constexpr const char* worker_class = "UnlistedWorker";
  template <typename F>
  void fields(F&) {}
  void run() override {}
};

inline const interprocess::WorkerTable& table() {
  static const interprocess::WorkerTable workers = {
      interprocess::worker_entry<EchoWorker>(),
      interprocess::worker_entry<PutterWorker>(),
      interprocess::worker_entry<HammerWorker>(),
      interprocess::worker_entry<FailingWorker>(),
      interprocess::worker_entry<TwinEventWorker>(),
      interprocess::worker_entry<DescriptorProbeWorker>(),
      interprocess::worker_entry<OrphanWorker>(),
      interprocess::worker_entry<StartingWorker>(),
  };
  return workers;
}

}  // namespace testworkers
