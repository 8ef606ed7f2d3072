// The external-webcam exposure lock end to end: the real controller against a fake webcam
// whose automatic exposure moves in simulated time and whose picture brightness follows the
// exposure written to it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "kestrovia/util/camera_lock/external_camera_lock.h"
#include "kestrovia/util/camera_lock/mac_camera_lock.h"
#include "standin/avfoundation/fake_capture_device.h"
#include "standin/iokit/fake_usb_registry.h"

namespace {

using namespace kestrovia;
namespace uvc = kestrovia::platform::macos::uvc_control;
using standin::iokit::FakeUVCControl;

// Joins in hexadecimal the three numbers the rig registers its webcam with: 0x01110000 without its
// leading zero, then 0x046D and 0x094D. The lookup succeeds only while both places agree.
constexpr const char* kUniqueID = "0x1110000046d094d";
// The numbers used in the high byte of wIndex, by which writes() tells apart controls that share a
// selector, such as 0x04.
constexpr std::uint8_t CT = 1, PU = 2;

// A camera whose frames are `background` everywhere and `center(exposure)` in the centre
// region, exposure being the webcam's current exposure control.
class ScriptedCamera : public ExternalCamera {
 public:
  bool external = true;
  std::optional<std::string> unique_id = kUniqueID;
  bool delivers_frames = true;
  // 140 lies above the brightness target of 130, so a test that does not replace this sees no
  // exposure boost.
  std::function<double(long long exposure)> center = [](long long) { return 140.0; };
  double background = 140.0;
  // Must be set before the first frame, since get_frame calls it and an empty std::function
  // throws. Rig does this in its constructor.
  std::function<long long()> exposure;

  bool is_active_device_external() override { return external; }
  std::optional<std::string> active_unique_id() override { return unique_id; }
  std::optional<cv::Mat> get_frame() override {
    if (!delivers_frames) return std::nullopt;
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(background));
    // Evaluated anew for each frame, so an exposure written by the lock shows in the next picture.
    // This closes the loop that the boost steps depend on.
    frame(cv::Range(180, 518), cv::Range(435, 844)).setTo(cv::Scalar::all(center(exposure())));
    return frame;
  }
};

// A fake webcam in a USB registry, a camera whose picture follows it, the captured output and a
// simulated clock. The camera's callback and the environment from env() point into the rig, so it
// must neither be copied nor moved and has to outlive the calls that use them.
struct Rig {
  standin::iokit::FakeUSBRegistry registry;
  // Shared with the registry, so a test can still alter controls after the device is registered.
  std::shared_ptr<standin::iokit::FakeUVCDevice> cam =
      std::make_shared<standin::iokit::FakeUVCDevice>(standin::iokit::typical_webcam());
  ScriptedCamera camera;
  Constants constants;
  std::ostringstream out;
  double now = 0.0;
  // Exposure the camera's automatic exposure chooses at a time.
  std::function<long long(double)> ae_exposure = [](double) { return 156; };

