// The window process under a comma-decimal locale. Qt sets the C locale from the environment
// there, so whatever reads or writes numbers in that process must not follow it: the camera
// list, the test-pattern capture, the text forms and JSON read "29.97" as 29.97.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include "kestrovia/signal_quality/quality_common.h"
#include "standin/avfoundation/device_discovery.h"
#include "standin/opencv_capture/video_capture.h"
#include "textform/textform.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Compiles the comma-decimal locale into a fresh folder named by LOCPATH (nothing on this
// host has to provide it compiled); the C locale, the environment and the folder are restored
// afterwards.
class CommaDecimalLocale : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrovia-locale-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    const std::string make = "localedef -i de_DE -f UTF-8 " + (folder_ / kCommaLocale).string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    ::setenv("LOCPATH", folder_.c_str(), 1);
  }

  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LC_ALL");
    ::unsetenv("LOCPATH");
    ::unsetenv("KESTROVIA_STANDIN_CAMERAS");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
};

// The C locale now writes a comma: C's own reading stops at the point.
void expect_comma_locale() {
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  ASSERT_EQ(std::strtod("29.97", nullptr), 29.0);
}

// uid tells the devices of one test from those of another in the same process.
void expect_numbers_read_alike(const std::string& uid) {
  ::setenv("KESTROVIA_STANDIN_CAMERAS", ("name=Pattern,uid=" + uid + ",source=pattern:640x480@29.97").c_str(), 1);
  const auto devices = standin::devicesWithMediaType(standin::AVMediaTypeVideo);
  ASSERT_EQ(devices.size(), 1u);
  const auto& ranges = devices[0]->formats().at(0)->videoSupportedFrameRateRanges;
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].maxFrameRate, 29.97);
  EXPECT_EQ(standin::open_video_capture(0, std::nullopt)->get(cv::CAP_PROP_FPS), 29.97);

  EXPECT_EQ(textform::str(29.97), "29.97");
  EXPECT_EQ(textform::fixed(2.675, 2), "2.67");
  EXPECT_EQ(textform::to_double("29.97"), 29.97);
  EXPECT_EQ(kestrovia::signal_quality::round_to(2.675, 2), 2.67);

  EXPECT_EQ(nlohmann::json::parse("29.97").get<double>(), 29.97);
  EXPECT_EQ(nlohmann::json(29.97).dump(), "29.97");
  std::ostringstream stream;
  stream << 29.97;
  EXPECT_EQ(stream.str(), "29.97");
}

TEST_F(CommaDecimalLocale, NumbersReadAlikeUnderSetLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, kCommaLocale), nullptr) << "the locale compiled into " << folder_;
  expect_comma_locale();
  expect_numbers_read_alike("set-locale");
}

// As in the window: QCoreApplication takes the C locale from the environment.
TEST_F(CommaDecimalLocale, NumbersReadAlikeUnderTheQtApplicationLocale) {
  ::setenv("LC_ALL", kCommaLocale, 1);
  int argc = 1;
  char name[] = "window_locale_test";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  expect_comma_locale();
  expect_numbers_read_alike("qt-application");
}

}  // namespace
