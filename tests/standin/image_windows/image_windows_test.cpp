/*
 * Checks how image windows behave with no display: the fixture hides DISPLAY during each test, so
 * opening a window fails alike on a desktop and a build machine.
 */
#include "standin/image_windows/image_windows.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace windows = standin::image_windows;

namespace {

class NoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* display = std::getenv("DISPLAY")) saved_ = display;
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  // Empty when DISPLAY was not set, which differs from set but empty.
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(NoDisplay, ShowingFailsClearlyAndWaitsFindNoWindow) {
  try {
    windows::show_image("picture", cv::Mat(4, 4, CV_8UC3));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open the display (DISPLAY is not set)");
  }
  EXPECT_EQ(windows::wait_key(0), -1) << "no window, so no key can come";
  EXPECT_EQ(windows::wait_key_ex(1), -1);
  windows::destroy_all_windows();
}

TEST_F(NoDisplay, RefusesPicturesAWindowCannotShow) {
  // With no display, invalid_argument also shows that the picture is checked before any window is
  // opened.
  EXPECT_THROW(windows::show_image("x", cv::Mat()), std::invalid_argument);
  EXPECT_THROW(windows::show_image("x", cv::Mat(4, 4, CV_32FC3)), std::invalid_argument);
  EXPECT_THROW(windows::show_image("x", cv::Mat(4, 4, CV_8UC2)), std::invalid_argument);
}
