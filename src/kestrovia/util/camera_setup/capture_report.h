// The camera set-up's report to the capture worker. A key is absent until the set-up writes
// it; the three are written together at the end of a complete set-up.
#pragma once

#include <optional>

#include "kestrovia/records/record_values.h"

namespace kestrovia {

struct CaptureReport {
  std::optional<FieldValue> warmup_gain;  // the gain the warm-up settled on: none, an integer or a real
  std::optional<bool> gain_capped;        // that gain was above the cap, and the cap was set instead
  std::optional<bool> dark_scene;
  bool empty() const { return !warmup_gain && !gain_capped && !dark_scene; }
  bool operator==(const CaptureReport&) const = default;
};

}  // namespace kestrovia
