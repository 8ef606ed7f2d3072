// Camera configuration on the OpenCV path against a scripted capture in simulated time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "kestrovia/util/camera_setup/configure_camera.h"
#include "standin/opencv_capture/scripted_capture.h"

namespace {

using kestrovia::CameraProfile;
using kestrovia::CaptureReport;
using kestrovia::FieldValue;
using standin::ScriptedCapture;

// One thirty-second of a second per frame: 39 frames make 1.21875 s, printed as 1.22, and 96
// frames make exactly 3 s.
constexpr double kFrameStep = 0.03125;  // exact in binary, so the simulated times are exact
const double kNan = std::numeric_limits<double>::quiet_NaN();

Constants windows_constants() {
  Constants c;
  c.IS_WINDOWS = true;
  c.IS_MACOS = false;
  return c;
}

// A camera at 1280x720 @ 30 fps whose reads advance the simulated clock by one frame.
struct Rig {
  // The simulated clock in seconds. It starts away from zero, so code that mistook the absolute
  // time for elapsed time would give different results.
  double t = 100.0;
  double slept = 0.0;
  ScriptedCapture cam;
  Constants constants = windows_constants();
  std::ostringstream out;
  kestrovia::CameraSetupEnvironment env;

  // The callbacks capture this, and env holds pointers to constants and out, so a Rig must stay
  // where it was built; a moved one would still refer to the old object. The defaults describe a
  // camera that needs no size or rate change, has a gain below the cap of 50 and exposes its white
  // balance temperature. Tests overwrite single properties before calling configure().
  explicit Rig(double frame_value = 120.0) {
    cam.properties[cv::CAP_PROP_FRAME_WIDTH] = 1280;
    cam.properties[cv::CAP_PROP_FRAME_HEIGHT] = 720;
    cam.properties[cv::CAP_PROP_FPS] = 30;
    cam.properties[cv::CAP_PROP_EXPOSURE] = -6;
    cam.properties[cv::CAP_PROP_GAIN] = 40;
    cam.properties[cv::CAP_PROP_WB_TEMPERATURE] = 4600;
    cam.on_read = [this] { t += kFrameStep; };
    // A uniform grey image has a mean equal to its pixel value, so frame_value is also the
    // brightness the code should report.
    cam.frames = [frame_value] { return cv::Mat(36, 64, CV_8UC3, cv::Scalar::all(frame_value)); };
    // Time and sleeping both go through env, so a warm-up of several seconds runs without real
    // waiting and its durations are repeatable.
    env.now = [this] { return t; };
    env.sleep = [this](double s) {
      t += s;
      slept += s;
    };
    // Passed by address, so changes a test makes to rig.constants after construction still reach
    // configure_camera.
    env.constants = &constants;
    env.out = &out;
  }

  // Returns the report by value, and it starts empty on each call. Without a profile the gain cap
  // is 50, which differs from a profile whose own cap is unset.
  CaptureReport configure(bool debug = true, std::optional<CameraProfile> profile = std::nullopt) {
    CaptureReport report;
    kestrovia::configure_camera(cam, debug, profile, &report, env);
    return report;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) result.push_back(l);
    return result;
  }
  bool has(const std::string& text) const { return out.str().find(text) != std::string::npos; }
};