  Rig() {
    registry.add_device(standin::iokit::usb_device_properties(0x046D, 0x094D, 0x01110000), cam);
    camera.exposure = [this] { return cam->control(CT, 0x04).cur; };
    // Lets the lock run on whatever platform the tests are built for.
    constants.IS_MACOS = true;
  }
  LockEnvironment env() {
    LockEnvironment e;
    // Sleeping is what moves the simulated clock, so `now` ends up as the total time the code
    // under test asked to wait.
    e.sleep = [this](double s) {
      now += s;
      const long long mode = cam->control(CT, 0x02).cur;
      // In modes 2 and 8 the webcam picks its own exposure at every sleep and would overwrite a
      // written one. In modes 1 and 4 the written value stays, so the order of mode and exposure
      // writes matters here as well.
      if (mode == 2 || mode == 8) cam->control(CT, 0x04).cur = ae_exposure(now);
    };
    // One fake plays all three roles, so references taken through each of them end up in the same
    // count.
    e.bindings = {&registry, &registry, &registry};
    e.constants = &constants;
    e.out = &out;
    return e;
  }
  // Successful writes as "NAME=value", in order.
  std::vector<std::string> writes() const {
    // A write to a control not listed here makes at() throw, so an unexpected one cannot slip by
    // unnoticed.
    static const std::map<std::pair<int, int>, std::string> names{
        {{CT, 0x02}, "AE"}, {{CT, 0x04}, "EXP"}, {{PU, 0x04}, "GAIN"}, {{PU, 0x0A}, "WB"}, {{PU, 0x0B}, "WB_AUTO"}};
    std::vector<std::string> result;
    for (const auto& r : cam->requests()) {
      // 0x21 is the USB request type for a class request to an interface, from host to device.
      // Refused writes are dropped, which is why a mode the camera rejects is absent from the
      // expected lists.
      if (r.setup.bmRequestType != 0x21 || !r.ok) continue;
      long long v = 0;
      // The payload is little-endian: the bytes F8 11 give 0x11F8, which is 4600.
      for (std::size_t i = 0; i < r.sent.size(); ++i) v |= static_cast<long long>(r.sent[i]) << (8 * i);
      // The number and the selector sit in the high bytes of wIndex and wValue: 0x0100 and 0x0200
      // give {1, 2}, which is "AE".
      result.push_back(names.at({r.setup.wIndex >> 8, r.setup.wValue >> 8}) + "=" + std::to_string(v));
    }
    return result;
  }
  bool printed(const std::string& text) const { return out.str().find(text) != std::string::npos; }
};

using Writes = std::vector<std::string>;

// One run of the lock: arrange prepares a fresh rig, and the other fields are what the run must
// leave behind. writes has to match exactly and in order, while the printed texts are fragments to
// be found, or not found, anywhere in the output.
struct TimelineCase {
  const char* name;
  std::function<void(Rig&)> arrange;
  std::optional<CameraProfileEntry> profile;
  Writes writes;
  CaptureReport report;
  // Simulated seconds for the whole run. Without a boost it is 4.5, and each boost step adds 0.35,
  // so two steps give 5.2 and four give 5.9.
  double seconds;
  std::vector<std::string> printed;
  std::vector<std::string> not_printed;
};

// The gain is the converged one before capping: 80 limited to 50 is reported as 80 with the flags
// set. An unreadable gain leaves an empty field and clears both flags.
CaptureReport report(std::optional<long long> gain, bool capped) {
  return {gain ? FieldValue(*gain) : FieldValue(), capped, capped};
}

// A profile with no cap lifts the limit, whereas passing no profile at all applies the built-in
// cap of 50. That is why a gain of 200 survives in one case and 80 does not in another.
CameraProfileEntry profile_cap(std::optional<int> cap) { return {cap, std::nullopt, std::nullopt}; }

void converge(Rig& r, long long start, long long mid, long long converged) {
  // A boundary belongs to the later value: at exactly 1.5 s the exposure is mid, at exactly 3.0 s
  // converged, which are the moments the trajectory line reports.
  r.ae_exposure = [=](double t) { return t < 1.5 ? start : t < 3.0 ? mid : converged; };
  // The first reading happens before any sleep, so the start value has to be in the control
  // already.
  r.cam->control(CT, 0x04).cur = start;
}

void gain(Rig& r, long long value) { r.cam->control(PU, 0x04).cur = value; }

// Centre brightness from a table of exposures (other exposures: bright).
void scene(Rig& r, std::map<long long, double> center, double background = 140.0) {
  // An exposure missing from the table looks bright and ends the boosting, so a wrong step shows
  // up as a wrong list of writes.
  r.camera.center = [center](long long e) {
    const auto f = center.find(e);
    return f == center.end() ? 200.0 : f->second;
  };
  r.camera.background = background;
}

const char* const P = "lock_external_camera() - ";

