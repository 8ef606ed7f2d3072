/*
 * Checks a camera writer that converts frames to NV12 and publishes them through a named shared
 * memory section with a 96-byte header and three image slots. The fixture gives each test process
 * its own section name and a fake clock, so pacing is checked without real waiting. Tests drive
 * the writer through its public calls, then read raw offsets through a separate read-only mapping,
 * so a change of layout shows up here even if writer and accessors agree. The writer also prints
 * to stdout, which many tests capture either to compare it or to keep it out of the test log.
 */
#include "kestrovia/windows_virtualcam.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

using kestrovia::PacingClock;
using kestrovia::WindowsVirtualCamera;
namespace vc = kestrovia::windows_virtualcam;
namespace win32 = standin::win32;

// Microseconds since the epoch from the real clock; slot timestamps are compared with this, not
// with FakeClock.
std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Read-only view of the section as another process sees it.
class SectionView {
 public:
  // Throws if the section does not exist, so a view can only be made while a writer or another
  // handle keeps the name alive.
  explicit SectionView(const std::string& posix_name) {
    const int fd = shm_open(posix_name.c_str(), O_RDONLY, 0);
    if (fd < 0) throw std::runtime_error("no section " + posix_name);
    struct stat info {};
    fstat(fd, &info);
    size_ = static_cast<std::size_t>(info.st_size);
    base_ = static_cast<const std::uint8_t*>(mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0));
    // A mapping stays valid after its descriptor is closed and after the name is unlinked. Tests
    // rely on this to read the header once the writer is gone.
    close(fd);
  }
  ~SectionView() { munmap(const_cast<std::uint8_t*>(base_), size_); }

  std::size_t size() const { return size_; }
  std::uint32_t u32(std::size_t offset) const {
    std::uint32_t v;
    std::memcpy(&v, base_ + offset, 4);
    return v;
  }
  // Copies instead of casting the pointer, because the 64-bit interval sits at offset 36, which is
  // not a multiple of 8.
  std::uint64_t u64(std::size_t offset) const {
    std::uint64_t v;
    std::memcpy(&v, base_ + offset, 8);
    return v;
  }
  std::uint8_t byte(std::size_t offset) const { return base_[offset]; }
  bool all_zero(std::size_t offset, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (base_[offset + i] != 0) return false;
    }
    return true;
  }

 private:
  const std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

// Time that moves only when a test changes now or the writer sleeps. Each requested sleep is
// recorded and takes effect at once.
struct FakeClock {
  double now = 1000.0;
  std::vector<double> sleeps;

  // The returned functions hold a pointer to this object, so it must outlive every camera built
  // with them. The fixture keeps it as a member while cameras are locals of the test body.
  PacingClock clock() {
    return {[this] { return now; }, [this](double s) {
              sleeps.push_back(s);
              now += s;
            }};
  }
};

class VirtualCamTest : public testing::Test {
 protected:
  void SetUp() override {
    // Sections of this test process only, so that tests may run side by side.
    setenv("KESTROVIA_STANDIN_SHM_NAMESPACE", ("kvtest-" + std::to_string(getpid()) + "-").c_str(), 1);
    section_name_ = win32::shared_memory_name(vc::SECTION_NAME);
    // Removes a section left under the same name by an earlier run; usually there is none and the
    // failure is ignored.
    shm_unlink(section_name_.c_str());
  }
  void TearDown() override { shm_unlink(section_name_.c_str()); }

