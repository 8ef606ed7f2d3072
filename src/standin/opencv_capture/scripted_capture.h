// A scriptable capture for tests: a property table, scripted property readings and
// frames, rejected or altered writes, injected failures and a call log.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "standin/opencv_capture/video_capture.h"

namespace standin {

class ScriptedCapture : public VideoCapture {
 public:
  bool opened = true;
  // What get() answers: the reader of the property when there is one, else the table
  // (0.0 for a property never set).
  std::map<int, double> properties;
  std::map<int, std::function<double()>> readers;
  // set() on these returns false and changes nothing.
  std::set<int> rejected;
  // set() stores what this gives for the written value.
  std::map<int, std::function<double(double)>> altered;
  // The next frame, or none for a failed read; without a script every read fails.
  std::function<std::optional<cv::Mat>()> frames;
  // Called at the start of every read (a test advances its clock here).
  std::function<void()> on_read;
  // Calls of these fail with std::runtime_error("<name> failed"): "read", "set", "get".
  std::set<std::string> failing;
  // "set <property> <value>", "get <property>", "read", "release", in call order.
  std::vector<std::string> calls;
  bool released = false;

  bool isOpened() const override { return opened && !released; }
  bool read(cv::Mat& frame) override;
  bool set(int property, double value) override;
  double get(int property) const override;
  void release() override;

  // The values written to a property, in order.
  std::vector<double> writes(int property) const;

 private:
  std::vector<std::pair<int, double>> writes_;
};

}  // namespace standin
