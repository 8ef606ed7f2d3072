// The session pipeline of real worker processes: the queues of each platform, the two
// session events and the four workers, with the joins, terminations and drains of the
// shutdown. Generic over the message types so that tests can run it with small workers of
// their own.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "interprocess/channel.h"
#include "interprocess/codec.h"
#include "interprocess/event.h"
#include "interprocess/process.h"
#include "interprocess/queue.h"
#include "kestrovia/processes/counted_queue.h"
#include "kestrovia/processes/queue_helpers.h"
#include "kestrovia/processes/telemetry.h"
#include "kestrovia/session/session_pipeline.h"
#include "textform/textform.h"

namespace kestrovia {

// Empties one queue, at most max_items, discarding the items. A message that cannot be
// read ends the drain of that queue with one line; nothing reaches the caller.
template <typename Q>
void _clear_queue(Q& queue, int max_items = 10000) {
  for (int i = 0; i < max_items; ++i) {
    try {
      if (queue.empty()) return;
      queue.get_nowait();
    } catch (const interprocess::Empty&) {
      return;
    } catch (const interprocess::Damaged& error) {
      std::printf("[Kestrovia] discarding damaged queue contents: Damaged(%s)\n", textform::repr(error.what()).c_str());
      std::fflush(stdout);
      return;
    } catch (const std::exception& error) {
      std::printf("[Kestrovia] discarding damaged queue contents: Error(%s)\n", textform::repr(error.what()).c_str());
      std::fflush(stdout);
      return;
    }
  }
}

// The session's queues. Pipeline queues count their items on every platform (the workers
// take counting queues); on macOS the direct frame queue holds 2 frames and the three later
// pipeline queues 10 messages, elsewhere every queue is unbounded. "P0->A" has no bound on
// any system. The telemetry queue holds 100 records.
template <typename FrameMsg, typename AnalysisMsg, typename MeasureMsg>
struct PipelineQueues {
  CountedQueue<FrameMsg> process0_output_queue;
  interprocess::Queue<FrameMsg> process0_directframe_queue;
  CountedQueue<AnalysisMsg> processA_output_queue;
  CountedQueue<MeasureMsg> processB_output_queue;
  CountedQueue<MeasureMsg> processC_output_queue;
  TelemetryQueue telemetry_queue;

  static PipelineQueues create(bool is_macos) {
    const std::size_t bound = is_macos ? 10 : 0;
    PipelineQueues q{CountedQueue<FrameMsg>(0), interprocess::Queue<FrameMsg>(is_macos ? 2 : 0),
                     CountedQueue<AnalysisMsg>(bound), CountedQueue<MeasureMsg>(bound),
                     CountedQueue<MeasureMsg>(bound), TelemetryQueue(100)};
    return q;
  }
};

struct PipelineEvents {
  interprocess::Event stop_event = interprocess::Event::create();
  interprocess::Event pause_event = interprocess::Event::create();
};

// process0 (capture), processA (analysis), processB (measure), processC (recording).
struct PipelineWorkers {
  static constexpr std::array<const char*, 4> roles = {"capture", "analysis", "measure", "recording"};
  std::unique_ptr<interprocess::Process> process0, processA, processB, processC;

  template <typename F>
  void each(F&& f) {
    for (auto* worker : {process0.get(), processA.get(), processB.get(), processC.get()}) f(*worker);
  }
};

// How long a worker that was sent SIGTERM may take before it is killed.
inline constexpr double kTerminateGraceSec = 2.0;

template <typename FrameMsg, typename AnalysisMsg, typename MeasureMsg>
class ProcessPipeline : public SessionPipeline {
 public:
  using Queues = PipelineQueues<FrameMsg, AnalysisMsg, MeasureMsg>;
  using MakeWorkers = std::function<PipelineWorkers(const Queues&, const PipelineEvents&)>;
  using ToMeasurement = std::function<Measurement(MeasureMsg&&)>;

  ProcessPipeline(bool is_macos, const MakeWorkers& make_workers, ToMeasurement to_measurement)
      : queues(Queues::create(is_macos)),
        events(),
        workers(make_workers(queues, events)),
        to_measurement_(std::move(to_measurement)) {}

  void start_workers() override {
    workers.each([](interprocess::Process& worker) { worker.start(); });
  }

  std::optional<TelemetryRecord> take_telemetry() override {
    try {
      return queues.telemetry_queue.get_nowait();
    } catch (const interprocess::Empty&) {
      return std::nullopt;
    }
  }

  std::optional<CameraFrame> take_newest_frame() override {
    std::optional<CameraFrame> latest;
    try {
      while (!queues.process0_directframe_queue.empty()) {
        FrameMsg item = queues.process0_directframe_queue.get_nowait();
        latest = CameraFrame{item.ret, std::move(item.frame)};
      }
    } catch (...) {
    }
    return latest;
  }

  bool measurement_waiting() override { return !queues.processC_output_queue.empty(); }

  std::optional<Measurement> take_measurement() override {
    try {
      return to_measurement_(queues.processC_output_queue.get_nowait());
    } catch (...) {
      return std::nullopt;
    }
  }

  QueueDepths depths() override {
    QueueDepths d;
    d.direct = safe_queue_size(queues.process0_directframe_queue);
    d.pipeline[0] = safe_queue_size(queues.process0_output_queue);
    d.pipeline[1] = safe_queue_size(queues.processA_output_queue);
    d.pipeline[2] = safe_queue_size(queues.processB_output_queue);
    d.pipeline[3] = safe_queue_size(queues.processC_output_queue);
    return d;
  }

  std::optional<WorkerEnd> ended_worker() override {
    std::optional<WorkerEnd> ended;
    std::size_t index = 0;
    workers.each([&](interprocess::Process& worker) {
      const std::size_t i = index++;
      if (!worker.pid()) return;
      const std::optional<int> exitcode = worker.exitcode();  // collects an ended worker
      if (!exitcode || reported_[i] || ended) return;
      reported_[i] = true;
      ended = WorkerEnd{PipelineWorkers::roles[i], *exitcode};
    });
    return ended;
  }

  void set_stop() override { events.stop_event.set(); }

  // A worker that was never started (a failed start-up) is skipped.
  void join_workers(double camera_timeout, double worker_timeout) override {
    double timeout = camera_timeout;
    workers.each([&](interprocess::Process& worker) {
      if (worker.pid()) worker.join(timeout);
      timeout = worker_timeout;
    });
  }

  // A worker that ignores SIGTERM is killed after a grace period, so the shutdown never
  // waits without end.
  void terminate_stragglers() override {
    workers.each([](interprocess::Process& worker) {
      if (!worker.is_alive()) return;
      worker.terminate();
      worker.join(kTerminateGraceSec);
      if (worker.is_alive()) {
        worker.kill();
        worker.join();
      }
    });
  }

  void drain_queues() override {
    _clear_queue(queues.process0_directframe_queue);
    _clear_queue(queues.process0_output_queue);
    _clear_queue(queues.process0_output_queue);
    _clear_queue(queues.processA_output_queue);
    _clear_queue(queues.processA_output_queue);
    _clear_queue(queues.processB_output_queue);
    _clear_queue(queues.processB_output_queue);
    _clear_queue(queues.processC_output_queue);
  }

  Queues queues;
  PipelineEvents events;
  PipelineWorkers workers;

 private:
  ToMeasurement to_measurement_;
  std::array<bool, 4> reported_{};
};

}  // namespace kestrovia
