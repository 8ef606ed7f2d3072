/*
 * Counts each failed frame but limits the printed lines by the injected clock, so a run of
 * failures cannot flood the output.
 */
#include "kestrovia/processes/measure/stage_loop.h"

namespace kestrovia {

FrameErrors::FrameErrors(std::string prefix, std::ostream& out, std::function<double()> clock, double interval)
    : prefix_(std::move(prefix)), out_(out), clock_(std::move(clock)), interval_(interval) {}

void FrameErrors::report(const std::exception& error) { report(std::string(error.what())); }

void FrameErrors::report(const std::string& what) {
  ++count_;
  const double now = clock_();
  if (last_line_ && now - *last_line_ < interval_) return;
  last_line_ = now;
  // A stream that throws must not turn the report of one failure into another.
  try {
    out_ << prefix_ << " - frame failed (" << count_ << " so far): " << what << std::endl;
  } catch (...) {
  }
}

}  // namespace kestrovia
