// Shared pieces of the window tests: the offscreen application, a reader and closer of the
// modal boxes a window opens, and waiting on the event loop.
#pragma once

#include <QColor>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

namespace windowtest {

// The one QApplication of the test program (the platform comes from QT_QPA_PLATFORM).
void ensure_application();

struct Application {
  Application() { ensure_application(); }
};

// Runs the event loop until `done` holds or `limit` has passed; returns `done()`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A message box as the user saw it.
struct SeenBox {
  QString title;
  QString text;
  QString informative_text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;        // button texts in the box's order
  QList<bool> buttons_enabled;  // whether each button could be clicked when the box opened
  QString default_button;     // empty when none
  QString escape_button;      // empty when none
  Qt::TextFormat text_format = Qt::AutoText;
  QColor text_colour;              // the colour the main text is drawn in
  QColor informative_text_colour;  // the colour the informative text is drawn in
};

// What a chooser returns to close a box without clicking any of its buttons (as a window
// manager may): the box is accepted and has no clicked button.
inline const QString CLOSE_WITHOUT_BUTTON = QStringLiteral("<close without button>");

// While it lives, every message box that opens is recorded and answered by clicking the
// button whose text `choose` returns (the default button, else the first, when it returns
// an empty text or no chooser is given). A box with a disabled button is answered once all
// its buttons can be clicked.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(std::function<QString(const SeenBox&)> choose = {});
  ~BoxAnswerer();
  BoxAnswerer(const BoxAnswerer&) = delete;
  BoxAnswerer& operator=(const BoxAnswerer&) = delete;

  const std::vector<SeenBox>& seen() const { return seen_; }
  // Waits until at least `count` boxes have been answered.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void poll();
  std::function<QString(const SeenBox&)> choose_;
  std::vector<SeenBox> seen_;
  class QTimer* timer_;
};

}  // namespace windowtest
