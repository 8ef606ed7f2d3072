// Built into a shared library of its own with AVX2, which exports only this factory: the
// dlib code instantiated here stays inside it and never stands in for the generic build's.
#include "kestrovia/processes/analysis/fhog_face_scan.h"

namespace kestrovia {

__attribute__((visibility("default"))) std::unique_ptr<FaceScan> make_face_scan_avx2(
    const dlib::frontal_face_detector& detector) {
  return std::make_unique<FhogFaceScan>(detector, "avx2");
}

}  // namespace kestrovia
