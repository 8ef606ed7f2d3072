/*
 * Gives the form tests an offscreen QApplication and turns what a built window holds into values
 * they can compare. Layouts become lists of strings, requested translations become parallel lists
 * of contexts and source texts, and a rendered window becomes an OpenCV image by way of a PNG on
 * disk. Qt needs the application before the first widget, so ensure_application has to run before
 * a window is built.
 */
#include "form_test_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QColor>
#include <QDir>
#include <QSpacerItem>
#include <cstdlib>

#include <opencv2/imgcodecs.hpp>

namespace formtest {

namespace {

QString policy_name(QSizePolicy::Policy policy) {
  switch (policy) {
    case QSizePolicy::Fixed: return "Fixed";
    case QSizePolicy::Minimum: return "Minimum";
    case QSizePolicy::Maximum: return "Maximum";
    case QSizePolicy::Preferred: return "Preferred";
    case QSizePolicy::Expanding: return "Expanding";
    case QSizePolicy::MinimumExpanding: return "MinimumExpanding";
    case QSizePolicy::Ignored: return "Ignored";
  }
  return "?";
}

}  // namespace

void ensure_application() {
  // QApplication keeps references to argc and argv, so both have to outlive this call.
  static int argc = 1;
  static char name[] = "gui_forms_test";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() != nullptr) return;
  // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
  // first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Kept until the process ends: destroying it among the exit-time statics crashes Qt.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

QStringList layout_items(const QLayout* layout) {
  QStringList items;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) {
      items << w->objectName();
    } else if (QLayout* l = item->layout()) {
      items << l->objectName();
    } else if (QSpacerItem* s = item->spacerItem()) {
      const QSize hint = s->sizeHint();
      items << QStringLiteral("spacer %1x%2 h=%3 v=%4")
                   .arg(hint.width())
                   .arg(hint.height())
                   .arg(policy_name(s->sizePolicy().horizontalPolicy()))
                   .arg(policy_name(s->sizePolicy().verticalPolicy()));
    }
  }
  return items;
}

QString RecordingTranslator::translate(const char* context, const char* source, const char* disambiguation,
                                       int) const {
  // Both lists grow together, so one index names the same request in each; of_context depends on
  // that.
  contexts << QString::fromUtf8(context);
  sources << QString::fromUtf8(source);
  if (disambiguation != nullptr) disambiguated_contexts << QString::fromUtf8(context);
  // A null string means "no translation here", so Qt falls back to the source text and the form
  // still shows it.
  return QString();
}

QStringList RecordingTranslator::of_context(const QString& context) const {
  QStringList found;
  for (int i = 0; i < contexts.size(); ++i) {
    if (contexts[i] == context) found << sources[i];
  }
  return found;
}

cv::Mat screenshot(QWidget* window, const std::string& name) {
  const QString folder = QStringLiteral(KESTROVIA_BINARY_DIR "/gui_screens");
  QDir().mkpath(folder);
  const QString path = folder + "/" + QString::fromStdString(name) + ".png";
  QFile::remove(path);
  window->show();
  // Runs the pending layout and paint events before the picture is taken.
  QCoreApplication::processEvents();
  if (!window->grab().save(path, "PNG")) return {};
  return cv::imread(path.toStdString(), cv::IMREAD_COLOR);
}

bool near_colour(const cv::Vec3b& bgr, const char* hex, int tolerance) {
  // OpenCV stores blue first, so index 2 is red. For #1AA3BB, red is 26, and with tolerance 12 the
  // values 14 to 38 pass.
  const QColor c(QString::fromUtf8(hex));
  return std::abs(bgr[2] - c.red()) <= tolerance && std::abs(bgr[1] - c.green()) <= tolerance &&
         std::abs(bgr[0] - c.blue()) <= tolerance;
}

}  // namespace formtest

// fontconfig keeps its configuration cache until the process ends and Qt never frees it;
// the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
