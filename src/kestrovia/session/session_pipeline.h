// One session's workers and queues as the runner uses them: start the four workers, take
// what they deliver, read the queue depths, stop them and clear up.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "kestrovia/processes/telemetry.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"
#include "kestrovia/session/performance_watchdog.h"

namespace kestrovia {

// The newest item of the direct frame queue: ret false or no image means the camera is busy.
struct CameraFrame {
  bool ret = false;
  cv::Mat frame;
};

// One measured frame as the recording worker hands it to the display.
struct Measurement {
  kestrovia::phys_data_dict data_dict;
  kestrovia::display_dict display_dict;
};

// A worker that ended while the session ran: which one, and its exit code or minus the
// number of the signal that ended it.
struct WorkerEnd {
  std::string worker;  // "capture", "analysis", "measure" or "recording"
  int exitcode = 0;
};

class SessionPipeline {
 public:
  virtual ~SessionPipeline() = default;

  // Starts the capture, analysis, measure and recording workers in this order.
  virtual void start_workers() = 0;

  // The next telemetry record without waiting; none when the queue is empty. Other
  // failures reach the caller.
  virtual std::optional<TelemetryRecord> take_telemetry() = 0;
  // Empties the direct frame queue and returns its newest item; none when it was empty. A
  // failing take ends the taking silently.
  virtual std::optional<CameraFrame> take_newest_frame() = 0;
  // Whether the recording worker's output queue reports an item.
  virtual bool measurement_waiting() = 0;
  // One measurement without waiting; none when none could be taken.
  virtual std::optional<Measurement> take_measurement() = 0;
  virtual QueueDepths depths() = 0;
  // Collects every started worker that has ended, so that none stays a zombie, and returns
  // the first of them not reported before; none while all run. A pipeline without worker
  // processes has none.
  virtual std::optional<WorkerEnd> ended_worker() { return std::nullopt; }

  // Sets the session's stop event; the workers end their loops.
  virtual void set_stop() = 0;
  // Waits for the capture worker at most camera_timeout seconds, then for each other
  // worker at most worker_timeout seconds, one after the other.
  virtual void join_workers(double camera_timeout, double worker_timeout) = 0;
  // Ends every worker still alive by force, in start order, and waits for it.
  virtual void terminate_stragglers() = 0;
  // The eight drains of the shutdown, at most 10000 items each.
  virtual void drain_queues() = 0;
};

}  // namespace kestrovia
