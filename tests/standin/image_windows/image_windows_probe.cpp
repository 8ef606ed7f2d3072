// Shows a test picture in an image window and prints the codes of the keys pressed in it.
//
//   image_windows_probe <name> <width> <height> <keys> <ex|plain> [black]
//
// The picture's pixel (x, y) is B = x % 256, G = y % 256, R = 200 (or black). Prints "shown",
// then one line per key, waiting without limit for each.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>

#include "standin/image_windows/image_windows.h"

namespace windows = standin::image_windows;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: image_windows_probe <name> <width> <height> <keys> <ex|plain> [black]\n";
    return 2;
  }
  try {
    cv::Mat picture(std::atoi(argv[3]), std::atoi(argv[2]), CV_8UC3, cv::Scalar(0, 0, 0));
    if (argc < 7) {
      for (int y = 0; y < picture.rows; ++y) {
        for (int x = 0; x < picture.cols; ++x) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, 200);
      }
    }
    windows::show_image(argv[1], picture);
    std::cout << "shown" << std::endl;
    const bool extended = std::string(argv[5]) == "ex";
    for (int keys = std::atoi(argv[4]); keys > 0; --keys) {
      std::cout << (extended ? windows::wait_key_ex(0) : windows::wait_key(0)) << std::endl;
    }
    windows::destroy_all_windows();
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << std::endl;
    return 1;
  }
}
