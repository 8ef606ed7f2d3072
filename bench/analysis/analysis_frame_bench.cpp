// Cost of analysing one 426x240 frame of the face-video fixture with the real model, whole and
// by stage.
#include <filesystem>

#include <benchmark/benchmark.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "kestrovia/processes/analysis/face_scan.h"
#include "kestrovia/processes/analysis/frame_analyzer.h"
#include "kestrovia/util/face/face_polygon.h"
#include "kestrovia/util/face/skin_calibration.h"
#include "kestrovia/util/resource_paths/resource_paths.h"
#include "pulse_video.h"

namespace {

using namespace kestrovia;

// Builds the fixture on the first call, inside the initialiser of a function-local static, and
// returns that same Mat on later calls. Callers fetch it before their timing loops, so writing and
// decoding the video is not measured. The pixels are shared by the benchmarks here, so code that
// needs to change them must clone first.
const cv::Mat& analysis_frame() {
  static const cv::Mat frame = [] {
    const auto dir = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "bench";
    std::filesystem::create_directories(dir);
    pulse_video::Options options;
    options.output = (dir / "analysis_bench.avi").string();
    options.duration_sec = 1.0;
    pulse_video::write_video(options);
    cv::VideoCapture cap(options.output);
    cv::Mat full, small;
    // Only the first frame of the one-second video is used. If nothing can be read, full stays
    // empty and cv::resize throws.
    cap.read(full);
    // Integer division drops the remainder: a 1280x720 frame becomes 426x240, as 1280 / 3 is 426.
    cv::resize(full, small, cv::Size(full.cols / 3, full.rows / 3), 0, 0, cv::INTER_LINEAR);
    return small;
  }();
  return frame;
}

// Converts anew on each call, giving the caller its own one-channel 8-bit image, the layout that
// dlib::cv_image<unsigned char> needs.
cv::Mat gray_frame() {
  cv::Mat gray;
  cv::cvtColor(analysis_frame(), gray, cv::COLOR_BGR2GRAY);
  return gray;
}

std::string model_path() { return util::get_bundled_path("kestrovia/shape_predictor_68_face_landmarks.dat"); }

// The model is loaded once, on the first call, and the finder is then shared. Benchmarks call this
// during set-up so that loading stays outside the timed loop.
DlibFaceFinder& finder() {
  static DlibFaceFinder f(model_path());
  return f;
}

void BM_AnalyseFrame(benchmark::State& state) {
  // The OpenCV thread count is a process-wide setting: 0 runs its loops on the calling thread, and
  // a negative value restores the default.
  cv::setNumThreads(state.range(0) == 0 ? 0 : -1);  // 0: as in the analysis worker
  const cv::Mat& frame = analysis_frame();
  const auto faces = finder().detect(gray_frame());
  // The skin band comes from the same frame's first detected face, with its box cut to the image
  // so that the sub-matrix is valid. With no face found, at(0) throws. Calibration runs once and
  // is not part of the timed work.
  const HsvBand band = calibrate_skin_band(frame(cut_face_box(rect_to_bb(faces.at(0).rect), frame.size())));
  const FrameAnalyzer analyzer(finder(), band);
  for (auto _ : state) {
    benchmark::DoNotOptimize(analyzer.analyse(frame));
  }
  // Puts the default pool back, or the benchmarks that run after this one would inherit the
  // setting.
  cv::setNumThreads(-1);
}
BENCHMARK(BM_AnalyseFrame)
    ->ArgName("opencv_pool")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CPU time counts every thread of the process (the scan pool's too).
void BM_DetectFaces(benchmark::State& state) {
  const cv::Mat gray = gray_frame();
  // A finder of its own, because the number of scan threads is fixed at construction; the shared
  // one cannot be used for this comparison.
  DlibFaceFinder f(model_path(), static_cast<unsigned>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.detect(gray));
}
BENCHMARK(BM_DetectFaces)
    ->ArgName("scan_threads")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Pyramid and scans of each instruction-set build, on the calling thread alone.
void BM_FaceScan(benchmark::State& state) {
  const cv::Mat gray = gray_frame();
  const dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  // Argument 0 takes the generic build and 1 the one make_face_scan chooses; the label shows which
  // instruction set that was.
  const auto scan = state.range(0) == 0 ? make_face_scan_generic(detector) : make_face_scan(detector);
  state.SetLabel(scan->instruction_set());
  const bool load_only = state.range(1) == 1;
  for (auto _ : state) {
    scan->load(gray);
    // With load_only set, the iteration ends after the pyramid, so the difference between the two
    // rows is the cost of the scans.
    if (load_only) continue;
    for (unsigned long i = 0; i < scan->detectors(); ++i) benchmark::DoNotOptimize(scan->scan(i, 0.8));
  }
}
BENCHMARK(BM_FaceScan)
    ->ArgNames({"best", "load_only"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The same detection as one call of dlib's detector (sub-detectors one after the other).
void BM_DetectFacesSerial(benchmark::State& state) {
  const cv::Mat gray = gray_frame();
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  dlib::pyramid_down<2> pyr;
  dlib::array2d<unsigned char> up;
  for (auto _ : state) {
    // The enlargement to about twice the size is inside the loop, so this time covers upsampling,
    // pyramid and scans together.
    dlib::pyramid_up(dlib::cv_image<unsigned char>(gray), up, pyr);
    std::vector<dlib::rect_detection> found;
    // The 0.8 raises the detection threshold, which drops weaker hits; BM_FaceScan passes the same
    // value.
    detector(up, found, 0.8);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_DetectFacesSerial)->Unit(benchmark::kMillisecond);

// The feature pyramid of the enlarged frame, built once per frame before the scans.
void BM_FeaturePyramidOnly(benchmark::State& state) {
  const cv::Mat gray = gray_frame();
  dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
  // The scanner type has to match the one inside frontal_face_detector, or its configuration could
  // not be copied over.
  dlib::scan_fhog_pyramid<dlib::pyramid_down<6>> scanner;
  scanner.copy_configuration(detector.get_scanner());
  dlib::pyramid_down<2> pyr;
  dlib::array2d<unsigned char> up;
  // Enlarged once before the loop, so that only load is timed.
  dlib::pyramid_up(dlib::cv_image<unsigned char>(gray), up, pyr);
  for (auto _ : state) {
    scanner.load(up);
    // load returns nothing to hold on to, so this makes the compiler treat its memory writes as
    // observed.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FeaturePyramidOnly)->Unit(benchmark::kMillisecond);

void BM_UpsampleOnly(benchmark::State& state) {
  const cv::Mat gray = gray_frame();
  const dlib::cv_image<unsigned char> image(gray);
  dlib::array2d<unsigned char> up;
  dlib::pyramid_down<2> pyr;
  for (auto _ : state) {
    dlib::pyramid_up(image, up, pyr);
    benchmark::DoNotOptimize(up.begin());
  }
}
BENCHMARK(BM_UpsampleOnly)->Unit(benchmark::kMillisecond);

void BM_LandmarksOnly(benchmark::State& state) {
  const cv::Mat gray = gray_frame();
  const auto rect = finder().detect(gray).at(0).rect;
  // The finder was already built by the detection above, so the call to finder() here only returns
  // a reference.
  for (auto _ : state) benchmark::DoNotOptimize(finder().landmarks(gray, rect));
}
BENCHMARK(BM_LandmarksOnly)->Unit(benchmark::kMillisecond);

void BM_MasksAndMeans(benchmark::State& state) {
  const cv::Mat& frame = analysis_frame();
  const cv::Mat gray = gray_frame();
  const auto rect = finder().detect(gray).at(0).rect;
  const auto shape = shape_to_array(finder().landmarks(gray, rect));
  const HsvBand band = calibrate_skin_band(frame(cut_face_box(rect_to_bb(rect), frame.size())));
  for (auto _ : state) {
    const cv::Mat face = face_image(frame, face_regions(shape));
    // Copying the Mat out of the temporary result keeps its pixels alive, as Mat copies share
    // reference-counted storage.
    const cv::Mat mask = apply_mask(face, band.low, band.high).masked_bgr;
    benchmark::DoNotOptimize(skin_stats(mask));
  }
}
BENCHMARK(BM_MasksAndMeans)->Unit(benchmark::kMillisecond);

}  // namespace
