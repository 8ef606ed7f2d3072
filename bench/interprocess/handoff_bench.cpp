// Frame hand-off between two processes through the inter-process queue, put to get, next
// to a plain memcpy of the same bytes. The reading process is this program started again
// as a worker; it reports each message's latency and its own CPU time back.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "interprocess/event.h"
#include "interprocess/process.h"
#include "interprocess/queue.h"

namespace {

using interprocess::Event;
using interprocess::Queue;

// The starting point of this clock is arbitrary, so only differences between two readings mean
// anything.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of all threads of the calling process, without its children. The reader
// therefore has to report its own figure in each Ack.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The message put on the queues. fields hands the members to a visitor, so a new member must be
// added there too, or the visitor will not see it.
struct Frame {
  double sent_at = 0;  // monotonic seconds, the same clock in both processes
  cv::Mat image;
  template <typename F>
  void fields(F& f) {
    f(sent_at, image);
  }
};

// reader_cpu is a running total for the reading process, not the cost of one frame; users subtract
// an earlier value from a later one.
struct Ack {
  double latency = 0;
  double reader_cpu = 0;
  template <typename F>
  void fields(F& f) {
    f(latency, reader_cpu);
  }
};

// Takes frames from both queues (one thread each) and acknowledges each with its latency.
class SinkWorker : public interprocess::Worker<SinkWorker> {
 public:
  static constexpr const char* worker_class = "SinkWorker";
  template <typename F>
  void fields(F& f) {
    f(full_frames, reduced_frames, acks, stop);
  }
  void run() override {
    // The queue handle is taken by value, so each of the two loops holds its own.
    auto drain = [this](Queue<Frame> queue) {
      while (!stop.is_set()) {
        try {
          // The timeout bounds how long a stop can go unnoticed: an idle loop looks at the event
          // again after at most about 0.25 s. Empty is thus the normal result of a quiet queue and
          // is ignored.
          const Frame frame = queue.get(true, 0.25);
          // Taken as soon as get returns and before the acknowledgement is put, so the way back is
          // not counted.
          const double latency = monotonic_seconds() - frame.sent_at;
          acks.put({latency, cpu_seconds()});
        } catch (const interprocess::Empty&) {
        }
      }
    };
    // One queue is drained on a new thread and the other on this one, so waiting on one does not
    // hold up the other. Both loops end on the same event, and the thread must be joined before it
    // is destroyed.
    std::thread reduced(drain, reduced_frames);
    drain(full_frames);
    reduced.join();
  }
  Queue<Frame> full_frames;
  Queue<Frame> reduced_frames;
  Queue<Ack> acks;
  Event stop;
};

// Owns the reading process for the length of one benchmark: the constructor starts it and the
// destructor ends it.
struct Session {
  Session() {
    sink.full_frames = Queue<Frame>(2);  // as the direct frame queue
    sink.reduced_frames = Queue<Frame>(0);  // as P0->A
    sink.acks = Queue<Ack>(0);
    sink.stop = Event::create();
    // Started last, once the queues and the event that the reader works with are in place.
    sink.start();
  }
  ~Session() {
    sink.stop.set();
    // An orderly end comes first: the event is set and the reader gets up to 30 s to leave its
    // loops. kill is the fallback if it is still running then.
    sink.join(30.0);
    sink.kill();
  }
  SinkWorker sink;
};

cv::Mat frame_of(int width, int height) {
  cv::Mat image(height, width, CV_8UC3);
  // The upper bound is exclusive, so bytes range from 0 to 255.
  cv::randu(image, 0, 256);
  return image;
}

// Takes a copy, so sorting leaves the caller's order alone. The values must not be empty, as
// size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank: for 10 values, p = 0.5 gives 4.5 + 0.5, index 5, and p = 0.99
  // gives 8.91 + 0.5, index 9. The min keeps the index inside the vector.
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// One frame at a time: put, the other process's get, its acknowledgement.
void BM_Handoff(benchmark::State& state) {
  Session session;
  const cv::Mat image = frame_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // The width picks the queue: 426 goes through the reduced one, 1280 through the full one.
  const bool reduced = state.range(0) < 1280;
  Queue<Frame>& queue = reduced ? session.sink.reduced_frames : session.sink.full_frames;
  // Warm-up: the reader is running and the first pages are touched.
  double reader_cpu_start = 0;
  for (int i = 0; i < 5; ++i) {
    queue.put({monotonic_seconds(), image});
    // Overwritten in each round, so the baseline is the reader's CPU time after the fifth frame,
    // with process start-up left out. The long timeout allows for that start-up.
    reader_cpu_start = session.sink.acks.get(true, 60.0).reader_cpu;
  }
  std::vector<double> latencies;
  const double writer_cpu_start = cpu_seconds();
  double reader_cpu_end = reader_cpu_start;
  for (auto _ : state) {
    // The time stamp is taken before put begins, so the writer's share of the transfer counts. The
    // next frame waits for this one's acknowledgement, so no latency includes time spent behind
    // another frame.
    queue.put({monotonic_seconds(), image});
    const Ack ack = session.sink.acks.get(true, 60.0);
    latencies.push_back(ack.latency);
    reader_cpu_end = ack.reader_cpu;
    // The reported time is the one-way latency measured by the reader, not the round trip.
    state.SetIterationTime(ack.latency);
  }
  const double writer_cpu = cpu_seconds() - writer_cpu_start;
  state.counters["median_us"] = percentile(latencies, 0.5) * 1e6;
  state.counters["p99_us"] = percentile(latencies, 0.99) * 1e6;
  state.counters["writer_cpu_us"] = writer_cpu / latencies.size() * 1e6;
  // Mean CPU time per frame in microseconds: 0.05 s over 100 frames is 500.
  state.counters["reader_cpu_us"] = (reader_cpu_end - reader_cpu_start) / latencies.size() * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * image.total() * image.elemSize());
}