TEST(ExternalCameraLock, Timelines) {
  const Writes warmup{"AE=8", "WB_AUTO=1"};
  // Puts the two warm-up writes in front. The case of a camera stuck in manual spells out its list
  // instead, because there the switch to mode 8 is refused and leaves no write.
  auto w = [&](std::initializer_list<std::string> rest) {
    Writes all = warmup;
    all.insert(all.end(), rest);
    return all;
  };
  // A boost step scales the exposure by 130 / centre brightness, at most doubling it, and rounds.
  // In the first case 65 at exposure 100 gives 200, then 120 gives 200 * 130 / 120 = 216.7, so
  // 217, and 131 ends the loop. A brightness of 0 is taken as 1 and still only doubles. From 20 at
  // brightness 129 the result is 20.2, rounded back to 20, so nothing is written. The exposure cap
  // is 500: 400 at brightness 50 would double to 800 and stops there.
  const TimelineCase cases[] = {
      {"dark face boosted twice",
       [](Rig& r) { converge(r, 300, 150, 100); gain(r, 40); scene(r, {{100, 65}, {200, 120}, {217, 131}}); },
       std::nullopt,
       w({"AE=1", "EXP=100", "GAIN=40", "WB_AUTO=0", "WB=4600", "EXP=200", "EXP=217"}),
       report(40, false), 5.2,
       {"Warmup exposure trajectory: start=300 -> mid(1.5s)=150 -> converged(3s)=100 (AE moved \u2014 re-metering)",
        "Exposure boosted 100 -> 217 to lift dark face: center brightness 65.0 -> 131.0 (target 130)\n",
        "Locked gain (40 -> 40), exposure=217, wb_temp=4600 (gain_max=255)", "White balance frozen at 4600",
        "face-region 131.0 / 255"},
       {"WARNING"}},
      {"gain above the built-in cap",
       [](Rig& r) { gain(r, 80); }, std::nullopt,
       w({"AE=1", "EXP=156", "GAIN=50", "WB_AUTO=0", "WB=4600"}), report(80, true), 4.5,
       {"Locked gain 50 (AE converged at 80, capped to 50); exposure=156, wb_temp=4600\n",
        "(UNCHANGED across warmup \u2014 AE may not be re-metering; possibly anchored to the previous session's "
        "locked exposure)"},
       {"Exposure boosted", "Exposure floor"}},
      {"gain at the cap is not capped", [](Rig& r) { gain(r, 50); }, std::nullopt,
       w({"AE=1", "EXP=156", "GAIN=50", "WB_AUTO=0", "WB=4600"}), report(50, false), 4.5,
       {"Locked gain (50 -> 50), exposure=156"}, {}},
      {"profile cap", [](Rig& r) { gain(r, 40); }, profile_cap(30),
       w({"AE=1", "EXP=156", "GAIN=30", "WB_AUTO=0", "WB=4600"}), report(40, true), 4.5, {"capped to 30"}, {}},
      {"profile without a cap", [](Rig& r) { gain(r, 200); }, profile_cap(std::nullopt),
       w({"AE=1", "EXP=156", "GAIN=200", "WB_AUTO=0", "WB=4600"}), report(200, false), 4.5,
       {"Locked gain (200 -> 200)"}, {}},
      {"gain unreadable", [](Rig& r) { r.cam->control(PU, 0x04).stalls = {0x81}; }, std::nullopt,
       w({"AE=1", "EXP=156", "WB_AUTO=0", "WB=4600"}), report(std::nullopt, false), 4.5,
       {"Locked gain (None -> None), exposure=156, wb_temp=4600 (gain_max=None)"}, {}},
      {"exposure floor", [](Rig& r) { converge(r, 12, 12, 12); gain(r, 10); }, std::nullopt,
       w({"AE=1", "EXP=20", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5,
       {"Exposure floor applied: AE converged 12 -> 20 (min 20)"}, {}},
      {"exposure at the floor", [](Rig& r) { converge(r, 20, 20, 20); gain(r, 10); }, std::nullopt,
       w({"AE=1", "EXP=20", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5, {}, {"Exposure floor"}},
      {"boost stops at the exposure cap",
       [](Rig& r) { converge(r, 400, 400, 400); gain(r, 10); scene(r, {{400, 50}, {500, 60}}, 60.0); }, std::nullopt,
       w({"AE=1", "EXP=400", "GAIN=10", "WB_AUTO=0", "WB=4600", "EXP=500"}), report(10, false), 4.85,
       {"Exposure boosted 400 -> 500 to lift dark face: center brightness 50.0 -> 60.0 (target 130) (hit exposure "
        "cap)",
        "Face region too dark (face brightness=60.0, threshold=100.0) even after exposure boost \u2014 the scene is "
        "underlit."},
       {}},
      {"four boost steps at most",
       [](Rig& r) { converge(r, 30, 30, 30); gain(r, 10); r.camera.center = [](long long) { return 10.0; };
                    // A centre stuck at 10 asks for a factor of 13 each time and gets 2. After the
                    // fourth step the exposure is 480, still below the cap of 500, so the run ends
                    // by the step limit and must not print the cap message.
                    r.camera.background = 10.0; },
       std::nullopt,
       w({"AE=1", "EXP=30", "GAIN=10", "WB_AUTO=0", "WB=4600", "EXP=60", "EXP=120", "EXP=240", "EXP=480"}),
       report(10, false), 5.9, {"Exposure boosted 30 -> 480 to lift dark face: center brightness 10.0 -> 10.0 (target 130)\n"},
       {"hit exposure cap"}},
      {"black centre counts as brightness 1",
       [](Rig& r) { converge(r, 100, 100, 100); gain(r, 10); scene(r, {{100, 0}, {200, 150}}); }, std::nullopt,
       w({"AE=1", "EXP=100", "GAIN=10", "WB_AUTO=0", "WB=4600", "EXP=200"}), report(10, false), 4.85,
       {"center brightness 0.0 -> 150.0"}, {}},
      {"rounded boost that does not grow is not written",
       [](Rig& r) { converge(r, 20, 20, 20); gain(r, 10); scene(r, {{20, 129}}); }, std::nullopt,
       w({"AE=1", "EXP=20", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5, {}, {"Exposure boosted"}},
      {"centre exactly at the target", [](Rig& r) { gain(r, 10); scene(r, {{156, 130}}); }, std::nullopt,
       w({"AE=1", "EXP=156", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5, {}, {"Exposure boosted"}},
      {"no frames", [](Rig& r) { gain(r, 10); r.camera.delivers_frames = false; }, std::nullopt,
       w({"AE=1", "EXP=156", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5,
       {"WARNING: Could not sample frames for brightness check"}, {"Post-lock brightness"}},
      {"exposure unreadable", [](Rig& r) { gain(r, 10); r.cam->control(CT, 0x04).stalls = {0x81}; }, std::nullopt,
       w({"AE=1", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 3.9,
       {"start=None -> mid(1.5s)=None -> converged(3s)=None (UNCHANGED", "exposure=None, wb_temp=4600"}, {}},
      {"camera stuck in manual",
       [](Rig& r) { gain(r, 10); r.cam->control(CT, 0x02).cur = 1; r.cam->control(CT, 0x02).accepted = {{1}}; },
       std::nullopt, {"WB_AUTO=1", "AE=1", "EXP=156", "GAIN=10", "WB_AUTO=0", "WB=4600"}, report(10, false), 4.5,
       {"WARNING: continuous-AE warmup mode did not engage (set_ok=False, ae_mode=1). The camera may be stuck in "
        "MANUAL"},
       {"AE-manual lock did not engage"}},
      {"manual refused, shutter priority taken",
       [](Rig& r) { gain(r, 10); r.cam->control(CT, 0x02).accepted = {{4, 8}}; }, std::nullopt,
       w({"AE=4", "EXP=156", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5, {}, {"WARNING"}},
      {"lock does not hold",
       [](Rig& r) { gain(r, 10); r.cam->control(CT, 0x02).accepted = {{1, 4, 8}};
                    // Both manual modes are accepted but read back as 8, so the lock tries 1 and
                    // then 4, and both appear among the writes. In the case before, mode 1 is
                    // refused outright and leaves no trace. Even without a manual mode the
                    // remaining controls are still written, with a warning.
                    r.cam->control(CT, 0x02).stored_as = {{1, 8}, {4, 8}}; },
       std::nullopt, w({"AE=1", "AE=4", "EXP=156", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5,
       {"WARNING: AE-manual lock did not engage on read-back (ae_mode=8); exposure/gain may still be auto"}, {}},
      {"gain clamped within 2", [](Rig& r) { gain(r, 50); r.cam->control(PU, 0x04).stored_as = {{50, 52}}; },
       std::nullopt, w({"AE=1", "EXP=156", "GAIN=50", "WB_AUTO=0", "WB=4600"}), report(50, false), 4.5, {},
       {"mismatch"}},
      {"gain clamped by 3", [](Rig& r) { gain(r, 50); r.cam->control(PU, 0x04).stored_as = {{50, 53}}; },
       std::nullopt, w({"AE=1", "EXP=156", "GAIN=50", "WB_AUTO=0", "WB=4600"}), report(50, false), 4.5,
       {"WARNING: gain read-back mismatch (set 50, got 53); firmware may have clamped or re-asserted it"}, {}},
      {"white balance stays auto", [](Rig& r) { gain(r, 10); r.cam->control(PU, 0x0B).stored_as = {{0, 1}}; },
       std::nullopt, w({"AE=1", "EXP=156", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5,
       {"WARNING: white balance still auto on read-back; AWB may keep hunting and corrupt the rPPG colour channels"},
       {"frozen"}},
      {"white balance auto unreadable", [](Rig& r) { gain(r, 10); r.cam->control(PU, 0x0B).stalls = {0x81}; },
       std::nullopt, w({"AE=1", "EXP=156", "GAIN=10", "WB_AUTO=0", "WB=4600"}), report(10, false), 4.5,
       {"White balance frozen at 4600"}, {}},
  };
  for (const TimelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, since clock, output and request log only ever grow.
    Rig rig;
    c.arrange(rig);
    CaptureReport got;
    // A null profile selects the built-in gain cap, so a case without a profile must not be turned
    // into an empty one.
    lock_external_camera(rig.camera, c.profile ? &*c.profile : nullptr, &got, false, rig.env());
    // The order matters as much as the values: a manual mode comes before the exposure, and
    // automatic white balance goes off before the temperature is written.
    EXPECT_EQ(rig.writes(), c.writes);
    EXPECT_EQ(got, c.report);
    // The total is a sum of decimal fractions that binary cannot hold exactly, hence the
    // tolerance.
    EXPECT_NEAR(rig.now, c.seconds, 1e-9);
    for (const std::string& text : c.printed) EXPECT_TRUE(rig.printed(text)) << "missing: " << text << "\n" << rig.out.str();
    for (const std::string& text : c.not_printed) EXPECT_FALSE(rig.printed(text)) << "unexpected: " << text;
    EXPECT_FALSE(rig.printed("Read-back:"));  // debug only
    // Whatever the run took from the registry has to be given back by the time the lock returns.
    EXPECT_EQ(rig.registry.references_held(), 0);
    EXPECT_TRUE(rig.registry.faults().empty());
  }
}

TEST(ExternalCameraLock, PrintsTheDocumentedLinesInOrder) {
  Rig rig;
  gain(rig, 40);
  converge(rig, 156, 156, 156);
  rig.camera.center = [](long long) { return 140.0; };
  rig.camera.background = 140.0;
  // Debug is on, which adds the "Read-back:" line, and the null report pointer shows that a caller
  // may do without one.
  lock_external_camera(rig.camera, nullptr, nullptr, true, rig.env());
  const std::string expected =
      std::string(P) +
      "Warmup exposure trajectory: start=156 -> mid(1.5s)=156 -> converged(3s)=156 (UNCHANGED across warmup \u2014 AE "
      "may not be re-metering; possibly anchored to the previous session's locked exposure)\n" +
      P + "Locked gain (40 -> 40), exposure=156, wb_temp=4600 (gain_max=255)\n" + P +
      "White balance frozen at 4600\n" + P + "Read-back: ae_mode=1, gain=40, exposure=156, wb_auto=0\n" + P +
      "Post-lock brightness: full-frame 140.0 / 255, face-region 140.0 / 255\n";
  // Comparing the complete output also catches an additional or repeated line, which a search for
  // fragments would miss.
  EXPECT_EQ(rig.out.str(), expected);
}

TEST(ExternalCameraLock, SkipsWithoutTouchingTheCamera) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    bool debug;
    std::string printed;
  };
  // Another platform is silent even in debug mode, and a camera that is not external is mentioned
  // only in debug mode. Failing to open the webcam is printed with debug off too. The identifier
  // of the second camera differs from the registered one only in its leading digits, so matching
  // vendor and product is not enough.
  const Case cases[] = {
      {"not macOS", [](Rig& r) { r.constants.IS_MACOS = false; }, true, ""},
      {"built-in camera", [](Rig& r) { r.camera.external = false; }, false, ""},
      {"built-in camera, debug", [](Rig& r) { r.camera.external = false; }, true,
       std::string(P) + "Active device is not external; skipping manual lock\n"},
      {"identifier of another form", [](Rig& r) { r.camera.unique_id = "8A1C3F27-1B2E-4D6A"; }, false,
       std::string(P) + "Could not open UVC control for external camera (uniqueID=8A1C3F27-1B2E-4D6A); leaving auto "
                        "AE/AWB engaged. Run mac_camera_diagnostic on this camera.\n"},
      {"no active device", [](Rig& r) { r.camera.unique_id.reset(); }, false,
       std::string(P) + "Could not open UVC control for external camera (uniqueID=None); leaving auto AE/AWB engaged. "
                        "Run mac_camera_diagnostic on this camera.\n"},
      {"another camera of the same model", [](Rig& r) { r.camera.unique_id = "0x2220000046d094d"; }, false,
       std::string(P) + "Could not open UVC control for external camera (uniqueID=0x2220000046d094d); leaving auto "
                        "AE/AWB engaged. Run mac_camera_diagnostic on this camera.\n"},
      {"no USB frameworks", [](Rig& r) { r.registry.fail_device_creation = true; }, false,
       std::string(P) + "Could not open UVC control for external camera (uniqueID=0x1110000046d094d); leaving auto "
                        "AE/AWB engaged. Run mac_camera_diagnostic on this camera.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    CaptureReport got;
    lock_external_camera(rig.camera, nullptr, &got, c.debug, rig.env());
    EXPECT_EQ(rig.out.str(), c.printed);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(rig.writes().empty());
    // No simulated time has passed, so each refusal comes before the warm-up.
    EXPECT_EQ(rig.now, 0.0);
    EXPECT_EQ(rig.registry.references_held(), 0);
  }
}

TEST(ExternalCameraLock, AFailedWriteRestoresAutomaticExposureAndWhiteBalance) {
  Rig rig;
  gain(rig, 40);
  // The converged gain of 40 is limited to -5, which the control's unsigned field cannot encode.
  // The write therefore throws when mode and exposure are already manual, which leaves something
  // to undo.
  const CameraProfileEntry negative_cap = profile_cap(-5);  // a cap no gain control can hold
  CaptureReport got;
  EXPECT_THROW(lock_external_camera(rig.camera, &negative_cap, &got, false, rig.env()), std::overflow_error);
  // The report stays empty on failure, so a caller cannot mistake a broken lock for a finished
  // one.
  EXPECT_TRUE(got.empty());
  // The last two writes are the restoration. The exception still reaches the caller afterwards.
  EXPECT_EQ(rig.writes(), (Writes{"AE=8", "WB_AUTO=1", "AE=1", "EXP=156", "AE=8", "WB_AUTO=1"}));
  EXPECT_EQ(rig.cam->control(CT, 0x02).cur, 8);
  EXPECT_EQ(rig.cam->control(PU, 0x0B).cur, 1);
  EXPECT_TRUE(rig.printed("Lock failed; automatic exposure and white balance restored"));
  EXPECT_EQ(rig.registry.references_held(), 0);  // controller closed on the way out
}

TEST(ExternalCameraLock, SessionEndGivesTheWebcamItsAutomaticModesBack) {
  Rig rig;
  gain(rig, 40);
  lock_external_camera(rig.camera, nullptr, nullptr, false, rig.env());
  // A successful lock leaves the webcam in manual mode although its references are released, so a
  // later call has to open the device again to undo it.
  ASSERT_EQ(rig.cam->control(CT, 0x02).cur, 1);
  ASSERT_EQ(rig.cam->control(PU, 0x0B).cur, 0);
  EXPECT_TRUE(restore_external_camera_auto(rig.camera, false, rig.env()));
  EXPECT_EQ(rig.cam->control(CT, 0x02).cur, 8);
  EXPECT_EQ(rig.cam->control(PU, 0x0B).cur, 1);
  EXPECT_EQ(rig.registry.references_held(), 0);

  // A camera offering only fully automatic exposure gets that.
  Rig auto_only;
  // Mode 8 is refused here, which leaves 2 as the one automatic mode the camera can take.
  auto_only.cam->control(CT, 0x02).accepted = {{1, 2}};
  auto_only.cam->control(CT, 0x02).cur = 1;
  EXPECT_TRUE(restore_external_camera_auto(auto_only.camera, false, auto_only.env()));
  EXPECT_EQ(auto_only.cam->control(CT, 0x02).cur, 2);

  Rig builtin;
  builtin.camera.external = false;
  EXPECT_FALSE(restore_external_camera_auto(builtin.camera, false, builtin.env()));
  // Looks at all requests and not only writes: a built-in camera must not even be read.
  EXPECT_TRUE(builtin.cam->requests().empty());
}

TEST(MacCameraLock, LocksTheActiveUSBWebcamByItsUniqueID) {
  Rig rig;
  gain(rig, 40);
  kestrovia::platform::macos::MacCamera mac;
  // Carries the identifier of the rig's webcam, which ties the capture device to the USB device.
  auto device = std::make_shared<standin::FakeCaptureDevice>("USB Camera", kUniqueID);
  // With no device type, the USB transport type has to be enough for the camera to count as
  // external.
  device->properties.deviceType = std::nullopt;
  device->properties.transportType = standin::kTransportTypeUSB;
  mac.active_device = device;
  // Places one frame directly, as no capture is running. Its uniform 140 is above the boost target
  // and gives the same full-frame and face-region brightness.
  mac._set_latest_frame(cv::Mat(720, 1280, CV_8UC3, cv::Scalar::all(140)));
  CaptureReport got;
  lock_external_camera(mac, nullptr, &got, false, rig.env());
  EXPECT_EQ(got, report(40, false));
  EXPECT_TRUE(rig.printed("Post-lock brightness: full-frame 140.0 / 255, face-region 140.0 / 255"));
  EXPECT_TRUE(restore_external_camera_auto(mac, false, rig.env()));
  EXPECT_EQ(rig.cam->control(CT, 0x02).cur, 8);
  EXPECT_EQ(rig.registry.references_held(), 0);

  // A built-in camera and a camera object without a device are left alone.
  for (const bool with_device : {true, false}) {
    Rig other;
    kestrovia::platform::macos::MacCamera builtin;
    // Uses the registered webcam's identifier on purpose: only the check for an external device
    // keeps the lock away from a webcam it could otherwise open.
    if (with_device) builtin.active_device = std::make_shared<standin::FakeCaptureDevice>("FaceTime HD Camera", kUniqueID);
    lock_external_camera(builtin, nullptr, &got, true, other.env());
    EXPECT_EQ(other.out.str(), std::string(P) + "Active device is not external; skipping manual lock\n");
    EXPECT_TRUE(other.cam->requests().empty());
  }
}

TEST(CenterBrightness, MeasuresOnlyTheCentreRegionOfEveryFrame) {
  struct FrameCamera : ExternalCamera {
    std::vector<std::optional<cv::Mat>> frames;
    std::size_t next = 0;
    bool is_active_device_external() override { return true; }
    std::optional<std::string> active_unique_id() override { return std::nullopt; }
    // Once the list is used up, further calls report no frame, so a camera with an empty list
    // never delivers one.
    std::optional<cv::Mat> get_frame() override { return next < frames.size() ? frames[next++] : std::nullopt; }
  };
  // Centre of a 1280x720 frame: rows 180 to 517, columns 435 to 843.
  cv::Mat framed(720, 1280, CV_8UC3, cv::Scalar::all(0));
  // The channels are averaged: (30 + 60 + 90) / 3 = 60. The black border would pull the result
  // down if it were included.
  framed(cv::Range(180, 518), cv::Range(435, 844)).setTo(cv::Scalar(30, 60, 90));
  cv::Mat small(1, 1, CV_8UC3, cv::Scalar::all(255));  // centre region of no pixels
  FrameCamera camera;
  // Only the two full frames may count. The missing frame, the empty one and the single white
  // pixel without a centre region must be skipped, because averaging in a 0 or a 255 would move
  // the result away from 60.
  camera.frames = {framed, std::nullopt, cv::Mat(), small, framed};
  double slept = 0.0;
  LockEnvironment env;
  env.sleep = [&](double s) { slept += s; };
  EXPECT_EQ(_sample_center_brightness(camera, 5, env), 60.0);
  // Five rounds of 0.04 s. Skipped frames wait as well, so a camera that delivers nothing is not
  // polled in a tight loop.
  EXPECT_NEAR(slept, 0.2, 1e-12);  // a wait in every round

  FrameCamera none;
  EXPECT_EQ(_sample_center_brightness(none, 3, env), std::nullopt);
}

TEST(BrightnessWarning, FirstMatchingConditionSpeaks) {
  struct Case {
    std::optional<double> center, full;
    bool sampled;
    std::string starts;  // empty: no warning
  };
  // The rows sit on both sides of each limit. With the face at 90, a full frame of 119 gives the
  // plain wording and 120 the comparing one. A face at 100 no longer counts as dark, and the
  // background complaint starts at 145, not 144. A dark face is reported even when sampled is
  // false, ahead of the sampling warning.
  const Case cases[] = {
      {90, 119, true, "WARNING: Face region too dark (face brightness=90.0, threshold=100.0)"},
      {90, 120, true, "WARNING: Face region too dark (face 90.0 vs full-frame 120.0 / 255)"},
      {100, 145, true, "WARNING: Face brightness is adequate (100.0) but the background is much brighter (full-frame "
                       "145.0 / 255)"},
      {100, 144, true, ""},
      {99.9, std::nullopt, false, "WARNING: Face region too dark (face brightness=99.9"},
      {120, std::nullopt, false, "WARNING: Could not sample frames for brightness check"},
      {std::nullopt, 80, true, ""},
      {std::nullopt, std::nullopt, false, "WARNING: Could not sample frames for brightness check"},
  };
  for (const Case& c : cases) {
    const auto got = brightness_warning(c.center, c.full, c.sampled);
    if (c.starts.empty()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got);
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix.
      EXPECT_EQ(got->rfind(c.starts, 0), 0u) << *got;
    }
  }
}

}  // namespace
