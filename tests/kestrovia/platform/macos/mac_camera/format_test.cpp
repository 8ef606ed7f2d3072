// Format and frame-rate choice under the configuration lock.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera_fixture.h"

namespace camera_test {
namespace {

using standin::AVFrameRateRange;
using standin::CMTime;
using standin::CMTimeMake;

// Exercises how MacCamera picks a capture format and frame duration, using a fake device whose
// property values and call log can be inspected. Each test lists formats as size plus rate ranges,
// asks for a size or rate, then checks the active format, the two duration limits, the remembered
// request and the order of lock, setter and unlock calls. set_format remembers what was asked for,
// while set_fps leaves no memory, and start_capture reapplies the remembered duration before the
// stream starts.
struct FormatShape {
  int width, height;
  std::vector<AVFrameRateRange> ranges;
};

// Replaces the whole format list and makes its first entry active, so shapes must not be empty.
// Writing to properties directly bypasses the logged setters, which lets tests compare the call
// log exactly afterwards.
void give_formats(FakeCaptureDevice& d, const std::vector<FormatShape>& shapes) {
  d.properties.formats.clear();
  for (const auto& s : shapes) d.properties.formats.push_back(standin::make_video_format(s.width, s.height, s.ranges));
  d.properties.activeFormat = d.properties.formats.front();
}

AVFrameRateRange range(double lo, double hi) { return AVFrameRateRange::make(lo, hi); }

// Gives the position of f, or the list's size when f is absent, so an unlisted format cannot equal
// a valid expected index.
int index_of(const FakeCaptureDevice& d, const standin::AVCaptureDeviceFormatRef& f) {
  const auto& all = d.properties.formats;
  return static_cast<int>(std::find(all.begin(), all.end(), f) - all.begin());
}

struct SetFormatCase {
  const char* name;
  std::vector<FormatShape> formats;
  int width, height, fps;
  int expected_format;
  CMTime expected_duration;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const SetFormatCase& c, std::ostream* os) { *os << c.name; }


class SetFormat : public CameraTest, public ::testing::WithParamInterface<SetFormatCase> {};

TEST_P(SetFormat, AppliesNearestFormatThatCanRunTheRate) {
  const auto& c = GetParam();
  MacCamera camera;
  auto d = selected_device(camera);
  give_formats(*d, c.formats);
  // Starts from the last format so that a switch is visible: in tie_goes_to_first the device
  // begins at index 1 and must end at index 0.
  d->properties.activeFormat = d->properties.formats.back();

  ASSERT_TRUE(camera.set_format(c.width, c.height, c.fps));
  EXPECT_EQ(index_of(*d, d->properties.activeFormat), c.expected_format);
  // Both limits get the same duration, which pins the device to one rate instead of leaving it a
  // span to vary in.
  EXPECT_EQ(d->properties.activeVideoMinFrameDuration, c.expected_duration);
  EXPECT_EQ(d->properties.activeVideoMaxFrameDuration, c.expected_duration);
  // The request is remembered, not the format that won. In exact_size_without_rate_loses the
  // device runs 640x480, yet 1280x720 stays remembered; in ntsc_rate_for_30 the rate stays 30
  // while the duration is 1000/29970 s.
  EXPECT_EQ(camera._desired_width, c.width);
  EXPECT_EQ(camera._desired_height, c.height);
  EXPECT_EQ(camera._desired_fps, c.fps);
  EXPECT_EQ(camera._desired_frame_duration, c.expected_duration);
  EXPECT_EQ(d->lock_balance(), 0);
  const auto calls = d->calls();
  // The lock must be the first call and the unlock the last, so reading the formats and applying
  // the setters both fall inside the locked section.
  EXPECT_EQ(calls.front(), "lockForConfiguration:");
  EXPECT_EQ(calls.back(), "unlockForConfiguration");
}

// In nearest_size the distances from 1280x720 are 640+240=880, 640+360=1000 and 0, so index 2
// wins. In tie_goes_to_first both widths are 20 away. The rate filters before size counts: a 60
// FPS-only 1280x720 loses to 640x480 when 15 is asked for. The tolerance cases miss their range by
// 0.03 or 0.3.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetFormat,
    ::testing::Values(
        // A continuous range that holds the rate runs at the rate itself.
        SetFormatCase{"rate_inside_wide_range", {{1280, 720, {range(1, 30)}}}, 1280, 720, 15, 0, CMTimeMake(1, 15)},
        SetFormatCase{"rate_16_inside_wide_range", {{1280, 720, {range(1, 30)}}}, 1280, 720, 16, 0, CMTimeMake(1, 16)},
        SetFormatCase{"rate_in_middle_of_range", {{1280, 720, {range(10, 20)}}}, 1280, 720, 15, 0, CMTimeMake(1, 15)},
        // Matched only through the tolerance: the nearer end of the range.
        SetFormatCase{"ntsc_rate_for_30", {{1280, 720, {range(29.97, 29.97)}}}, 1280, 720, 30, 0, CMTime{1000, 29970}},
        SetFormatCase{"just_below_range", {{1280, 720, {range(15.3, 30)}}}, 1280, 720, 15, 0, CMTime{1000, 15300}},
        // The first matching range decides, even when a later one holds the rate exactly.
        SetFormatCase{"first_range_decides", {{1280, 720, {range(5, 14.7), range(15, 15)}}}, 1280, 720, 15, 0,
                      CMTime{1000, 14700}},
        // Size: nearest by |dw| + |dh|; the first listed wins a tie.
        SetFormatCase{"nearest_size",
                      {{640, 480, {range(1, 30)}}, {1920, 1080, {range(1, 30)}}, {1280, 720, {range(1, 30)}}},
                      1280, 720, 15, 2, CMTimeMake(1, 15)},
        SetFormatCase{"tie_goes_to_first", {{1300, 720, {range(1, 30)}}, {1260, 720, {range(1, 30)}}}, 1280, 720, 15,
                      0, CMTimeMake(1, 15)},
        SetFormatCase{"exact_size_without_rate_loses", {{1280, 720, {range(60, 60)}}, {640, 480, {range(1, 30)}}},
                      1280, 720, 15, 1, CMTimeMake(1, 15)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraTest, SetFormatWithoutMatchChangesNothing) {
  MacCamera camera;
  auto d = selected_device(camera);
  give_formats(*d, {{1280, 720, {range(1, 30)}}});
  // A copy, not a reference, so it keeps the state from before the call.
  const auto before = d->properties;
  // 31 misses the range's upper end by 1, which is beyond the tolerance that accepts a gap of 0.3.
  EXPECT_FALSE(camera.set_format(1280, 720, 31));
  EXPECT_EQ(d->properties.activeFormat, before.activeFormat);
  EXPECT_EQ(d->properties.activeVideoMinFrameDuration, before.activeVideoMinFrameDuration);
  EXPECT_FALSE(camera._desired_width);
  EXPECT_FALSE(camera._desired_frame_duration);
  // The exact log shows that no setter ran and that the lock was released although nothing
  // matched.
  EXPECT_EQ(d->calls(), (std::vector<std::string>{"lockForConfiguration:", "formats", "unlockForConfiguration"}));
}

TEST_F(CameraTest, SetFormatAndSetFpsRefuseWithoutDeviceOrLock) {
  MacCamera camera;
  EXPECT_FALSE(camera.set_format(1280, 720, 15));
  EXPECT_FALSE(camera.set_fps(15));

  auto d = selected_device(camera);
  d->properties.lockRefusal = standin::NSError{-11852, "in use"};
  const auto lines = debug_lines(true, [&] {
    EXPECT_FALSE(camera.set_format(1280, 720, 15));
    EXPECT_FALSE(camera.set_fps(15));
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"MacCamera.set_format() - Could not set format to 1280x720 @ 15 FPS",
                                             "MacCamera.set_fps() - Could not set FPS to 15"}));
  // An unlock may only pair with a lock that was granted, so a refused lock must not be followed
  // by one.
  for (const auto& call : d->calls()) EXPECT_NE(call, "unlockForConfiguration");
  EXPECT_FALSE(camera._desired_fps);
}

TEST_F(CameraTest, PlatformFailureWhileLockedReachesCallerAfterUnlock) {
  MacCamera camera;
  auto d = selected_device(camera);
  ASSERT_TRUE(camera.set_format(1280, 720, 15));
  // The failure strikes after the lock is taken and midway through applying, so this checks both
  // that the exception reaches the caller and that the lock is still given back.
  d->fail_on("setActiveVideoMaxFrameDuration:", "rejected duration");
  EXPECT_THROW(camera.set_format(1280, 720, 20), standin::PlatformError);
  EXPECT_EQ(d->lock_balance(), 0);
  EXPECT_EQ(d->calls().back(), "unlockForConfiguration");
  // The earlier successful request stays remembered.
  EXPECT_EQ(camera._desired_fps, 15);
  // The request is stored only once it has been applied: the failed 20 FPS attempt must not
  // replace 1/15, because the next start would reapply it.
  EXPECT_EQ(camera._desired_frame_duration, CMTimeMake(1, 15));

  d->fail_on("setActiveFormat:", "rejected format");
  EXPECT_THROW(camera.set_fps(24), standin::PlatformError);
  EXPECT_EQ(d->lock_balance(), 0);
}

// Unlike set_format, set_fps ignores size and takes list order: 24 fits both formats, so the
// 320x240 one replaces the active 1280x720.
TEST_F(CameraTest, SetFpsTakesFirstFormatHoldingTheRateExactly) {
  MacCamera camera;
  auto d = selected_device(camera);
  give_formats(*d, {{320, 240, {range(1, 30)}}, {1280, 720, {range(1, 60)}}});
  d->properties.activeFormat = d->properties.formats[1];
  ASSERT_TRUE(camera.set_fps(24));
  EXPECT_EQ(d->properties.activeFormat, d->properties.formats[0]);
  EXPECT_EQ(d->properties.activeVideoMinFrameDuration, CMTimeMake(1, 24));
  EXPECT_EQ(d->properties.activeVideoMaxFrameDuration, CMTimeMake(1, 24));
  // set_fps does not store its rate, which is why a later start_capture can override it.
  EXPECT_FALSE(camera._desired_fps);
  // No tolerance here: 30 is outside a range of 29.97 to 29.97.
  give_formats(*d, {{1280, 720, {range(29.97, 29.97)}}});
  EXPECT_FALSE(camera.set_fps(30));
  EXPECT_EQ(d->lock_balance(), 0);
}

TEST_F(CameraTest, StartCaptureReappliesRememberedDurationBeforeRunning) {
  MacCamera camera;
  auto d = selected_device(camera);
  ASSERT_TRUE(camera.start_capture());
  // Nothing has been requested yet, so neither the minimum nor the maximum duration setter may
  // appear; the shared suffix catches both.
  for (const auto& call : d->calls()) EXPECT_EQ(call.find("FrameDuration:"), std::string::npos) << call;
  camera.stop_capture();

  ASSERT_TRUE(camera.set_format(1280, 720, 15));
  ASSERT_TRUE(camera.set_fps(24));  // overridden at the next start
  // Drops the calls made by the two setters above, so the log holds only what start_capture does.
  d->clear_calls();
  ASSERT_TRUE(camera.start_capture());
  const auto calls = d->calls();
  // The duration is written under the lock, and the lock is released before the stream starts. The
  // value is 1/15 from set_format, not 1/24 from set_fps.
  const std::vector<std::string> expected = {"lockForConfiguration:", "setActiveVideoMinFrameDuration: 1/15",
                                             "setActiveVideoMaxFrameDuration: 1/15", "unlockForConfiguration",
                                             "startStream"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(d->properties.activeVideoMinFrameDuration, CMTimeMake(1, 15));
  camera.stop_capture();
}

}  // namespace
}  // namespace camera_test
