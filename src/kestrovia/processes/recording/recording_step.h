// The recording worker's per-message work: bad-data flags, the quality copy into the
// display record, the session CSV row and the once-a-second console summary.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "constants.h"
#include "kestrovia/records/display_dict.h"
#include "kestrovia/records/phys_data_dict.h"
#include "kestrovia/util/data_files/session_csv_file.h"

namespace kestrovia {

struct RecordingCounts {
  bool bad_face = false;
  bool bad_ibi = false;
  bool bad_rsa = false;
  bool insufficient_quality = false;
};

class RecordingStep {
 public:
  // `wall` gives wall-clock seconds, `stamp` the local time stamp of a wall-clock time
  // (to the millisecond) for the console summary lines.
  RecordingStep(const Constants& constants, std::ostream& out, std::string output_file,
                std::function<double()> wall, std::function<std::string(double)> stamp);

  // Never changes `phys`. With session logging on, appends it to the session file; a row
  // that cannot be written switches logging off for the rest of the session with one line
  // naming the file and the error.
  RecordingCounts process(const phys_data_dict& phys, display_dict& display);

  bool logging() const { return logging_; }

 private:
  void console_summary(const phys_data_dict& phys);

  const Constants& constants_;
  std::ostream& out_;
  std::string output_file_;
  std::function<double()> wall_;
  std::function<std::string(double)> stamp_;
  bool logging_;
  std::optional<SessionCsvFile> csv_;

  struct Averages {
    std::vector<double> fps, pulse, hr, rsa;
    double last = 0.0;
  };
  std::optional<Averages> avg_;
};

// Mean of the values that are not NaN; NaN when there is none.
double nan_mean(const std::vector<double>& values);

}  // namespace kestrovia
