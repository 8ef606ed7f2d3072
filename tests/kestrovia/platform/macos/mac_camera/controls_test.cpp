// Exposure and white-balance modes, custom exposure, the white-balance lock, the
// external-camera test, the capabilities probe and the settings report.
#include <gtest/gtest.h>

#include "camera_fixture.h"

namespace camera_test {
namespace {

using namespace standin;

// Prepares the properties of a fake device, calls one MacCamera control or query, and checks the
// answer together with the state and debug lines left behind. Tables drive the automatic modes and
// the external-camera test; single tests cover custom exposure, the white-balance lock, the
// capabilities and the settings report. Setters return false without a device or when the lock is
// refused, while an error raised during the change reaches the caller after the unlock. That is
// why lock_balance() must be 0 after successes and failures alike. Queries differ in how they bear
// a missing property: capabilities lose single values, but the report mostly fails whole.
struct ModeCase {
  const char* name;
  bool white_balance;  // else exposure
  bool enabled;
  // Raw values of the platform's mode enums, cast in the test. For both controls 0 is locked and 2
  // is continuous automatic; 3 is custom and exists for exposure only.
  std::set<int> supported;
  int mode_before;
  bool refuse_lock;
  bool expected;
  // Equal to mode_before whenever the call is expected to fail.
  int mode_after;
  std::vector<std::string> lines;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }


class AutoModes : public CameraTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AutoModes, SetsSupportedModeUnderLock) {
  const auto& c = GetParam();
  MacCamera camera;
  auto d = selected_device(camera);
  if (c.white_balance) {
    // Emptied first, so that the device supports exactly the modes of the case and none of the
    // fake's own.
    d->properties.whiteBalanceModes.clear();
    for (int m : c.supported) d->properties.whiteBalanceModes.insert(static_cast<AVCaptureWhiteBalanceMode>(m));
    d->properties.whiteBalanceMode = static_cast<AVCaptureWhiteBalanceMode>(c.mode_before);
  } else {
    d->properties.exposureModes.clear();
    for (int m : c.supported) d->properties.exposureModes.insert(static_cast<AVCaptureExposureMode>(m));
    d->properties.exposureMode = static_cast<AVCaptureExposureMode>(c.mode_before);
  }
  // Set only after the device has been selected, so the refusal meets the setter under test.
  if (c.refuse_lock) d->properties.lockRefusal = NSError{-11852, "busy"};
  bool result = false;
  const auto lines = debug_lines(true, [&] {
    result = c.white_balance ? camera.set_auto_white_balance(c.enabled) : camera.set_auto_exposure(c.enabled);
  });
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(c.white_balance ? static_cast<int>(d->properties.whiteBalanceMode) : static_cast<int>(d->properties.exposureMode),
            c.mode_after);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(d->lock_balance(), 0);
  // An unlock is owed only after a lock that was granted.
  if (c.refuse_lock) {
    for (const auto& call : d->calls()) EXPECT_NE(call, "unlockForConfiguration");
  }
  // The locked exposure mode is never asked for.
  for (const auto& call : d->calls()) EXPECT_NE(call, "isExposureModeSupported: 0");
}

// The expected lines spell booleans as True and False, so they are written out in the table and
// not built from the case's fields.
const char* kAE = "MacCamera.set_auto_exposure() - ";
const char* kWB = "MacCamera.set_auto_white_balance() - ";
std::string line(const char* prefix, const std::string& rest) { return prefix + rest; }

// The mode in each line is the one the device ends up with, not the one asked for:
// exposure_auto_unsupported asks for automatic and reports mode=3. Manual exposure means custom,
// so a device with modes 0 and 2 stays at 2 although it could lock. White balance does use 0.
// Asking for a mode already set counts as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoModes,
    ::testing::Values(
        ModeCase{"exposure_auto_again", false, true, {2}, 2, false, true, 2,
                 {line(kAE, "enabled=True → mode=2, success=True")}},
        ModeCase{"exposure_auto_unsupported", false, true, {}, 3, false, false, 3,
                 {line(kAE, "enabled=True → mode=3, success=False")}},
        ModeCase{"exposure_manual", false, false, {2, 3}, 2, false, true, 3,
                 {line(kAE, "enabled=False → mode=3, success=True")}},
        ModeCase{"exposure_manual_without_custom", false, false, {0, 2}, 2, false, false, 2,
                 {line(kAE, "Manual lock not supported, staying in auto"),
                  line(kAE, "enabled=False → mode=2, success=False")}},
        ModeCase{"exposure_lock_refused", false, true, {2}, 1, true, false, 1,
                 {line(kAE, "enabled=True → mode=1, success=False")}},
        ModeCase{"wb_auto", true, true, {0, 2}, 0, false, true, 2, {line(kWB, "enabled=True → mode=2, success=True")}},
        ModeCase{"wb_auto_unsupported", true, true, {0}, 0, false, false, 0,
                 {line(kWB, "enabled=True → mode=0, success=False")}},
        ModeCase{"wb_lock", true, false, {0, 2}, 2, false, true, 0, {line(kWB, "enabled=False → mode=0, success=True")}},
        ModeCase{"wb_lock_unsupported", true, false, {2}, 2, false, false, 2,
                 {line(kWB, "Manual lock not supported, staying in auto"),
                  line(kWB, "enabled=False → mode=2, success=False")}},
        ModeCase{"wb_lock_refused", true, true, {2}, 1, true, false, 1,
                 {line(kWB, "enabled=True → mode=1, success=False")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraTest, ModeSettersWithoutDevice) {
  MacCamera camera;
  const auto lines = debug_lines(true, [&] {
    EXPECT_FALSE(camera.set_auto_exposure(true));
    EXPECT_FALSE(camera.set_auto_white_balance(true));
    EXPECT_FALSE(camera.set_exposure(0.01, 100));
    EXPECT_FALSE(camera.set_white_balance(1, 1, 1));
    EXPECT_FALSE(camera.is_active_device_external());
    EXPECT_FALSE(camera.active_device_capabilities());
    EXPECT_FALSE(camera.get_current_settings());
  });
  // Seven calls but three lines: the other four give their false or empty answer silently.
  EXPECT_EQ(lines, (std::vector<std::string>{"MacCamera.set_auto_exposure() - ERROR: No active device",
                                             "MacCamera.set_auto_white_balance() - ERROR: No active device",
                                             "MacCamera.get_current_settings() - ERROR: No active device"}));
}

TEST_F(CameraTest, ModeSetterFailureReachesCallerAfterUnlockWithoutSummary) {
  MacCamera camera;
  auto d = selected_device(camera);
  d->fail_on("setExposureMode:", "device went away");
  // The throw is caught inside the lambda; if it left debug_lines(), the capture of standard
  // output would never be closed and the debug switch would stay on.
  const auto lines = debug_lines(true, [&] { EXPECT_THROW(camera.set_auto_exposure(true), PlatformError); });
  // The summary line belongs to calls that return, so an error leaves no output.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(d->lock_balance(), 0);
  d->fail_on("setWhiteBalanceMode:", "device went away");
  EXPECT_THROW(camera.set_auto_white_balance(true), PlatformError);
  EXPECT_EQ(d->lock_balance(), 0);
}

TEST_F(CameraTest, CustomExposureAndWhiteBalanceLock) {
  MacCamera camera;
  auto d = selected_device(camera);
  d->properties.exposureModes.insert(AVCaptureExposureModeCustom);
  d->properties.whiteBalanceModes.insert(AVCaptureWhiteBalanceModeLocked);
  // A copy, so the ISO limits can change without touching the format object the fake began with.
  // The same object then serves as the only listed format and as the active one.
  auto fmt = std::make_shared<AVCaptureDeviceFormat>(*d->properties.activeFormat);
  fmt->minISO = 50;
  fmt->maxISO = 800;
  d->properties.formats = {fmt};
  d->properties.activeFormat = fmt;

  ASSERT_TRUE(camera.set_exposure(1.0 / 30, 100.0));
  // One thirtieth of a second is 33333333.3 nanoseconds; the fraction is dropped and the timescale
  // is 1000000000.
  EXPECT_EQ(d->properties.exposureDuration, CMTimeMake(33333333, 1000000000));
  EXPECT_FLOAT_EQ(d->properties.ISO, 100.0f);
  EXPECT_EQ(d->properties.exposureMode, AVCaptureExposureModeCustom);

  ASSERT_TRUE(camera.set_white_balance(2.0, 1.0, 1.5));
  const auto first = *d->properties.deviceWhiteBalanceGains;
  // Quite different gains are asked for, and the device must still end with the same ones: the
  // lock uses fixed gains and not its arguments.
  ASSERT_TRUE(camera.set_white_balance(1.0, 1.0, 1.0));
  const auto second = *d->properties.deviceWhiteBalanceGains;
  EXPECT_EQ(first.redGain, second.redGain);
  EXPECT_EQ(first.blueGain, second.blueGain);
  EXPECT_EQ(d->properties.whiteBalanceMode, AVCaptureWhiteBalanceModeLocked);
  // The shared gains come from asking the device for 6500 with tint 0, which the recorded call
  // proves.
  bool asked_6500 = false;
  for (const auto& call : d->calls())
    asked_6500 = asked_6500 || call == "deviceWhiteBalanceGainsForTemperatureAndTintValues: 6500.000000 0.000000";
  EXPECT_TRUE(asked_6500);
  EXPECT_EQ(d->lock_balance(), 0);

  // The device refuses what it cannot do; the refusal reaches the caller after the unlock.
  EXPECT_THROW(camera.set_exposure(1.0 / 30, 5000.0), PlatformError);
  EXPECT_EQ(d->lock_balance(), 0);
  // A time with no whole number of nanoseconds is refused before it reaches the device.
  EXPECT_THROW(camera.set_exposure(std::nan(""), 100.0), std::invalid_argument);
  // In nanoseconds this would be 1e309, beyond even the range of a double. The exception type
  // tells this refusal from the device's own PlatformError.
  EXPECT_THROW(camera.set_exposure(1e300, 100.0), std::invalid_argument);
  EXPECT_EQ(d->lock_balance(), 0);

  // A refused lock is an ordinary false, not an exception.
  d->properties.lockRefusal = NSError{-11852, "busy"};
  EXPECT_FALSE(camera.set_exposure(0.01, 100));
  EXPECT_FALSE(camera.set_white_balance(1, 1, 1));
}

// A type of nullopt is a device that reports none; unavailable_type makes the property itself
// unreadable, whatever type is set.
struct ExternalCase {
  const char* name;
  std::optional<std::string> type;
  std::int32_t transport;
  std::string device_name;
  bool unavailable_type;
  bool expected;
};
void PrintTo(const ExternalCase& c, std::ostream* os) { *os << c.name; }


class ExternalTest : public CameraTest, public ::testing::WithParamInterface<ExternalCase> {};

TEST_P(ExternalTest, TypeThenTransportThenName) {
  const auto& c = GetParam();
  MacCamera camera;
  auto d = selected_device(camera);
  d->properties.deviceType = c.type;
  d->properties.transportType = c.transport;
  d->properties.localizedName = c.device_name;
  // The type is still set above, so a true answer must not be taken from it in this case.
  if (c.unavailable_type) d->properties.unavailable.insert("deviceType");
  EXPECT_EQ(camera.is_active_device_external(), c.expected);
}

// Defined above the table, which reads it while the globals are being initialised.
const std::int32_t kUsb = kestrovia::platform::macos::_USB_TRANSPORT_TYPE;

// The type decides first if it names external or built-in, then the USB transport, then the name.
// A type that says neither, such as Continuity, passes the question on. In a name an external
// keyword beats a built-in word, so "FaceTime HD Webcam" is external, and "WEBCAM" shows that case
// is ignored. With nothing to go by, the answer is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalTest,
    ::testing::Values(
        ExternalCase{"external_type_beats_facetime_name", "AVCaptureDeviceTypeExternal", 0, "FaceTime HD Camera", false, true},
        ExternalCase{"type_containing_external", "SomeExternalKind", 0, "x", false, true},
        ExternalCase{"builtin_beats_webcam_name_and_usb", "AVCaptureDeviceTypeBuiltInWideAngleCamera", kUsb, "My webcam",
                     false, false},
        ExternalCase{"usb_transport", "Continuity", kUsb, "FaceTime HD Camera", false, true},
        ExternalCase{"no_type_usb", std::nullopt, kUsb, "", false, true},
        ExternalCase{"brio_name", std::nullopt, 0, "Logitech BRIO", false, true},
        ExternalCase{"facetime_name", std::nullopt, 0, "FaceTime HD Camera", false, false},
        ExternalCase{"keyword_before_builtin_word", std::nullopt, 0, "FaceTime HD Webcam", false, true},
        ExternalCase{"no_name", std::nullopt, 0, "", false, false},
        ExternalCase{"unreadable_type_goes_on", "AVCaptureDeviceTypeExternal", 0, "Studio WEBCAM", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraTest, CapabilitiesProbesStandAlone) {
  MacCamera camera;
  auto d = selected_device(camera);
  d->properties.exposureModes.insert(AVCaptureExposureModeCustom);
  d->properties.ISO = 320;
  d->properties.exposureDuration = CMTimeMake(1, 60);
  auto caps = camera.active_device_capabilities();
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->exposure_custom);
  EXPECT_FALSE(caps->wb_lockable);
  EXPECT_FALSE(caps->iso_lever);  // the format reports maxISO 0
  EXPECT_EQ(caps->converged_iso, 320.0);
  EXPECT_EQ(caps->converged_exposure_s, 1.0 / 60);
  // These gains were not set here; they are the fake device's own. All three are exact in binary,
  // so comparing doubles with == holds.
  EXPECT_EQ(caps->wb_gains, (std::array<double, 3>{1.5, 1.0, 2.25}));

  // Two reads fail at once, yet the call still gives a result: the ISO limits fall back to 0, the
  // gains to none, and the converged ISO keeps its 320.
  d->properties.unavailable = {"activeFormat", "deviceWhiteBalanceGains"};
  caps = camera.active_device_capabilities();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->min_iso, 0.0);
  EXPECT_EQ(caps->max_iso, 0.0);
  EXPECT_FALSE(caps->iso_lever);
  EXPECT_FALSE(caps->wb_gains);
  EXPECT_EQ(caps->converged_iso, 320.0);
}

TEST(WbGains, ToTuple) {
  using kestrovia::platform::macos::_wb_gains_to_tuple;
  EXPECT_FALSE(_wb_gains_to_tuple(std::nullopt));
  EXPECT_EQ(_wb_gains_to_tuple(AVCaptureWhiteBalanceGains{1.5f, 1.0f, 2.25f}), (std::array<double, 3>{1.5, 1.0, 2.25}));
}

TEST_F(CameraTest, CurrentSettingsReport) {
  MacCamera camera;
  auto d = selected_device(camera);
  d->properties.ISO = 100;
  d->properties.exposureDuration = CMTimeMake(1, 50);
  d->properties.activeColorSpace = 0;
  d->properties.hasTorch = false;

  // The report turns the shortest frame duration into a rate, so each case pairs a duration with
  // its inverse.
  struct RateCase {
    CMTime min_duration;
    alignkit::AlignedValue fps;
  };
  // A duration of 1001/30000 s gives 30000/1001 = 29.97002997002997. A zero duration has no
  // inverse and gives none.
  for (const auto& rc : {RateCase{CMTimeMake(1, 15), 15.0}, RateCase{CMTime{1001, 30000}, 29.97002997002997},
                         RateCase{CMTime{0, 1}, std::monostate{}}}) {
    d->properties.activeVideoMinFrameDuration = rc.min_duration;
    const auto report = camera.get_current_settings();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->at("active_fps"), rc.fps);
  }

  // Taken after the loop, so the zero duration is still set; the None expected for active_fps
  // below depends on that.
  const auto report = *camera.get_current_settings();
  const std::vector<std::string> keys = {
      "localizedName", "exposure", "iso", "wb_red", "wb_green", "wb_blue", "exp_bias", "exp_offset",
      "wb_mode", "min_exposure", "max_exposure", "min_iso", "max_iso", "active_fps", "active_format",
      "focus_mode", "focus_position", "torch_mode", "torch_available", "position", "uniqueID", "modelID",
      "color_space"};
  std::vector<std::string> got;
  for (const auto& [k, v] : report) got.push_back(std::get<std::string>(k));
  // Compares the order too: the report lists its entries in this sequence.
  EXPECT_EQ(got, keys);
  // The colour space is reported as text, even though the property is a number.
  EXPECT_EQ(report.at("color_space"), alignkit::AlignedValue(std::string("0")));
  EXPECT_EQ(report.at("wb_red"), alignkit::AlignedValue(1.5));
  EXPECT_EQ(report.at("focus_position"), alignkit::AlignedValue(0.0));

  const std::string text = report.to_string();
  // 23 entries are joined by 22 line breaks, with none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
  // Names are padded to the longest, torch_available with 15 characters, so "iso" gets 12 spaces.
  EXPECT_NE(text.find("\niso" + std::string(12, ' ') + " : 100.0\n"), std::string::npos);
  EXPECT_NE(text.find("\ntorch_available : False\n"), std::string::npos);
  EXPECT_NE(text.find("\nactive_fps      : None\n"), std::string::npos);

  // Without lensPosition the report is still whole; any other missing read gives none.
  d->properties.unavailable = {"lensPosition"};
  const auto without_lens = camera.get_current_settings();
  ASSERT_TRUE(without_lens);
  EXPECT_EQ(without_lens->size(), 23u);
  // The key stays and holds none, so the report keeps its 23 entries.
  EXPECT_EQ(without_lens->at("focus_position"), alignkit::AlignedValue(std::monostate{}));
  d->properties.deviceWhiteBalanceGains.reset();
  EXPECT_EQ(camera.get_current_settings()->at("wb_blue"), alignkit::AlignedValue(std::monostate{}));

  for (const char* missing : {"modelID", "exposureTargetOffset", "activeFormat", "activeColorSpace"}) {
    // Replaces the whole set, so exactly one property is missing in each round.
    d->properties.unavailable = {missing};
    const auto lines = debug_lines(true, [&] { EXPECT_FALSE(camera.get_current_settings()) << missing; });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("MacCamera.get_current_settings() - ERROR: ", 0), 0u) << lines[0];
  }
  EXPECT_EQ(d->lock_balance(), 0);
}

}  // namespace
}  // namespace camera_test