void BM_Memcpy(benchmark::State& state) {
  // Three bytes per pixel, as in the CV_8UC3 frames: 1280x720 is 2764800 bytes and 426x240 is
  // 306720.
  const std::size_t bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 3);
  // Both vectors are filled here, so their pages are already touched when the first copy is timed.
  std::vector<std::uint8_t> from(bytes, 7), to(bytes);
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    // Keeps the compiler from dropping a copy whose result is not read.
    benchmark::ClobberMemory();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["median_us"] = percentile(times, 0.5) * 1e6;
  state.counters["p99_us"] = percentile(times, 0.99) * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The capture stage's load: 30 full frames and 15 reduced frames a second, paced, for a
// few seconds; CPU of both processes together as a share of one core.
void BM_SustainedCaptureLoad(benchmark::State& state) {
  Session session;
  const cv::Mat full = frame_of(1280, 720);
  const cv::Mat small = frame_of(426, 240);
  constexpr double kSeconds = 3.0;
  for (auto _ : state) {
    session.sink.full_frames.put({monotonic_seconds(), full});
    // Waiting for one frame's acknowledgement makes sure the reader is up before pacing starts,
    // and gives its CPU baseline.
    const double reader_start = session.sink.acks.get(true, 60.0).reader_cpu;
    const double writer_start = cpu_seconds();
    double reader_end = reader_start;
    std::vector<double> latencies;
    const auto begin = std::chrono::steady_clock::now();
    int sent = 0;
    // 3 s at 30 ticks a second is 90 full frames; the 45 even ticks add a reduced one each, so 135
    // messages are sent.
    for (int tick = 0; tick < static_cast<int>(kSeconds * 30); ++tick) {
      // Each deadline is counted from begin, not from the previous tick, so a late wake-up does
      // not shift the later ones: tick 45 is due at 1.5 s.
      std::this_thread::sleep_until(begin + std::chrono::microseconds(static_cast<long long>(tick * 1e6 / 30)));
      session.sink.full_frames.put({monotonic_seconds(), full});
      ++sent;
      if (tick % 2 == 0) {
        session.sink.reduced_frames.put({monotonic_seconds(), small});
        ++sent;
      }
    }
    for (int i = 0; i < sent; ++i) {
      const Ack ack = session.sink.acks.get(true, 60.0);
      // Two reader threads acknowledge, so the totals may arrive out of order; the largest is the
      // latest.
      reader_end = std::max(reader_end, ack.reader_cpu);
      latencies.push_back(ack.latency);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double writer_cpu = cpu_seconds() - writer_start;
    // CPU time of both processes over elapsed time: 0.3 s of work in 3 s is 10 percent of one
    // core.
    state.counters["core_percent"] = (writer_cpu + (reader_end - reader_start)) / wall * 100.0;
    state.counters["median_us"] = percentile(latencies, 0.5) * 1e6;
    state.counters["p99_us"] = percentile(latencies, 0.99) * 1e6;
  }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Args({1280, 720})->Args({426, 240})->UseManualTime()->Unit(benchmark::kMicrosecond);
// The longer minimum time collects more samples, which steadies the 99th percentile.
BENCHMARK(BM_Handoff)->Args({1280, 720})->Args({426, 240})->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
// One iteration is enough, since the body paces itself over several seconds.
BENCHMARK(BM_SustainedCaptureLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  static const interprocess::WorkerTable workers = {interprocess::worker_entry<SinkWorker>()};
  // Must come before the benchmark set-up: when this program has been started as the reader, it
  // runs SinkWorker here and returns its exit code without running any benchmark.
  if (auto code = interprocess::run_worker_if_requested(argc, argv, workers)) return *code;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
