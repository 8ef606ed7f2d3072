/*
 * Compiles the shared FhogFaceScan body for the generic instruction set and chooses at run time
 * between it and the AVX2 build, where that one is compiled in.
 */
#include "kestrovia/processes/analysis/fhog_face_scan.h"

namespace kestrovia {

std::unique_ptr<FaceScan> make_face_scan_generic(const dlib::frontal_face_detector& detector) {
  return std::make_unique<FhogFaceScan>(detector, "generic");
}

std::unique_ptr<FaceScan> make_face_scan(const dlib::frontal_face_detector& detector) {
#ifdef KESTROVIA_FACE_SCAN_AVX2
  if (__builtin_cpu_supports("avx2")) return make_face_scan_avx2(detector);
#endif
  return make_face_scan_generic(detector);
}

}  // namespace kestrovia
