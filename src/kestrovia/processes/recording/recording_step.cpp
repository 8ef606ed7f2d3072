/*
 * Does the per-message work in a fixed order: flags and quality go into the display record first,
 * then the session row is written, then the debug and console text. A failed row is caught here,
 * so the steps after it still run and the counts still reach the caller. The state kept between
 * messages is the logging switch, the session file and the averages of the running console window.
 */
#include "kestrovia/processes/recording/recording_step.h"

#include <cmath>
#include <exception>

#include "debug_tools.h"
#include "kestrovia/signal_quality/pulse_quality_monitor.h"
#include "textform/textform.h"

namespace kestrovia {

double nan_mean(const std::vector<double>& values) {
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    sum += v;
    ++n;
  }
  // {70, NaN, 74} gives 144 / 2 = 72; without the test an empty or all-NaN list would divide zero
  // by zero.
  return n == 0 ? std::nan("") : sum / static_cast<double>(n);
}

RecordingStep::RecordingStep(const Constants& constants, std::ostream& out, std::string output_file,
                             std::function<double()> wall, std::function<std::string(double)> stamp)
    : constants_(constants),
      out_(out),
      output_file_(std::move(output_file)),
      wall_(std::move(wall)),
      stamp_(std::move(stamp)),
      logging_(constants.ENABLE_SESSION_LOGGING) {}

RecordingCounts RecordingStep::process(const phys_data_dict& phys, display_dict& display) {
  RecordingCounts counts{phys.bad_face, phys.bad_ibi, phys.bad_rsa,
                         phys.pulse_quality_state == signal_quality::STATE_INSUFFICIENT};
  // The flag is only ever raised, so one set by an earlier stage survives good data here.
  if (counts.bad_face || counts.bad_ibi || counts.bad_rsa) display.bad_data = true;
  display.pulse_quality_state = phys.pulse_quality_state;
  display.pulse_quality_cause = phys.pulse_quality_cause;

  if (logging_) {
    try {
      // Built on the first logged message and inside the try, so a failing constructor ends
      // logging just as a failing row does.
      if (!csv_) csv_.emplace(output_file_);
      csv_->append_dict_to_csv(phys);
    } catch (const std::exception& e) {
      logging_ = false;
      // csv_ is still empty when its constructor threw; the configured name then stands in for the
      // path.
      const std::string where = csv_ && !csv_->path().empty() ? csv_->path().string() : output_file_;
      out_ << "ProcessCWorker.run() - session logging stopped: cannot write " << where << ": " << e.what()
           << std::endl;
    }
  }

  if (DebugTools::verbose) {
    DebugTools::dprint("ProcessCWorker.run() - TIME: " + textform::str(phys.time) + "\tFPS: " +
                       textform::str(phys.fps) + "\tPULSE: " + textform::str(phys.pulse_wave) + "\tHR: " +
                       textform::str(phys.hr) + "\tRSA: " + textform::str(phys.rsa_mag));
  }
  if (constants_.IS_MACOS) console_summary(phys);
  return counts;
}

void RecordingStep::console_summary(const phys_data_dict& phys) {
  const double now = wall_();
  // The first call only starts the window, so the first line comes at least a second later.
  if (!avg_) {
    avg_.emplace();
    avg_->last = now;
  }
  avg_->fps.push_back(phys.fps);
  avg_->pulse.push_back(phys.pulse_wave);
  avg_->hr.push_back(phys.hr);
  avg_->rsa.push_back(phys.rsa_mag);
  // The sample that closes a window belongs to it: with last = 10.0, a call at 10.5 just collects,
  // and one at 11.02 prints all samples and moves last to 11.02.
  if (now - avg_->last < 1.0) return;
  out_ << stamp_(now) << " | FPS: " << textform::fixed(nan_mean(avg_->fps), 2)
       << " | PULSE: " << textform::fixed(nan_mean(avg_->pulse), 3)
       << " | HR: " << textform::fixed(nan_mean(avg_->hr), 2)
       << " | RSA: " << textform::fixed(nan_mean(avg_->rsa), 3) << std::endl;
  out_ << "---" << std::endl;
  avg_->fps.clear();
  avg_->pulse.clear();
  avg_->hr.clear();
  avg_->rsa.clear();
  avg_->last = now;
}

}  // namespace kestrovia
