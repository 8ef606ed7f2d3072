// The host's capture sources through MacCamera: a face video played from a file and a
// synthetic pattern, configured through KESTROVIA_STANDIN_CAMERAS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "kestrovia/platform/macos/mac_camera/mac_camera.h"
#include "pulse_video.h"
#include "standin/avfoundation/source_devices.h"

namespace {

using kestrovia::platform::macos::MacCamera;

// Runs MacCamera against capture sources described in an environment variable, where entries are
// split by semicolons and carry a name, a uid and a source. The tests set the variable before
// creating the camera, select a device, start it and poll until enough frames have arrived. They
// check that a video file loops and is scaled down exactly, that a generated pattern keeps its
// size, and that a source which cannot start reports a fitting reason.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  // Removes the variable rather than restoring an earlier value. Declared before the camera, this
  // object is destroyed after it, so the setting lasts for the camera's whole life.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
};

// Waits (generously; this is not a timing check) until the slot holds frame `count`.
bool wait_for_frames(MacCamera& camera, std::uint64_t count) {
  // The deadline turns a source that stops delivering into a false result instead of an endless
  // loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (camera.frame_sequence() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Writes a 15 FPS video under the build directory and returns its path. The frame count follows
// from the length: 1.0 second gives 15 frames, which the loop check relies on.
std::string fixture(const std::string& name, int width, int height, double seconds) {
  const auto dir = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "mac_camera";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  pulse_video::Options o;
  o.output = path.string();
  o.width = width;
  o.height = height;
  o.duration_sec = seconds;
  o.fps = 15;
  pulse_video::write_video(o);
  return path.string();
}

TEST(SourcePlayback, FileDeviceDeliversTheVideoReducedAndLoops) {
  const std::string video = fixture("face_1080.avi", 1920, 1080, 1.0);
  ScopedEnv env("KESTROVIA_STANDIN_CAMERAS", "name=Face Video,uid=face-1,source=file:" + video +
                                                 ";name=Pattern,uid=pat-1,source=pattern:320x240@30");
  MacCamera camera;
  const auto cameras = camera.list_device_dicts();
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].name, "Face Video");
  const auto index = camera.get_cv2_index_from_uid(std::string("face-1"));
  // The index is an optional; an empty one does not equal 0, so this check also guards the
  // dereference on the next line.
  ASSERT_EQ(index, 0);
  ASSERT_TRUE(camera.select_device_from_cv2_index(*index));
  EXPECT_TRUE(camera.set_format(1280, 720, 15));  // the file's one format, 1920x1080
  EXPECT_TRUE(camera.set_auto_exposure(true));
  EXPECT_TRUE(camera.set_auto_white_balance(true));
  EXPECT_FALSE(camera.is_active_device_external());
  ASSERT_TRUE(camera.start_capture());

  // 15 frames in the file: 20 frames means it looped.
  ASSERT_TRUE(wait_for_frames(camera, 20));
  const auto read = camera.get_new_frame();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frame.cols, 1280);
  EXPECT_EQ(read->frame.rows, 720);
  camera.stop_capture();

  // The delivered picture is one of the file's frames, reduced with area interpolation.
  cv::VideoCapture cap(video);
  // Larger than any difference between 8-bit pixels, which is at most 255, so the first frame read
  // replaces it.
  double best = 1e9;
  cv::Mat f, reduced;
  while (cap.read(f)) {
    cv::resize(f, reduced, cv::Size(1280, 720), 0, 0, cv::INTER_AREA);
    // Which frame was caught depends on timing, so the closest of all the file's frames counts.
    // NORM_INF is the largest single pixel difference, and a result of 0 therefore means an exact
    // match.
    best = std::min(best, cv::norm(read->frame, reduced, cv::NORM_INF));
  }
  EXPECT_EQ(best, 0.0);
}

