/*
 * Supplies window forms with resource paths, icons, window sizing and style-sheet text. Path
 * helpers build on bundled_path, and the sheet builders insert font_rule into templates and may
 * append a rule for disabled buttons. Each function works from its arguments and build-time
 * settings alone, keeping no state between calls.
 */
#include "gui/form_support.h"

#include <QMainWindow>
#include <QSize>

#include "kestrovia/util/resource_paths/resource_paths.h"

namespace gui {

QString bundled_path(const char* relative_path) {
  return QString::fromStdString(kestrovia::util::get_bundled_path(relative_path));
}

QString style_sheet_path(const char* relative_path) {
  // A backslash starts an escape in style-sheet syntax, so a Windows path would be misread inside
  // url().
  return bundled_path(relative_path).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

void prepare_window(QMainWindow* window, const char* default_name, int width, int height, bool fixed) {
  if (window->objectName().isEmpty()) window->setObjectName(QString::fromUtf8(default_name));
  window->resize(width, height);
  if (fixed) {
    // Equal minimum and maximum sizes stop the user from resizing the window.
    window->setMinimumSize(QSize(width, height));
    window->setMaximumSize(QSize(width, height));
  }
}

QIcon file_icon(const char* relative_path) {
  QIcon icon;
  icon.addFile(bundled_path(relative_path), QSize(), QIcon::Normal, QIcon::Off);
  return icon;
}

QString font_rule(int points, const char* family) {
  return QStringLiteral("font:%1pt \"%2\";").arg(points).arg(QString::fromUtf8(family));
}

// The macro must expand to a string literal, because QStringLiteral builds its data at compile
// time.
QString terms_of_service_url() { return QStringLiteral(KESTROVIA_TERMS_OF_SERVICE_URL); }

QString website_page_url(const char* path) { return QStringLiteral(KESTROVIA_WEBSITE_URL) + QString::fromUtf8(path); }

QString text_field_sheet(const char* padding) {
  return QStringLiteral(
             "QLineEdit{padding:%1;border:1px solid #D1D5DB;border-radius:8px;background:white;"
             "color:#111827;%2}\nQLineEdit:focus{border:1px solid #60A5FA;}")
      .arg(QString::fromUtf8(padding), font_rule(10));
}

QString pill_button_sheet(const char* background, const char* hover, const char* color, int radius,
                          const char* padding, int points) {
  // One arg call fills all six markers together, so a percent sign inside an argument is not taken
  // for a marker. The hover colour is passed last because it fills %6.
  return QStringLiteral(
             "QPushButton{background:%1;color:%2;border:none;border-radius:%3px;padding:%4;%5}\n"
             "QPushButton:hover{background:%6;}")
             .arg(QString::fromUtf8(background), QString::fromUtf8(color), QString::number(radius),
                  QString::fromUtf8(padding), font_rule(points), QString::fromUtf8(hover)) +
         disabled_fill_rule();
}

// The leading newline lets callers append this straight after another rule.
QString disabled_fill_rule() { return QStringLiteral("\nQPushButton:disabled{background:#E5E7EB;color:#9CA3AF;}"); }

QString disabled_text_rule() { return QStringLiteral("\nQPushButton:disabled{color:#9CA3AF;}"); }

}  // namespace gui
