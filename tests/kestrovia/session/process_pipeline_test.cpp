// The pipeline of real worker processes: start order, queue kinds, stop, joins, forced ends
// and the eight drains.
#include "kestrovia/session/process_pipeline.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "kestrovia/processes/worker_base.h"
#include "kestrovia/records/record_codec.h"

namespace kestrovia {
namespace {

// Runs a ProcessPipeline over three small message types, with real child processes as its workers.
// Cooperative workers wait on the pipeline's stop event and Stubborn ignores it, so a test can end
// a worker by the event, by a kill from outside or through terminate_stragglers. Tests that start
// workers call start_workers first and finish with set_stop, join_workers and
// terminate_stragglers. The drain tests start no worker and fill the queues from their own
// process. main gives control to the worker code before it runs the tests.
struct FrameMsg {
  bool ret = false;
  cv::Mat frame;
  template <typename F>
  void fields(F& f) {
    f(ret, frame);
  }
};

// fields hands the member to the visitor by reference, so one list can serve a visitor that reads
// it and one that fills it.
struct AnalysisMsg {
  int n = 0;
  template <typename F>
  void fields(F& f) {
    f(n);
  }
};

struct MeasureMsg {
  phys_data_dict phys;
  display_dict display;
  template <typename F>
  void fields(F& f) {
    f(phys, display);
  }
};

using Pipeline = ProcessPipeline<FrameMsg, AnalysisMsg, MeasureMsg>;

// Ends its loop when the stop event is set, as every real worker does.
class Cooperative : public interprocess::Worker<Cooperative> {
 public:
  static constexpr const char* worker_class = "Cooperative";
  Cooperative() = default;
  Cooperative(interprocess::Event stop, TelemetryQueue telemetry, std::string name)
      : stop_event(std::move(stop)), telemetry_queue(std::move(telemetry)), component(std::move(name)) {}
  template <typename F>
  void fields(F& f) {
    f(stop_event, telemetry_queue, component);
  }
  void run() override {
    // Two tests wait for this record before they stop or kill a worker, so it must go out before
    // the loop.
    publish_runtime_telemetry(telemetry_queue, component, {{"started", true}});
    // A wait that times out after 0.25 s just leads to the next one; the event alone ends the
    // loop.
    while (!stop_event.wait(0.25)) {
    }
    // The queue is released after the loop, when this worker has nothing more to publish.
    _release_queues(telemetry_queue);
  }
  interprocess::Event stop_event;
  TelemetryQueue telemetry_queue;
  std::string component;
};

// Ignores the stop event and SIGTERM: only SIGKILL ends it.
class Stubborn : public interprocess::Worker<Stubborn> {
 public:
  static constexpr const char* worker_class = "Stubborn";
  template <typename F>
  void fields(F& f) {
    f(marker);
  }
  void run() override {
    // Set inside run, so that the child ignores the signal and the test process does not.
    std::signal(SIGTERM, SIG_IGN);
    // The loop has no way out, so this worker cannot end with exit code 0.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  int marker = 0;
};

// Returns a factory that the pipeline calls with its own queues and events, so the cooperative
// workers share one stop event and one telemetry queue. Stubborn gets neither and publishes
// nothing: a test that waits for four telemetry records must pass false.
Pipeline::MakeWorkers make_workers(bool stubborn_capture) {
  return [stubborn_capture](const Pipeline::Queues& q, const PipelineEvents& e) {
    PipelineWorkers w;
    if (stubborn_capture) {
      w.process0 = std::make_unique<Stubborn>();
    } else {
      w.process0 = std::make_unique<Cooperative>(e.stop_event, q.telemetry_queue, "Process0");
    }
    w.processA = std::make_unique<Cooperative>(e.stop_event, q.telemetry_queue, "ProcessA");
    w.processB = std::make_unique<Cooperative>(e.stop_event, q.telemetry_queue, "ProcessB");
    w.processC = std::make_unique<Cooperative>(e.stop_event, q.telemetry_queue, "ProcessC");
    return w;
  };
}

Measurement to_measurement(MeasureMsg&& m) { return {std::move(m.phys), std::move(m.display)}; }

TEST(ProcessPipeline, QueueKindsAndBoundsPerPlatform) {
  struct Case {
    bool is_macos;
    std::size_t direct, p0, pa, pb, pc;
  };
  // A maxsize of 0 means no bound. With is_macos true the direct frame queue holds 2 messages and
  // the last three pipeline queues 10 each; with false these five are unbounded.
  for (const Case& c : {Case{true, 2, 0, 10, 10, 10}, Case{false, 0, 0, 0, 0, 0}}) {
    Pipeline pipeline(c.is_macos, make_workers(false), to_measurement);
    EXPECT_EQ(pipeline.queues.process0_directframe_queue.maxsize(), c.direct);
    EXPECT_EQ(pipeline.queues.process0_output_queue.maxsize(), c.p0);
    EXPECT_EQ(pipeline.queues.processA_output_queue.maxsize(), c.pa);
    EXPECT_EQ(pipeline.queues.processB_output_queue.maxsize(), c.pb);
    EXPECT_EQ(pipeline.queues.processC_output_queue.maxsize(), c.pc);
    EXPECT_EQ(pipeline.queues.telemetry_queue.maxsize(), 100u);
    // The pipeline queues count on every platform; the direct frame queue only where the
    // plain queue can (never on the macOS persona).
    const QueueDepths d = pipeline.depths();
    for (const auto& depth : d.pipeline) EXPECT_EQ(depth, 0);
    // Asks the host the test runs on, not c.is_macos: both cases expect the same answer on one
    // machine.
    EXPECT_EQ(d.direct.has_value(), !interprocess::plain_qsize_unsupported());
  }
}

TEST(ProcessPipeline, CooperativeWorkersEndOnStopAndAreNotForced) {
  Pipeline pipeline(true, make_workers(false), to_measurement);
  pipeline.start_workers();
  // A set of names, so a second record from one worker does not count as another worker having
  // started.
  std::set<std::string> reported;
  while (reported.size() < 4) {
    TelemetryRecord record = pipeline.queues.telemetry_queue.get(true, 30.0);
    reported.insert(record.component);
  }
  pipeline.set_stop();
  pipeline.join_workers(30.0, 30.0);
  pipeline.workers.each([](interprocess::Process& w) { EXPECT_EQ(w.exitcode(), 0); });
  // Forcing stragglers must leave finished workers alone: the exit codes are 0 before this call
  // and still 0 after it.
  pipeline.terminate_stragglers();
  pipeline.workers.each([](interprocess::Process& w) { EXPECT_EQ(w.exitcode(), 0); });
}

// Each worker killed in turn is reported once, by its name, and collected at once: no
// zombie is left while the others run on.
TEST(ProcessPipeline, AnEndedWorkerIsReportedOnceAndCollected) {
  for (std::size_t victim = 0; victim < 4; ++victim) {
    Pipeline pipeline(true, make_workers(false), to_measurement);
    pipeline.start_workers();
    // Counting records is enough here, as a Cooperative worker publishes exactly one.
    for (int i = 0; i < 4; ++i) pipeline.queues.telemetry_queue.get(true, 30.0);  // all run
    EXPECT_EQ(pipeline.ended_worker(), std::nullopt);
    // The index victim is used both here and in PipelineWorkers::roles, so each must visit the
    // workers in the order of roles.
    std::vector<interprocess::Process*> workers;
    pipeline.workers.each([&](interprocess::Process& w) { workers.push_back(&w); });
    const pid_t pid = *workers[victim]->pid();
    ::kill(pid, SIGKILL);
    std::optional<WorkerEnd> ended;
    // Polls for up to 3000 x 10 ms = 30 s, since the kill takes effect at some later moment.
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = pipeline.ended_worker();
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->worker, PipelineWorkers::roles[victim]);
    // An end by a signal shows as the negative signal number, here -9.
    EXPECT_EQ(ended->exitcode, -SIGKILL);
    // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still exists, so -1
    // means that the worker was collected.
    EXPECT_EQ(::kill(pid, 0), -1) << "the ended worker was not collected";
    EXPECT_EQ(pipeline.ended_worker(), std::nullopt);
    pipeline.set_stop();
    pipeline.join_workers(30.0, 30.0);
    pipeline.terminate_stragglers();
  }
}

TEST(ProcessPipeline, AWorkerThatIgnoresStopAndTerminateIsKilled) {
  Pipeline pipeline(true, make_workers(true), to_measurement);
  pipeline.start_workers();
  pipeline.set_stop();
  pipeline.join_workers(0.2, 30.0);
  // The join gives up on Process0 without ending it; force is left to terminate_stragglers.
  EXPECT_TRUE(pipeline.workers.process0->is_alive());
  pipeline.terminate_stragglers();
  // The code is that of SIGKILL, as SIGTERM is ignored, while ProcessC ended by itself with 0.
  EXPECT_EQ(pipeline.workers.process0->exitcode(), -SIGKILL);
  EXPECT_EQ(pipeline.workers.processC->exitcode(), 0);
}

TEST(ProcessPipeline, DrainsEveryQueueTwiceOverWhereItFeedsAWorker) {
  // is_macos is false, so the queues are unbounded and the puts cannot block although no worker
  // reads.
  Pipeline pipeline(false, make_workers(false), to_measurement);
  auto& q = pipeline.queues;
  // Puts n items and waits until the writer thread has sent them all (unbounded queues).
  const auto fill = [](auto& queue, auto item, int n) {
    for (int i = 0; i < n; ++i) queue.put(item);
    queue.close();
    queue.join_thread();
  };
  fill(q.process0_directframe_queue, FrameMsg{true, cv::Mat()}, 3);
  fill(q.process0_output_queue.queue(), FrameMsg{true, cv::Mat()}, 3);
  fill(q.processA_output_queue.queue(), AnalysisMsg{1}, 3);
  fill(q.processC_output_queue.queue(), MeasureMsg{}, 3);
  // A half-written message on "PB->C", followed by a good one.
  q.processB_output_queue.queue().channel().send_raw_for_test({0x01, 0x02, 0x03});
  // These two stand behind the damaged message, so they are still queued when the first drain
  // stops there.
  fill(q.processB_output_queue.queue(), MeasureMsg{}, 2);
  fill(q.telemetry_queue, TelemetryRecord{"ProcessA", {}}, 5);

  testing::internal::CaptureStdout();
  pipeline.drain_queues();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(q.process0_directframe_queue.empty());
  EXPECT_TRUE(q.process0_output_queue.empty());
  EXPECT_TRUE(q.processA_output_queue.empty());
  EXPECT_TRUE(q.processC_output_queue.empty());
  // The damaged message ends the first drain of "PB->C"; its second drain takes the rest.
  EXPECT_EQ(out.rfind("[Kestrovia] discarding damaged queue contents: Damaged(", 0), 0u) << out;
  EXPECT_TRUE(q.processB_output_queue.empty());
  EXPECT_EQ(q.telemetry_queue.channel().depth(), 5) << "the telemetry queue is not drained";
}

// Of the items 0 to 7 the first drain takes 0 to 4, which leaves 5 at the front. After that 6 and
// 7 remain, and the second drain stops at the empty queue before its limit.
TEST(ProcessPipeline, ADrainTakesAtMostItsLimit) {
  interprocess::Queue<AnalysisMsg> queue(20);
  for (int i = 0; i < 8; ++i) queue.put(AnalysisMsg{i});
  _clear_queue(queue, 5);
  EXPECT_EQ(queue.get_nowait().n, 5);
  _clear_queue(queue, 5);
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace kestrovia

int main(int argc, char** argv) {
  const interprocess::WorkerTable workers = {interprocess::worker_entry<kestrovia::Cooperative>(),
                                             interprocess::worker_entry<kestrovia::Stubborn>()};
  // Must come before the tests: a process started as a worker returns its exit code here instead
  // of running the suite itself.
  if (auto code = kestrovia::run_worker_if_requested(argc, argv, workers)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
