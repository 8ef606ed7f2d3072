/*
 * Helpers that map a raw metric to a sub-score, round reported figures and announce a monitor's
 * first failure.
 */
#include "kestrovia/signal_quality/quality_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "textform/textform.h"

namespace kestrovia::signal_quality {

double _ramp(double value, double low, double high) {
  if (!std::isfinite(value)) return 0.0;
  if (low == high) throw std::domain_error("float division by zero");
  // On an inverted ramp both differences change sign: 0.10 between 0.25 and 0.05 gives -0.15 /
  // -0.20 = 0.75.
  const double t = (value - low) / (high - low);
  return std::min(std::max(t, 0.0), 1.0);
}

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // The correctly rounded decimal text, read back: the same two steps as Python's round.
  return *textform::to_double(textform::fixed(value, decimals));
}

FailureNotice::FailureNotice(std::string prefix)
    : prefix_(std::move(prefix)), sink_([](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
      }) {}

void FailureNotice::report(const std::exception& error) {
  if (reported_) return;
  // Set before the sink runs, so a sink that throws is not called again.
  reported_ = true;
  sink_(prefix_ + ": " + error.what() + " (shown once; the verdict is held)");
}

void FailureNotice::set_sink(Sink sink) { sink_ = std::move(sink); }

}  // namespace kestrovia::signal_quality
