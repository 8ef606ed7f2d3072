// Worker processes: a started worker is this program run again, running only that worker.
//
// Process::start() spawns /proc/self/exe with "--kestrovia-worker=<class>" and hands the
// worker its fields: queues, events and shared counters as the same shared channels (the
// new process inherits their descriptors), every other field as a copy through the codec.
// Nothing travels on the command line or in the environment, and the new process inherits
// no other descriptor than standard input, output and error and the read end of a pipe
// that tells it whether the starting process still runs.
//
// Adding a worker class:
//
//   1. Derive from Worker<Self>, name the class, give it a default constructor (the new
//      process builds the object empty and then reads its fields) and list its fields:
//
//        class EchoWorker : public interprocess::Worker<EchoWorker> {
//         public:
//          static constexpr const char* worker_class = "EchoWorker";
//          EchoWorker() = default;
//          EchoWorker(Queue<Msg> input_queue, Event stop_event) : ... {}
//          template <typename F> void fields(F& f) { f(input_queue, stop_event, prefix); }
//          void run() override;
//          Queue<Msg> input_queue; Event stop_event; std::string prefix;
//        };
//
//   2. Add `interprocess::worker_entry<EchoWorker>()` to the worker table of the program
//      that starts it (kestrovia_app.cpp; a test program has its own table in its main).
//      That program's main calls run_worker_if_requested() first.
//
// run() runs on the new process's main thread; an exception that leaves it is printed on
// standard error and gives exit code 1.
//
// A worker does not outlive the process that started it, however that process ends: the
// worker then has on_parent_ended() called on a thread of its own and, unless its run and
// clean-up are over within kParentEndedGraceSec, is ended by force with exit code 1.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interprocess/codec.h"
#include "interprocess/unique_fd.h"

namespace interprocess {

class Process {
 public:
  Process() = default;
  // Collects the exit status of a process that has ended; a running one is left running.
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the worker in a new process; std::logic_error when started before.
  void start();
  // Waits until the process has ended, at most timeout seconds (none: without limit).
  void join(std::optional<double> timeout = std::nullopt);
  bool is_alive();
  // SIGTERM / SIGKILL; nothing when the process has ended or was never started.
  void terminate();
  void kill();
  // None while running or before start; the exit status, or minus the signal number
  // when a signal ended it.
  std::optional<int> exitcode();
  std::optional<pid_t> pid() const { return pid_; }

  virtual void run() = 0;
  // In the worker process, once the process that started it has ended: a worker that can
  // end its run early is told so here (any thread may call it while run() goes on).
  virtual void on_parent_ended() {}
  virtual const char* worker_class_name() const = 0;
  virtual void encode_fields(Writer& out) const = 0;
  virtual void decode_fields(Reader& in) = 0;

 private:
  void reap(bool wait);
  std::optional<pid_t> pid_;
  std::optional<int> exitcode_;
  UniqueFd pidfd_;
};

// CRTP base that implements the field hand-over from the class's fields(F&).
template <typename Derived>
class Worker : public Process {
 public:
  const char* worker_class_name() const final { return Derived::worker_class; }
  void encode_fields(Writer& out) const final {
    FieldWriter fields(out);
    const_cast<Derived&>(static_cast<const Derived&>(*this)).fields(fields);
  }
  void decode_fields(Reader& in) final {
    FieldReader fields(in);
    static_cast<Derived&>(*this).fields(fields);
  }
};

// How long a worker whose starting process has ended may take to finish by itself.
inline constexpr double kParentEndedGraceSec = 1.5;

struct WorkerEntry {
  std::string_view name;
  std::unique_ptr<Process> (*make)();
};
using WorkerTable = std::vector<WorkerEntry>;

template <typename W>
WorkerEntry worker_entry() {
  return {W::worker_class, []() -> std::unique_ptr<Process> { return std::make_unique<W>(); }};
}

// When argv carries the worker marker: runs that worker and returns the process's exit
// code (0 after run returned, 1 when it failed, 2 when the worker cannot be set up).
// Otherwise none, and the program goes on as itself.
std::optional<int> run_worker_if_requested(int argc, char** argv, const WorkerTable& workers);

}  // namespace interprocess
