// The shared memory read back by an independent reader process (Python with numpy).
#include "kestrovia/windows_virtualcam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "peer_process.h"

namespace {

using kestrovia::WindowsVirtualCamera;
namespace vc = kestrovia::windows_virtualcam;

// Runs the layout past a second process: the camera writes two frames, then the reader opens the
// section under /dev/shm and prints one header line, one slot line and a line per sampled pixel,
// parsed below in that order.
TEST(VirtualCamReader, SeesTheHeaderAndTheNewestImageInItsColours) {
  setenv("KESTROVIA_STANDIN_SHM_NAMESPACE", ("kvreader-" + std::to_string(getpid()) + "-").c_str(), 1);
  const std::string name = standin::win32::shared_memory_name(vc::SECTION_NAME);

  // One colour per 2x2 block (red, green, blue order), the first frame all grey.
  const cv::Vec3b colours[] = {{255, 0, 0},   {0, 255, 0},     {0, 0, 255},   {100, 150, 200},
                               {0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {30, 200, 90}};
  cv::Mat frame(4, 8, CV_8UC3);
  for (int by = 0; by < 2; ++by) {
    for (int bx = 0; bx < 4; ++bx) {
      frame(cv::Rect(2 * bx, 2 * by, 2, 2)).setTo(cv::Scalar(colours[by * 4 + bx][0], colours[by * 4 + bx][1], colours[by * 4 + bx][2]));
    }
  }
  WindowsVirtualCamera cam(8, 4, 40);
  cam.send(cv::Mat(4, 8, CV_8UC3, cv::Scalar::all(77)));
  cam.send(frame);

  testpeer::ChildProcess reader({testpeer::PYTHON,
                                 testpeer::source_path("tests/kestrovia/frame_outputs/shm_reader.py"),
                                 "/dev/shm" + name});
  // An 8x4 image is 48 bytes of NV12; with the 32-byte slot header that is 80, rounded up to 96,
  // so slots start at 96, 192 and 288.
  EXPECT_EQ(reader.read_line().value_or(""),
            "header 2 2 2 96 192 288 0 8 4 250000 reserved-zero");
  std::istringstream slot(reader.read_line().value_or(""));
  std::string word, zeros;
  int index = -1;
  unsigned long long timestamp = 0;
  slot >> word >> index >> timestamp >> zeros;
  EXPECT_EQ(word, "slot");
  // The second send lands in slot 1, as slots are counted from 0.
  EXPECT_EQ(index, 1);
  EXPECT_GT(timestamp, 1'600'000'000'000'000ull);
  EXPECT_EQ(zeros, "zeros");
  for (int block = 0; block < 8; ++block) {
    std::istringstream pixel(reader.read_line().value_or(""));
    int x = -1, y = -1, r = -1, g = -1, b = -1;
    pixel >> word >> x >> y >> r >> g >> b;
    // If a line is missing, x and y stay -1; -1 / 2 is 0, so the index stays valid and the colour
    // checks fail.
    const cv::Vec3b& sent = colours[(y / 2) * 4 + x / 2];
    SCOPED_TRACE("block at " + std::to_string(x) + "," + std::to_string(y));
    // Rounding to 8-bit YUV and back shifts values slightly.
    EXPECT_NEAR(r, sent[0], 4);
    EXPECT_NEAR(g, sent[1], 4);
    EXPECT_NEAR(b, sent[2], 4);
  }
  EXPECT_EQ(reader.wait(), 0);
  // The section must outlive the reader, so close only now.
  cam.close();
}

}  // namespace
