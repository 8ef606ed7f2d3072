// Shared checks of the window-form tests: an offscreen application, layout listings,
// a recording translator and a screenshot read back by OpenCV.
#pragma once

#include <QLayout>
#include <QStringList>
#include <QTranslator>
#include <QWidget>
#include <string>

#include <opencv2/core.hpp>

namespace formtest {

// The one QApplication of the test program, on the offscreen platform.
void ensure_application();

// A first member of a fixture that holds widgets, so the application exists before them.
struct Application {
  Application() { ensure_application(); }
};

// The items of a layout, in order: a widget's or nested layout's object name, or
// "spacer WxH h=<policy> v=<policy>" for a spacer.
QStringList layout_items(const QLayout* layout);

// Records the context and source text of every translation asked for.
class RecordingTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char* disambiguation, int n) const override;
  bool isEmpty() const override { return false; }
  // The source texts asked for in one context, in order.
  QStringList of_context(const QString& context) const;
  mutable QStringList contexts;
  mutable QStringList sources;
  mutable QStringList disambiguated_contexts;  // contexts of the texts asked for with a disambiguation
};

// Renders the window to <build>/gui_screens/<name>.png and reads the file back with OpenCV.
cv::Mat screenshot(QWidget* window, const std::string& name);

// Whether a BGR pixel is within a small distance of a #RRGGBB colour.
bool near_colour(const cv::Vec3b& bgr, const char* hex, int tolerance = 12);

}  // namespace formtest
