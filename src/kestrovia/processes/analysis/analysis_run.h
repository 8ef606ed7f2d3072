// The analysis worker's run: start-up (model, priming, skin calibration, face-light check),
// the frame loop and the end sequence, over an abstract set of queue and event operations so
// that it runs in a test process as it runs in the worker process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "constants.h"
#include "kestrovia/processes/analysis/analysis_diagnostics.h"
#include "kestrovia/processes/analysis/face_finder.h"
#include "kestrovia/processes/analysis/face_light_check.h"
#include "kestrovia/processes/analysis/priming.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"

namespace kestrovia {

// What the frame loop sends for one frame.
struct AnalysisOutput {
  phys_data_dict phys;
  display_dict display;
  int fps = 0;                  // Constants::CAM_FPS when sent
  std::vector<double> ibi_win;  // pulse window, newest first
  int ibi_winsize = 0;
};

struct AnalysisIo {
  // Next frame, waiting at most timeout seconds; nullopt when none came.
  FrameWait take;
  // Sends, waiting at most timeout seconds for room; false when there was none.
  std::function<bool(const AnalysisOutput&, double timeout)> put;
  std::function<bool()> stop_set;
  std::function<bool()> pause_set;
  // Waits at most timeout seconds for the stop event; true when it is set.
  std::function<bool(double timeout)> wait_stop;
  std::function<std::optional<long long>()> input_depth;
  std::function<std::optional<long long>()> output_depth;
  std::function<void(const ProcessAStats&)> publish_stats;
  std::function<void(const TooBrightEvent&)> publish_too_bright;
  // A start-up failure, for the session runner to show.
  std::function<void(const std::string& reason)> publish_failure;
  // Lets the process end without waiting for what it put and nobody took.
  std::function<void()> release_queues;
};

struct AnalysisClocks {
  std::function<double()> wall;  // seconds since the Unix epoch
  std::function<double()> mono;  // monotonic seconds
};

struct AnalysisSetup {
  const Constants& constants;
  std::optional<FaceLightProfile> camera_profile;
  std::optional<std::string> model_override;  // FACE_LANDMARK_MODEL
  std::function<std::string(const std::string&)> bundled_path;
  // Builds the finder from the resolved model path.
  std::function<std::unique_ptr<FaceFinder>(const std::string& model_path)> make_finder;
  std::function<double(double)> jitter;  // held value for the newest sample
  AnalysisClocks clocks;
  std::ostream& out;
  std::ostream& err;
};

// Bounded waits of the loop: frames, room on the output queue, pause steps.
inline constexpr double kAnalysisWaitSec = 0.25;

class AnalysisStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class AnalysisEnd {
  not_primed,       // stop or a failed grab during priming
  stopped,          // stop seen in the frame loop
  failed_grab,      // a frame with a false read flag ended the loop
  startup_failed,   // model, calibration or other start-up error: reported, queues released
};

// Runs the worker to its end. Never throws for a failure of the analysis itself: a start-up
// failure is reported (err, publish_failure) and ends the run with the queues released.
AnalysisEnd run_analysis(const AnalysisIo& io, const AnalysisSetup& setup);

}  // namespace kestrovia
