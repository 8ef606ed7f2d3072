/*
 * Answers the message boxes of window tests with no person at the screen. A 10 ms timer scans the
 * top-level widgets, records a visible box on first sight, asks the chooser for a button text and
 * queues the click. How far a box has got is kept in dynamic properties on the box itself, so no
 * separate table of boxes is needed. The timer fires just while an event loop runs, be it
 * wait_until() or the box's own exec().
 */
#include "window_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace windowtest {

void ensure_application() {
  if (QApplication::instance()) return;
  // Kept to the end of the process: widgets of finished tests may still be queued for deletion.
  static int argc = 1;
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static char name[] = "window_test";
  static char* argv[] = {name, nullptr};
  static auto* application = new QApplication(argc, argv);
  (void)application;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

BoxAnswerer::BoxAnswerer(std::function<QString(const SeenBox&)> choose)
    : choose_(std::move(choose)), timer_(new QTimer) {
  QObject::connect(timer_, &QTimer::timeout, [this] { poll(); });
  timer_->start(10);
}

// The timer's connection captures this, so deleting the timer stops the polling before choose_ and
// seen_ go away.
BoxAnswerer::~BoxAnswerer() { delete timer_; }

bool BoxAnswerer::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return seen_.size() >= count; }, limit);
}

namespace {

QColor label_colour(QMessageBox* box, const char* name) {
  auto* label = box->findChild<QLabel*>(QString::fromUtf8(name));
  return label ? label->palette().color(label->foregroundRole()) : QColor();
}

}  // namespace

void BoxAnswerer::poll() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    // A queued click may not have run by the next poll; the answered mark prevents a second one.
    if (!box || !box->isVisible() || box->property("windowtest_answered").toBool()) continue;
    if (!box->property("windowtest_seen").toBool()) {
      SeenBox seen;
      seen.title = box->windowTitle();
      seen.text = box->text();
      seen.informative_text = box->informativeText();
      seen.icon = box->icon();
      seen.text_format = box->textFormat();
      for (QAbstractButton* button : box->buttons()) {
        seen.buttons << button->text();
        seen.buttons_enabled << button->isEnabled();
      }
      if (box->defaultButton()) seen.default_button = box->defaultButton()->text();
      if (box->escapeButton()) seen.escape_button = box->escapeButton()->text();
      seen.text_colour = label_colour(box, "qt_msgbox_label");
      seen.informative_text_colour = label_colour(box, "qt_msgbox_informativelabel");
      QString wanted = choose_ ? choose_(seen) : QString();
      // With buttons Yes and No, an empty choice clicks No if that is the default, else Yes as the
      // first.
      if (wanted.isEmpty()) wanted = !seen.default_button.isEmpty() ? seen.default_button
                                     : seen.buttons.isEmpty()     ? QString()
                                                                  : seen.buttons.front();
      box->setProperty("windowtest_seen", true);
      box->setProperty("windowtest_wanted", wanted);
      seen_.push_back(seen);
    }
    const QList<QAbstractButton*> buttons = box->buttons();
    // The wanted text stays on the box, so later polls retry without asking the chooser again.
    if (std::any_of(buttons.begin(), buttons.end(), [](QAbstractButton* button) { return !button->isEnabled(); })) {
      continue;  // locked for now
    }
    box->setProperty("windowtest_answered", true);
    const QString wanted = box->property("windowtest_wanted").toString();
    // Turns null if the box is deleted before the click runs.
    QPointer<QMessageBox> target(box);
    // Clicked from the loop, not from inside this poll, so the box's own exec() returns normally.
    QTimer::singleShot(0, [target, wanted] {
      if (!target) return;
      if (wanted == CLOSE_WITHOUT_BUTTON) {
        target->done(QDialog::Accepted);
        return;
      }
      for (QAbstractButton* button : target->buttons()) {
        if (button->text() == wanted) {
          button->click();
          return;
        }
      }
      // No button bears the wanted text: reject, so that exec() still ends.
      target->reject();
    });
  }
}

}  // namespace windowtest
