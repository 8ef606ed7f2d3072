#include "window_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

namespace windowtest {

void ensure_application() {
  if (QApplication::instance()) return;
  // Kept to the end of the process: widgets of finished tests may still be queued for deletion.
  static int argc = 1;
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

BoxAnswerer::~BoxAnswerer() { delete timer_; }

bool BoxAnswerer::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return seen_.size() >= count; }, limit);
}

void BoxAnswerer::poll() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (!box || !box->isVisible() || box->property("windowtest_answered").toBool()) continue;
    SeenBox seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.informative_text = box->informativeText();
    seen.icon = box->icon();
    seen.text_format = box->textFormat();
    for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
    if (box->defaultButton()) seen.default_button = box->defaultButton()->text();
    if (box->escapeButton()) seen.escape_button = box->escapeButton()->text();
    QString wanted = choose_ ? choose_(seen) : QString();
    if (wanted.isEmpty()) wanted = !seen.default_button.isEmpty() ? seen.default_button
                                   : seen.buttons.isEmpty()     ? QString()
                                                                : seen.buttons.front();
    box->setProperty("windowtest_answered", true);
    seen_.push_back(seen);
    QPointer<QMessageBox> target(box);
    // Clicked from the loop, not from inside this poll, so the box's own exec() returns normally.
    QTimer::singleShot(0, [target, wanted] {
      if (!target) return;
      for (QAbstractButton* button : target->buttons()) {
        if (button->text() == wanted) {
          button->click();
          return;
        }
      }
      target->reject();
    });
  }
}

}  // namespace windowtest
