// Runs the debug view and the spare image tools for the desktop test.
//
//   face_windows_probe debug-view <on|off>           "2 - Face" with a 100x50 picture, scale 3
//   face_windows_probe display-image <name>          a 64x48 picture until q or Esc
//   face_windows_probe run-video <file>
//   face_windows_probe make-video <file> <frames>    160x120 MJPG, frame i a solid colour
//   face_windows_probe expected-frame <file> <index> <text> <out.png>
//                                                    frame <index> of the file with <text> at (20, 20)
//
// Prints "returned" when the call returns ("error: ..." and exit status 1 when it throws). The
// debug view and display_image then keep running, the windows repainting, until standard input
// ends.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "constants.h"
#include "kestrovia/util/face/debug_views.h"
#include "kestrovia/util/face/spare_image_tools.h"
#include "standin/image_windows/image_windows.h"

namespace {

// Pixel (x, y) is B = 2x, G = 4y, R = 200.
cv::Mat gradient(int width, int height) {
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(2 * x, 4 * y, 200);
  }
  return picture;
}

void wait_for_end_of_input() {
  for (;;) {
    standin::image_windows::wait_key(50);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char byte;
    if (poll(&input, 1, 0) > 0 && read(STDIN_FILENO, &byte, 1) <= 0) return;
  }
}

void make_video(const std::string& file, int frames) {
  cv::VideoWriter writer(file, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, {160, 120});
  if (!writer.isOpened()) throw std::runtime_error("cannot write " + file);
  for (int i = 0; i < frames; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(40 * i, 255 - 40 * i, 100)));
}

void expected_frame(const std::string& file, int index, const std::string& text, const std::string& out) {
  cv::VideoCapture video(file, cv::CAP_FFMPEG);
  cv::Mat frame;
  for (int i = 0; i <= index; ++i) {
    if (!video.read(frame)) throw std::runtime_error("no frame " + std::to_string(index));
  }
  cv::putText(frame, text, {20, 20}, cv::FONT_HERSHEY_SIMPLEX, 1, {255, 255, 255}, 1);
  cv::imwrite(out, frame);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "debug-view" && argc == 3) {
      Constants constants;
      constants.ENABLE_SKIN_CALIBRATION_DEBUG_VIEW = std::string(argv[2]) == "on";
      kestrovia::_show_debug_calibration_image("2 - Face", gradient(100, 50), 3, constants);
      std::cout << "returned" << std::endl;
      wait_for_end_of_input();
    } else if (command == "display-image" && argc == 3) {
      kestrovia::display_image(gradient(64, 48), argv[2]);
      std::cout << "returned" << std::endl;
      wait_for_end_of_input();
    } else if (command == "run-video" && argc == 3) {
      kestrovia::run_video(argv[2]);
      std::cout << "returned" << std::endl;
    } else if (command == "make-video" && argc == 4) {
      make_video(argv[2], std::atoi(argv[3]));
    } else if (command == "expected-frame" && argc == 6) {
      expected_frame(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    } else {
      std::cerr << "usage: see face_windows_probe.cpp\n";
      return 2;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << std::endl;
    return 1;
  }
}
