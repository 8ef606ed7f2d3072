// Detector score to a 0..1 confidence.
#pragma once

#include <optional>

namespace kestrovia {

// The logistic function of the score, without overflow; NaN for a missing or non-finite score.
double detector_score_to_confidence(double score);
double detector_score_to_confidence(std::optional<double> score);

}  // namespace kestrovia