  // Tells whether the name can still be opened, which shows whether the last handle has been
  // released. A live SectionView does not count, since it holds only a mapping.
  bool section_exists() const {
    const int fd = shm_open(section_name_.c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  // Builds the camera on the fake clock. The default of 40 fps gives an interval of 25 ms.
  std::unique_ptr<WindowsVirtualCamera> make(int width, int height, double fps = 40,
                                             std::string fmt = "RGB") {
    return std::make_unique<WindowsVirtualCamera>(width, height, fps, fmt, clock_.clock());
  }

  std::string section_name_;
  FakeClock clock_;
};

TEST_F(VirtualCamTest, LaysOutTheHeaderAndThreeSlots) {
  struct Case {
    int width, height;
    double fps;
    std::uint64_t nv12, slot, total, interval;
  };
  // Slot size is the NV12 size plus 32, rounded up to a multiple of 32, and the total is 96 plus
  // three slots. For 2x2: 6 + 32 = 38, rounded up to 64, and 96 + 3 * 64 = 288. The interval
  // counts units of 100 ns, so 30 fps gives 10000000 / 30 = 333333, with the fraction dropped.
  const Case cases[] = {
      {1280, 720, 40, 1382400, 1382432, 4147392, 250000},
      {2, 2, 40, 6, 64, 288, 250000},
      {640, 480, 30, 460800, 460832, 1382592, 333333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    testing::internal::CaptureStdout();
    auto cam = make(c.width, c.height, c.fps);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "[OK] Kestrovia Virtual Camera shared memory initialized: " +
                           std::to_string(c.width) + "x" + std::to_string(c.height) + " @ " +
                           std::to_string(static_cast<int>(c.fps)) + " FPS\n  Total size: " +
                           std::to_string(c.total) + " bytes\n  Frame buffer size: " +
                           std::to_string(c.slot) + " bytes\n");
    EXPECT_EQ(cam->frame_size_nv12(), c.nv12);
    EXPECT_EQ(cam->frame_buffer_size(), c.slot);
    EXPECT_EQ(cam->header_size(), 96u);
    EXPECT_EQ(cam->total_size(), c.total);
    EXPECT_EQ(cam->backend(), "kestrovia-win");
    EXPECT_EQ(cam->device(), "Kestrovia Virtual Camera");

    SectionView section(section_name_);
    EXPECT_EQ(section.size(), c.total);
    // Offsets 0 and 4 hold the frame counters, still 0 before the first send.
    EXPECT_EQ(section.u32(0), 0u);
    EXPECT_EQ(section.u32(4), 0u);
    EXPECT_EQ(section.u32(8), vc::QUEUE_STATE_READY);
    // The three slot offsets are stored in the header, so a reader need not compute the rounding
    // itself.
    EXPECT_EQ(section.u32(12), 96u);
    EXPECT_EQ(section.u32(16), 96u + c.slot);
    EXPECT_EQ(section.u32(20), 96u + 2 * c.slot);
    EXPECT_EQ(section.u32(24), 0u);
    EXPECT_EQ(section.u32(28), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(section.u32(32), static_cast<std::uint32_t>(c.height));
    // Eight bytes directly after the height, with no padding; a compiler's default alignment would
    // move this field to 40.
    EXPECT_EQ(section.u64(36), c.interval);
    EXPECT_TRUE(section.all_zero(44, 32));
    // The header is written as starting, then marked ready after a short settle.
    ASSERT_EQ(clock_.sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(clock_.sleeps[0], 0.01);
    // The clock is shared by all cases, so the next one must start with an empty list to count
    // exactly one sleep.
    clock_.sleeps.clear();
    testing::internal::CaptureStdout();
    // The next case creates its section under the same name, so this one has to be released first.
    cam.reset();
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(VirtualCamTest, ConvertsColoursToFullRangeNv12InSinglePrecision) {
  struct Case {
    cv::Vec3b rgb;
    std::uint8_t y, u, v;
  };
  // Fractions are cut off, not rounded: pure green has a luma of 0.587 * 255 = 149.685 and is
  // stored as 149. Grey pixels must give a chroma of exactly 128.
  const Case cases[] = {
      {{0, 0, 0}, 0, 128, 128},       {{255, 255, 255}, 255, 128, 128},
      {{128, 128, 128}, 128, 128, 128}, {{255, 0, 0}, 76, 84, 255},
      {{0, 255, 0}, 149, 43, 21},     {{0, 0, 255}, 29, 255, 107},
      {{100, 150, 200}, 140, 161, 98},
  };
  for (const Case& c : cases) {
    const cv::Mat rgb(2, 2, CV_8UC3, cv::Scalar(c.rgb[0], c.rgb[1], c.rgb[2]));
    const cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(c.rgb[2], c.rgb[1], c.rgb[0]));
    // A 2x2 image is four luma bytes followed by a single U, V pair.
    const std::vector<std::uint8_t> expected = {c.y, c.y, c.y, c.y, c.u, c.v};
    EXPECT_EQ(vc::convert_to_nv12(rgb, true), expected) << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]);
    // The flag tells whether red comes first. Swapped channels with the flag off must give the
    // same bytes.
    EXPECT_EQ(vc::convert_to_nv12(bgr, false), expected) << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]);
  }
}

// Block 0 mixes red, green, blue and white, whose average is grey, so averaging would give chroma
// near 128. The expected 84, 255 is that of the red corner pixel alone. Luma is still taken from
// each pixel.
TEST_F(VirtualCamTest, TakesChromaFromTheTopLeftPixelOfEachBlock) {
  cv::Mat rgb(2, 4, CV_8UC3, cv::Scalar(0, 0, 0));
  rgb.at<cv::Vec3b>(0, 0) = {255, 0, 0};  // decides block 0
  rgb.at<cv::Vec3b>(0, 1) = {0, 255, 0};
  rgb.at<cv::Vec3b>(1, 0) = {0, 0, 255};
  rgb.at<cv::Vec3b>(1, 1) = {255, 255, 255};
  rgb.at<cv::Vec3b>(0, 2) = {100, 150, 200};  // decides block 1
  const std::vector<std::uint8_t> expected = {76, 149, 140, 0,   // Y row 0
                                              29, 255, 0,   0,   // Y row 1
                                              84, 255, 161, 98};  // U V per block
  EXPECT_EQ(vc::convert_to_nv12(rgb, true), expected);
}

TEST_F(VirtualCamTest, FillsTheSlotsInTurnAndPublishesTheCountAfterTheImage) {
  auto cam = make(4, 2);
  SectionView section(section_name_);
  const std::uint8_t grey[] = {10, 60, 110, 160};
  for (std::uint32_t k = 1; k <= 4; ++k) {
    const auto before = wall_us();
    cam->send(cv::Mat(2, 4, CV_8UC3, cv::Scalar::all(grey[k - 1])));
    // Looks up the slot's offset in the header table: k = 1, 2, 3 read offsets 12, 16 and 20, and
    // k = 4 is back at 12.
    const std::size_t slot = section.u32(12 + 4 * ((k - 1) % 3));
    EXPECT_EQ(section.u32(0), k);
    EXPECT_EQ(section.u32(4), k);
    // The slot starts with its 64-bit timestamp, which must fall between the clock readings around
    // the send.
    EXPECT_GE(section.u64(slot), before);
    EXPECT_LE(section.u64(slot), wall_us());
    EXPECT_TRUE(section.all_zero(slot + 8, 24));
    // A 4x2 image has eight luma bytes from slot + 32, so chroma starts at slot + 40.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(section.byte(slot + 32 + i), grey[k - 1]);
    EXPECT_EQ(section.byte(slot + 40), 128);
  }
  // The fourth send reused slot 0; slot 1 still holds the second image.
  EXPECT_EQ(section.byte(section.u32(16) + 32), grey[1]);
  EXPECT_EQ(cam->write_idx(), 4u);
  EXPECT_EQ(cam->frame_number(), 4u);
  testing::internal::CaptureStdout();
  cam.reset();
  testing::internal::GetCapturedStdout();
}

TEST_F(VirtualCamTest, ReportsEveryHundredthSentFrame) {
  auto cam = make(2, 2);
  const cv::Mat frame(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 250; ++i) cam->send(frame);
  // The buffer is (number - 1) % 3: 99 % 3 = 0 and 199 % 3 = 1. The remaining 50 frames print
  // nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Kestrovia] Sent frame #100 to Virtual Camera (buffer 0)\n"
            "[Kestrovia] Sent frame #200 to Virtual Camera (buffer 1)\n");
  testing::internal::CaptureStdout();
  cam.reset();
  testing::internal::GetCapturedStdout();
}