TEST(SourcePlayback, PatternDeviceAndUnreadableFile) {
  ScopedEnv env("KESTROVIA_STANDIN_CAMERAS",
                "name=Pattern, wide,uid=pat-2,source=pattern:320x240@60;name=Gone,uid=gone,source=file:/nonexistent.avi");
  MacCamera camera;
  const auto names = camera.list_devices();
  ASSERT_EQ(names.size(), 2u);
  // A comma also separates the fields, yet the one inside this name must survive as part of it.
  EXPECT_EQ(names.at(0), "Pattern, wide");
  camera.select_device(0);
  ASSERT_TRUE(camera.start_capture());
  ASSERT_TRUE(wait_for_frames(camera, 3));
  const auto frame = camera.get_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(camera.get_latest_frame_dimensions(), std::make_pair(320, 240));
  camera.stop_capture();

  // A source whose file does not exist is still listed and can be selected; only starting it
  // fails.
  camera.select_device(1);
  EXPECT_FALSE(camera.start_capture());
}

TEST(SourcePlayback, UnplayableFilesSayWhyAndCamerasDoNot) {
  const auto dir = std::filesystem::path(KESTROVIA_BINARY_DIR) / "test_output" / "mac_camera" / "unplayable";
  // Clears leftovers from an earlier run, so the files meant to be missing really are.
  std::filesystem::remove_all(dir);
  // A directory with a video's name: the path exists but cannot be read as a file.
  std::filesystem::create_directories(dir / "videos.avi");
  std::ofstream(dir / "notes.avi") << std::string(4000, 'x');
  std::ofstream(dir / "empty.avi");
  // 45 letters plus the extension make 49 characters; the expected reason keeps the first 40 and
  // adds three dots.
  const std::string long_name = std::string(45, 'v') + ".avi";
  struct Case {
    std::string source;
    std::string reason;
  };
  // The reasons give only the last path component, so gone/deeper.avi is reported as deeper.avi.
  // Missing, unreadable and undecodable files each have their own wording.
  const std::vector<Case> cases = {
      {"file:" + (dir / "gone.avi").string(), "the video file 'gone.avi' is missing"},
      {"file:" + (dir / "gone" / "deeper.avi").string(), "the video file 'deeper.avi' is missing"},
      {"file:" + (dir / long_name).string(), "the video file '" + std::string(40, 'v') + "...' is missing"},
      {"file:" + (dir / "videos.avi").string(), "the video file 'videos.avi' cannot be read"},
      {"file:" + (dir / "notes.avi").string(), "the file 'notes.avi' is not a video OpenCV can read"},
      {"file:" + (dir / "empty.avi").string(), "the file 'empty.avi' is not a video OpenCV can read"},
      // A camera that is not there keeps the general text.
      {"v4l2:97", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ScopedEnv env("KESTROVIA_STANDIN_CAMERAS", "name=Camera,uid=cam,source=" + c.source);
    MacCamera camera;
    ASSERT_EQ(camera.list_devices().size(), 1u);
    camera.select_device(0);
    EXPECT_FALSE(camera.start_capture());
    EXPECT_EQ(camera.start_failure_reason(), c.reason);
  }
  // A start that succeeds leaves no reason from an earlier one.
  ScopedEnv env("KESTROVIA_STANDIN_CAMERAS", "name=Gone,uid=gone,source=file:" + (dir / "gone.avi").string() +
                                                 ";name=Pattern,uid=pat,source=pattern:64x48@30");
  // One camera object goes through both starts, so a reason kept from the failed first device
  // would still show after the second one succeeds.
  MacCamera camera;
  ASSERT_EQ(camera.list_devices().size(), 2u);
  camera.select_device(0);
  EXPECT_FALSE(camera.start_capture());
  camera.select_device(1);
  ASSERT_TRUE(camera.start_capture());
  EXPECT_EQ(camera.start_failure_reason(), "");
  camera.stop_capture();
}

}  // namespace
