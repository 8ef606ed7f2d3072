// Pieces shared by the pulse and the RSA quality monitors.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kestrovia::signal_quality {

// Linear ramp onto [0, 1]: low maps to 0, high to 1, clipped; high < low inverts it.
// A non-finite value gives 0.0. Throws std::domain_error when low == high.
double _ramp(double value, double low, double high);

// Python's round(value, decimals): nearest value with that many decimals, ties to even.
double round_to(double value, int decimals);

// Puts a monitor's first failed evaluation on the console, so that a monitor that can
// never evaluate does not fail silently; later failures stay quiet.
class FailureNotice {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // prefix begins the console line, e.g. "PulseQualityMonitor.update() - evaluation failed".
  explicit FailureNotice(std::string prefix);

  void report(const std::exception& error);
  // Where the line goes; standard output by default.
  void set_sink(Sink sink);

 private:
  std::string prefix_;
  Sink sink_;
  bool reported_ = false;
};

}  // namespace kestrovia::signal_quality