TEST_F(VirtualCamTest, RefusesFramesOfAnotherSizeOrKindWithoutWriting) {
  testing::internal::CaptureStdout();
  auto cam = make(1280, 720);
  SectionView section(section_name_);
  try {
    // cv::Mat takes rows first, so this is a 1920x1080 image, and the message gives width before
    // height.
    cam->send(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(0)));
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Frame size 1920x1080 doesn't match camera 1280x720");
  }
  // The size is right in both of these; only the channel count or the depth differs.
  EXPECT_THROW(cam->send(cv::Mat(720, 1280, CV_8UC1, cv::Scalar::all(0))), std::invalid_argument);
  EXPECT_THROW(cam->send(cv::Mat(720, 1280, CV_16UC3, cv::Scalar::all(0))), std::invalid_argument);
  // A refused frame must leave the shared counter and the writer's own counts alone, or readers
  // would take a slot that was not filled.
  EXPECT_EQ(section.u32(0), 0u);
  EXPECT_EQ(cam->write_idx(), 0u);
  EXPECT_EQ(cam->frame_number(), 0u);
  cam.reset();
  testing::internal::GetCapturedStdout();
}

TEST_F(VirtualCamTest, RefusesSizesAndRatesThatCannotBeLaidOutAndLeavesNothingMapped) {
  struct Case {
    int width, height;
    double fps;
    // Whether the [ERROR] line is expected before the exception.
    bool printed;
  };
  // Odd sizes cannot be split into 2x2 chroma blocks. At 40000x40000 one image takes 2.4e9 bytes,
  // so the third slot would start near 4.8e9, beyond a 32-bit offset. A rate of 0 also throws, but
  // without the [ERROR] line.
  const Case cases[] = {
      {3, 2, 40, true},  {2, 5, 40, true},  {0, 2, 40, true},   {-2, 2, 40, true},
      {40000, 40000, 40, true}, {2, 2, -5, true}, {2, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(make(c.width, c.height, c.fps));
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(printed.rfind("[ERROR] Failed to create shared memory: ", 0) == 0, c.printed) << printed;
    EXPECT_FALSE(section_exists());
  }
}

TEST_F(VirtualCamTest, ReleasesTheSectionWhenAnExistingOneIsTooSmall) {
  // Holds a 100-byte section under the camera's name. A 2x2 camera needs 288 bytes, so it gets the
  // existing section but fails to map it.
  win32::HANDLE other = win32::CreateFileMappingW(win32::INVALID_HANDLE_VALUE, nullptr,
                                                  win32::PAGE_READWRITE, 0, 100, vc::SECTION_NAME);
  ASSERT_NE(other, nullptr);
  testing::internal::CaptureStdout();
  try {
    make(2, 2);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to map view of file: 5");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] Failed to create shared memory: Failed to map view of file: 5\n");
  // The writer holds no handle any more: closing the last one removes the section.
  win32::CloseHandle(other);
  EXPECT_FALSE(section_exists());
}

TEST_F(VirtualCamTest, PacesFromThePreviousReturnAndNeverWaitsLongerThanOneInterval) {
  struct Case {
    double gap;         // time between the previous return and the call
    double expected;    // the wait; 0 for none
  };
  // At 40 fps the interval is 0.025 s. A gap of 0.01 leaves 0.015 to wait, and 0.03 is already
  // late. A clock set back by 5 s would ask for 5.025, which is held to one interval.
  const Case cases[] = {{0.0, 0.025}, {0.01, 0.015}, {0.03, 0.0}, {-5.0, 0.025}};
  for (const Case& c : cases) {
    auto cam = make(2, 2, 40);
    // The first call only sets the reference time; its sleep and the one from construction are
    // then cleared.
    cam->sleep_until_next_frame();
    clock_.sleeps.clear();
    clock_.now += c.gap;
    cam->sleep_until_next_frame();
    if (c.expected == 0.0) {
      EXPECT_TRUE(clock_.sleeps.empty()) << c.gap;
    } else {
      ASSERT_EQ(clock_.sleeps.size(), 1u) << c.gap;
      EXPECT_NEAR(clock_.sleeps[0], c.expected, 1e-12) << c.gap;
    }
    testing::internal::CaptureStdout();
    cam.reset();
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(VirtualCamTest, CloseMarksTheQueueStoppingAndLaterCallsWriteNothing) {
  testing::internal::CaptureStdout();
  auto cam = make(2, 2);
  SectionView section(section_name_);
  cam->send(cv::Mat(2, 2, CV_8UC3, cv::Scalar(50, 60, 70)));
  testing::internal::GetCapturedStdout();

  testing::internal::CaptureStdout();
  cam->close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Kestrovia] Virtual Camera closed\n");
  // Still readable because the view has its own mapping. Closing changes the state but keeps the
  // counters.
  EXPECT_EQ(section.u32(8), vc::QUEUE_STATE_STOPPING);
  EXPECT_EQ(section.u32(0), 1u);
  EXPECT_EQ(section.u32(4), 1u);
  const std::uint8_t luma = section.byte(96 + 32);

  testing::internal::CaptureStdout();
  // After close, send reports the error on stdout and returns instead of throwing, and a second
  // close prints its message again.
  cam->send(cv::Mat(2, 2, CV_8UC3, cv::Scalar(250, 250, 250)));
  cam->close();
  cam->sleep_until_next_frame();
  cam.reset();  // already closed: the destructor prints nothing
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] Error writing frame to shared memory: the shared memory is closed\n"
            "[Kestrovia] Virtual Camera closed\n");
  EXPECT_EQ(section.u32(0), 1u);
  EXPECT_EQ(section.byte(96 + 32), luma);
  EXPECT_FALSE(section_exists());
}

TEST_F(VirtualCamTest, AWriterLeftOpenIsClosedWhenItGoesOutOfScope) {
  testing::internal::CaptureStdout();
  {
    auto cam = make(2, 2);
    SectionView section(section_name_);
    // Runs the destructor without a prior close; it must mark the queue as stopping just as close
    // does.
    cam.reset();
    EXPECT_EQ(section.u32(8), vc::QUEUE_STATE_STOPPING);
  }
  // The capture also holds the start-up lines, so the message is searched for rather than compared
  // whole.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Kestrovia] Virtual Camera closed\n"),
            std::string::npos);
  EXPECT_FALSE(section_exists());
}

}  // namespace