// Warm-up ends when the exposure reading has stopped changing, but not before a minimum time, and
// at 3 s at the latest. The steady case stops at the minimum, after 39 frames. In the settling
// case the value is constant from 1.5 s, which is 48 frames, and the end comes at frame 65, so the
// reading must hold for a while first. A NaN reading never counts as steady and runs to the
// ceiling.
TEST(WarmUp, EndsOnSteadyExposureAfterTheFloorOrAtTheCeiling) {
  struct Case {
    const char* name;
    std::function<double(double)> exposure;  // reading at simulated time since start
    bool frames;
    const char* enabled_line;
  };
  const std::vector<Case> cases = {
      {"steady", [](double) { return -6.0; }, true,
       "configure_camera() - Enabled AE (ae = -6.0, converged over 39 frames in 1.22s)"},
      {"settles at 1.5 s", [](double s) { return s < 1.5 ? -4.0 - s : -7.0; }, true,
       "configure_camera() - Enabled AE (ae = -7.0, converged over 65 frames in 2.03s)"},
      {"keeps changing", [](double s) { return s; }, true, "converged over 96 frames in 3.00s"},
      {"not a number", [](double) { return kNan; }, true, "(ae = nan, converged over 96 frames in 3.00s)"},
      {"no frames", [](double) { return -6.0; }, false, "converged over 0 frames in 1.22s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const double start = rig.t;
    // Makes the reading depend on the simulated clock instead of a stored property. The case
    // functions count from 0.25 s after the start of configure().
    rig.cam.readers[cv::CAP_PROP_EXPOSURE] = [&rig, &c, start] { return c.exposure(rig.t - start - 0.25); };
    // An empty function makes the camera deliver no frames. Warm-up then still ends at 1.22 s,
    // with a count of 0, so it is bound by time and not by the number of frames.
    if (!c.frames) rig.cam.frames = nullptr;
    rig.configure();
    EXPECT_TRUE(rig.has(c.enabled_line)) << rig.out.str();
    // Compares two booleans, so the warning must appear without frames and must be absent with
    // them.
    EXPECT_EQ(rig.has("configure_camera() - WARNING: Could not sample frames for brightness check"), !c.frames);
  }
}

// The lock writes the warm-up exposure plus the bias: -6 with bias -1 gives -7. A reading of 0 is
// a valid exposure, whereas -1 is taken as invalid and nothing is written. The read-back may
// differ slightly: -7.1 for -7.0 passes, -3.0 brings a warning.
TEST(ExposureLock, BiasUsabilityAndReadBack) {
  struct Case {
    const char* name;
    double warmup_ae;
    int bias;
    std::optional<double> driver_gives;  // what the driver stores instead of the written value
    std::vector<double> expected_writes;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"default bias", -6.0, -1, std::nullopt, {-7.0},
       {"configure_camera() - Applying exposure bias -1 stop(s): -6.0 -> -7.0",
        "configure_camera() - Disabled AE (ae = -7.0)"},
       {"read-back mismatch"}},
      {"zero is usable", 0.0, -1, std::nullopt, {-1.0}, {"Applying exposure bias -1 stop(s): 0.0 -> -1.0"}, {}},
      {"minus one is not", -1.0, -1, std::nullopt, {},
       {"configure_camera() - Skipping manual exposure lock (invalid warmup AE)"}, {"Disabled AE"}},
      {"no bias", -6.0, 0, std::nullopt, {-6.0}, {"Disabled AE (ae = -6.0)"}, {"Applying exposure bias"}},
      {"positive bias", -6.0, 1, std::nullopt, {-5.0}, {"Applying exposure bias +1 stop(s): -6.0 -> -5.0"}, {}},
      {"within tolerance", -6.0, -1, -7.1, {-7.0}, {"Disabled AE (ae = -7.1)"}, {"read-back mismatch"}},
      {"driver ignores", -6.0, -1, -3.0, {-7.0},
       {"configure_camera() - WARNING: Exposure read-back mismatch (set -7.0, got -3.0); driver may have "
        "silently rejected the lock"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.constants.CAMERA_AE_EXPOSURE_BIAS_STOPS = c.bias;
    rig.cam.properties[cv::CAP_PROP_EXPOSURE] = c.warmup_ae;
    // The simulated driver stores this value whatever is written, which separates the requested
    // value from the one read back.
    if (c.driver_gives) rig.cam.altered[cv::CAP_PROP_EXPOSURE] = [v = *c.driver_gives](double) { return v; };
    rig.configure();
    // Compares the values requested, so the "driver ignores" case still expects -7.0 although the
    // camera then holds -3.0.
    EXPECT_EQ(rig.cam.writes(cv::CAP_PROP_EXPOSURE), c.expected_writes);
    for (const auto& text : c.expected) EXPECT_TRUE(rig.has(text)) << text << "\n" << rig.out.str();
    for (const auto& text : c.absent) EXPECT_FALSE(rig.has(text)) << text;
    // Automatic exposure and white balance end off on every path.
    EXPECT_EQ(rig.cam.properties[cv::CAP_PROP_AUTO_EXPOSURE], kestrovia::DISABLE_AUTO_EXPOSURE);
    EXPECT_EQ(rig.cam.properties[cv::CAP_PROP_AUTO_WB], kestrovia::DISABLE_AUTO_WB);
  }
}

// The cap applies strictly above its value: 50.0 stays, 50.5 becomes 50. The dark-scene flag is
// judged on the warm-up gain against 70, not on the locked gain, so 60 is capped without being
// dark, and 80 is dark even with no cap. Zero, negative and NaN gains mean the driver does not
// expose gain, and nothing is written.
TEST(GainLock, CapFixedGainAndReport) {
  struct Case {
    const char* name;
    double warmup_gain;
    std::optional<CameraProfile> profile;
    std::optional<int> fixed_gain;
    std::vector<double> writes;
    bool gain_capped;
    bool dark_scene;
    std::vector<std::string> expected;
  };
  // An unset cap in a given profile switches capping off, so 80 is locked as 80. Passing no
  // profile at all would cap it to 50.
  const CameraProfile uncapped{std::nullopt, std::nullopt, std::nullopt, "DEFAULT"};
  const CameraProfile cap30{30, 70.0, 150.0, "brio"};
  const std::string dark = "configure_camera() - WARNING: Auto-exposure metered a dark scene (AE wanted gain=";
  const std::vector<Case> cases = {
      {"at the cap", 50.0, std::nullopt, std::nullopt, {50.0}, false, false,
       {"configure_camera() - Locked gain (50.0 -> 50.0)"}},
      {"just above", 50.5, std::nullopt, std::nullopt, {50.0}, true, false,
       {"configure_camera() - Locked gain 50.0 (AE converged at 50.5, capped to 50)"}},
      {"capped, not dark", 60.0, std::nullopt, std::nullopt, {50.0}, true, false, {"capped to 50)"}},
      {"capped and dark", 80.0, std::nullopt, std::nullopt, {50.0}, true, true, {dark + "80 > 70, capped to 50). A dark"}},
      {"profile without cap", 80.0, uncapped, std::nullopt, {80.0}, false, true,
       {"Locked gain (80.0 -> 80.0)", dark + "80 > 70). A dark"}},
      {"profile cap", 40.0, cap30, std::nullopt, {30.0}, true, false, {"capped to 30)"}},
      {"gain not exposed", -1.0, std::nullopt, std::nullopt, {}, false, false,
       {"configure_camera() - Skipping manual gain lock (gain not exposed by driver: -1.0)"}},
      {"gain zero", 0.0, std::nullopt, std::nullopt, {}, false, false, {"(gain not exposed by driver: 0.0)"}},
      {"gain nan", kNan, std::nullopt, std::nullopt, {}, false, false, {"(gain not exposed by driver: nan)"}},
      {"fixed gain", 80.0, std::nullopt, 20, {20.0}, false, false,
       {"configure_camera() - Fixed-gain mode: set gain 20 -> 20.0 (warmup would have converged at 80.0)",
        "configure_camera() - Fixed-gain mode active (gain=20); high-gain warning suppressed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A fixed gain replaces the metered one and turns off both the capping and the dark-scene
    // warning: with 20 set, a warm-up gain of 80 leaves both flags false.
    rig.constants.WINDOWS_FIXED_GAIN = c.fixed_gain;
    rig.cam.properties[cv::CAP_PROP_GAIN] = c.warmup_gain;
    const CaptureReport report = rig.configure(true, c.profile);
    EXPECT_EQ(rig.cam.writes(cv::CAP_PROP_GAIN), c.writes);
    EXPECT_EQ(report.gain_capped, c.gain_capped);
    EXPECT_EQ(report.dark_scene, c.dark_scene);
    EXPECT_EQ(rig.has("metered a dark scene"), c.dark_scene);
    // Must stop the case here if the value is absent, since the next line dereferences it. The
    // warm-up gain is reported even when it is unusable, such as -1 or NaN.
    ASSERT_TRUE(report.warmup_gain.has_value());
    const double reported = std::get<double>(*report.warmup_gain);
    // NaN is unequal to itself, so the plain comparison would fail even on a correct result.
    if (std::isnan(c.warmup_gain)) {
      EXPECT_TRUE(std::isnan(reported));
    } else {
      EXPECT_EQ(reported, c.warmup_gain);
    }
    for (const auto& text : c.expected) EXPECT_TRUE(rig.has(text)) << text << "\n" << rig.out.str();
    // This camera stores what is written, so the read-back has to agree in all cases.
    EXPECT_FALSE(rig.has("Gain read-back mismatch"));
  }
}

// gain_capped records the decision to cap, not what the driver accepted: the driver stays at 80,
// yet the flag is true. A refused gain must not end the configuration either, so white balance is
// still frozen afterwards.
TEST(GainLock, ReadBackMismatchIsOnlyAWarning) {
  Rig rig;
  rig.cam.properties[cv::CAP_PROP_GAIN] = 80.0;
  rig.cam.altered[cv::CAP_PROP_GAIN] = [](double) { return 80.0; };
  const CaptureReport report = rig.configure();
  EXPECT_TRUE(rig.has("configure_camera() - WARNING: Gain read-back mismatch (set 50.0, got 80.0); driver may have "
                      "silently rejected the lock"));
  EXPECT_EQ(report.gain_capped, true);
  EXPECT_TRUE(rig.has("White balance frozen at temperature"));  // the phase went on
}

// The temperature read at the end of warm-up is written back to hold it. A read-back 200 away is
// tolerated and one 400 away is reported. A temperature of 0 means it cannot be read, so the
// freeze relies on switching automatic white balance off. The brightness warning is strict: 80
// passes, 79 warns.
TEST(WhiteBalanceAndBrightness, FreezeReadBackAndDarkImage) {
  struct Case {
    const char* name;
    double wb;
    std::optional<double> driver_gives;
    double frame_value;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"frozen", 4600, std::nullopt, 120,
       {"configure_camera() - White balance frozen at temperature 4600.0 (read-back 4600.0)",
        "configure_camera() - Post-lock brightness: 120.0 / 255"},
       {"mismatch", "Scene too dark"}},
      {"within tolerance", 4600, 4800.0, 120, {"(read-back 4800.0)"}, {"mismatch"}},
      {"beyond tolerance", 4600, 5000.0, 120,
       {"configure_camera() - WARNING: White balance read-back mismatch (set 4600.0, got 5000.0)"}, {}},
      {"not exposed", 0.0, std::nullopt, 120,
       {"configure_camera() - White balance frozen via AUTO_WB=0 (temperature not exposed for readout)"},
       {"frozen at temperature"}},
      {"exactly the threshold", 4600, std::nullopt, 80, {"Post-lock brightness: 80.0 / 255"}, {"Scene too dark"}},
      {"dark", 4600, std::nullopt, 79,
       {"configure_camera() - WARNING: Scene too dark (brightness=79.0, threshold=80.0). Signal quality will be poor "
        "\u2014 improve room lighting before recording."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.frame_value);
    rig.cam.properties[cv::CAP_PROP_WB_TEMPERATURE] = c.wb;
    if (c.driver_gives) rig.cam.altered[cv::CAP_PROP_WB_TEMPERATURE] = [v = *c.driver_gives](double) { return v; };
    rig.configure();
    for (const auto& text : c.expected) EXPECT_TRUE(rig.has(text)) << text << "\n" << rig.out.str();
    for (const auto& text : c.absent) EXPECT_FALSE(rig.has(text)) << text;
    // Writing a temperature of 0 would set a meaningless value, so that case expects no write and
    // the others exactly one.
    EXPECT_EQ(rig.cam.writes(cv::CAP_PROP_WB_TEMPERATURE).size(), c.wb == 0.0 ? 0u : 1u);
    // Brightness is set to 128 on all these paths, whatever the white balance did.
    EXPECT_EQ(rig.cam.properties[cv::CAP_PROP_BRIGHTNESS], 128.0);
  }
}

// Width and height are written as a pair even if just one is wrong, as with 1280x1024. The rate is
// cut to an integer before comparing, so 29.97 counts as 29 and 30 is requested. A logical rate of
// 15 runs on 30 fps hardware, while 31 exceeds 30 and asks for 60.
TEST(FormatNegotiation, SizeRateAndDebugLines) {
  struct Case {
    const char* name;
    double width, height, fps;
    int cam_fps;
    std::vector<double> width_writes, height_writes, fps_writes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"already right", 1280, 720, 30, 15, {}, {}, {},
       {"[Camera Config] Resolution already 1280x720", "[Camera Config] FPS already 30"}},
      {"height differs", 1280, 1024, 30, 15, {1280}, {720}, {}, {"[Camera Config] Resolution set -> 1280x720"}},
      {"29.97 truncates", 1280, 720, 29.97, 15, {}, {}, {30},
       {"[Camera Config] Logical FPS=15, hardware FPS=30 (will downsample)"}},
      {"above 30 asks 60", 640, 480, 30, 31, {1280}, {720}, {60}, {"hardware FPS=60"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.constants.CAM_FPS = c.cam_fps;
    rig.cam.properties[cv::CAP_PROP_FRAME_WIDTH] = c.width;
    rig.cam.properties[cv::CAP_PROP_FRAME_HEIGHT] = c.height;
    rig.cam.properties[cv::CAP_PROP_FPS] = c.fps;
    rig.cam.properties[cv::CAP_PROP_FOURCC] = cv::VideoWriter::fourcc('Y', 'U', 'Y', '2');
    // The camera starts with YUY2 and switches to MJPG on a write, so the expected debug line
    // proves that the format is read after it was requested.
    rig.cam.altered[cv::CAP_PROP_FOURCC] = [](double) { return cv::VideoWriter::fourcc('M', 'J', 'P', 'G'); };
    rig.configure();
    EXPECT_EQ(rig.cam.writes(cv::CAP_PROP_FRAME_WIDTH), c.width_writes);
    EXPECT_EQ(rig.cam.writes(cv::CAP_PROP_FRAME_HEIGHT), c.height_writes);
    EXPECT_EQ(rig.cam.writes(cv::CAP_PROP_FPS), c.fps_writes);
    // The format is requested twice in each case, including the one where size and rate are
    // already right.
    EXPECT_EQ(rig.cam.writes(cv::CAP_PROP_FOURCC).size(), 2u);
    EXPECT_TRUE(rig.has("[Camera Config] Requested FOURCC=MJPG, current FOURCC='MJPG'"));
    for (const auto& text : c.expected) EXPECT_TRUE(rig.has(text)) << text << "\n" << rig.out.str();
  }
}

TEST(FormatNegotiation, QuietWithoutDebugAndLineOrder) {
  Rig rig;
  rig.configure(false);
  EXPECT_FALSE(rig.has("[Camera Config]"));
  const auto lines = rig.lines();
  ASSERT_FALSE(lines.empty());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // without debug, nothing is printed before the warm-up result.
  EXPECT_EQ(lines.front().rfind("configure_camera() - Enabled AE", 0), 0u);
  // Without debug the FOURCC is written twice and never read.
  for (const auto& call : rig.cam.calls) EXPECT_NE(call, "get " + std::to_string(cv::CAP_PROP_FOURCC));
}

// Converting NaN, infinity or a value outside the integer range to int is undefined behaviour in
// C++, so the check has to come before the cast. 1e300 is finite, which shows that testing for
// finiteness alone would not do.
TEST(FormatNegotiation, ReadingsThatAreNoIntegerFailBeforeConversion) {
  const double kInf = std::numeric_limits<double>::infinity();
  for (auto [property, value] : std::vector<std::pair<int, double>>{{cv::CAP_PROP_FRAME_WIDTH, kNan},
                                                                    {cv::CAP_PROP_FRAME_HEIGHT, kInf},
                                                                    {cv::CAP_PROP_FPS, 1e300}}) {
    SCOPED_TRACE(property);
    Rig rig;
    rig.cam.properties[property] = value;
    CaptureReport report;
    EXPECT_THROW(kestrovia::configure_camera(rig.cam, true, std::nullopt, &report, rig.env), std::runtime_error);
    // The report is still empty, so a caller that catches the error does not see partial results.
    EXPECT_TRUE(report.empty());
  }
}

// The platform and the camera type are checked before the device is touched. An unknown platform
// gives a runtime_error, and an OpenCV capture on macOS gives an invalid_argument. A null report
// pointer is accepted.
TEST(Platform, RefusalsMakeNoCameraCall) {
  Rig rig;
  rig.constants.IS_WINDOWS = false;
  rig.constants.IS_MACOS = false;
  try {
    kestrovia::configure_camera(rig.cam, true, std::nullopt, nullptr, rig.env);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "configure_camera() - Unsupported platform");
  }
  // Reuses the same rig, so the empty call log at the end covers both refusals.
  rig.constants.IS_MACOS = true;
  try {
    kestrovia::configure_camera(rig.cam, true, std::nullopt, nullptr, rig.env);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "configure_camera() - Expected MacCamera instance on macOS");
  }
  EXPECT_TRUE(rig.cam.calls.empty());
}

// An exception from the camera reaches the caller unchanged in kind, and the report is not filled
// in part.
TEST(Platform, CameraErrorsPassAndLeaveTheReportUnwritten) {
  Rig rig;
  int reads = 0;
  rig.cam.frames = [&reads]() -> std::optional<cv::Mat> {
    // Three frames arrive and the fourth read throws, well before the 39 frames that the shortest
    // warm-up takes.
    if (++reads > 3) throw std::runtime_error("device unplugged");
    return cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(100));
  };
  CaptureReport report;
  EXPECT_THROW(kestrovia::configure_camera(rig.cam, true, std::nullopt, &report, rig.env), std::runtime_error);
  EXPECT_TRUE(report.empty());
}

// The fraction is dropped and the low 32 bits are kept, so adding 3 times 2^32 still reads MJPG,
// and -1, with all bits set, gives four 0xFF bytes. Absent, NaN and infinite values have no
// integer form and give question marks.
TEST(FourccText, Conversions) {
  const double mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  struct Case {
    std::optional<double> value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {mjpg, "MJPG"},
      {mjpg + 0.75, "MJPG"},
      {0.0, std::string(4, '\0')},
      {-1.0, std::string(4, '\xFF')},
      {mjpg + 4294967296.0 * 3, "MJPG"},
      {std::nullopt, "????"},
      {kNan, "????"},
      {std::numeric_limits<double>::infinity(), "????"},
  };
  for (const Case& c : cases) EXPECT_EQ(kestrovia::_fourcc_to_string(c.value), c.text);
  // Drivers may report unprintable codes, so such bytes are escaped for the log. The string is
  // built by count because a literal would end at its first zero byte.
  EXPECT_EQ(kestrovia::quoted_fourcc(std::string(4, '\0')), "'\\x00\\x00\\x00\\x00'");
  EXPECT_EQ(kestrovia::quoted_fourcc("YUY2"), "'YUY2'");
}

// The camera calls must be the same with and without debug; just the output differs. Their order
// is checked too, with the rate reset last.
TEST(RestoreDefaults, WritesInOrderAndPrintsOnlyInDebug) {
  for (bool debug : {false, true}) {
    ScriptedCapture cam;
    // The camera refuses the first write, and the other two must still follow, so one unsupported
    // property does not block the rest of the restore.
    cam.rejected.insert(cv::CAP_PROP_AUTO_EXPOSURE);
    std::ostringstream out;
    kestrovia::restore_camera_defaults(cam, debug, &out);
    const std::vector<std::string> expected_calls = {"set " + std::to_string(cv::CAP_PROP_AUTO_EXPOSURE) + " 0.75",
                                                     "set " + std::to_string(cv::CAP_PROP_AUTO_WB) + " 1.0",
                                                     "set " + std::to_string(cv::CAP_PROP_FPS) + " 30.0"};
    EXPECT_EQ(cam.calls, expected_calls);
    EXPECT_EQ(out.str(), debug ? "[Camera Restore] Re-enabled auto-exposure and auto white balance\n"
                                 "[Camera Restore] Reset FPS to 30\n"
                               : "");
  }
}

}  // namespace
