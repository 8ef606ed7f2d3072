/*
 * Plays back a capture from the test's script. Each call is logged before an injected failure can
 * throw, so the log also shows the calls that failed. set() feeds the table that get() reads.
 */
#include "standin/opencv_capture/scripted_capture.h"

#include "textform/textform.h"

namespace standin {

bool ScriptedCapture::read(cv::Mat& frame) {
  calls.push_back("read");
  if (on_read) on_read();
  if (failing.count("read")) throw std::runtime_error("read failed");
  if (!frames) return false;
  std::optional<cv::Mat> next = frames();
  if (!next) return false;
  frame = *next;
  return !frame.empty();
}

bool ScriptedCapture::set(int property, double value) {
  calls.push_back("set " + std::to_string(property) + " " + textform::str(value));
  if (failing.count("set")) throw std::runtime_error("set failed");
  // Recorded before the rejection check and before altering, so writes() also returns refused
  // values, each as the caller gave it.
  writes_.emplace_back(property, value);
  if (rejected.count(property)) return false;
  const auto alter = altered.find(property);
  properties[property] = alter != altered.end() ? alter->second(value) : value;
  // A reader would hide the stored value from get(), so a successful write drops it.
  readers.erase(property);
  return true;
}

double ScriptedCapture::get(int property) const {
  // The interface makes get() const, yet the call must be logged.
  const_cast<ScriptedCapture*>(this)->calls.push_back("get " + std::to_string(property));
  if (failing.count("get")) throw std::runtime_error("get failed");
  const auto reader = readers.find(property);
  if (reader != readers.end()) return reader->second();
  const auto value = properties.find(property);
  return value != properties.end() ? value->second : 0.0;
}

void ScriptedCapture::release() {
  calls.push_back("release");
  released = true;
}

std::vector<double> ScriptedCapture::writes(int property) const {
  std::vector<double> values;
  for (const auto& [p, v] : writes_) {
    if (p == property) values.push_back(v);
  }
  return values;
}

}  // namespace standin
