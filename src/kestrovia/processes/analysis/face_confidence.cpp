/*
 * Maps detector scores to confidences, choosing the exponential's sign by the score's sign.
 */
#include "kestrovia/processes/analysis/face_confidence.h"

#include <cmath>
#include <limits>

namespace kestrovia {

double detector_score_to_confidence(double score) {
  if (!std::isfinite(score)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (score >= 0) {
    return 1.0 / (1.0 + std::exp(-score));
  }
  // At -1000, exp(-score) would overflow to infinity, while exp(score) just reaches 0.
  const double exp_term = std::exp(score);
  return exp_term / (1.0 + exp_term);
}

double detector_score_to_confidence(std::optional<double> score) {
  return score ? detector_score_to_confidence(*score) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kestrovia
