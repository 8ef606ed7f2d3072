// The main window's status text, shown whole.
#pragma once

#include <QMainWindow>
#include <QString>

#include "gui/new_main_window.h"

namespace kestrovia::app {

// Shows every status text whole in the form's statusLabel: in its room right of the buttons
// when its lines fit there, otherwise on the status row under the buttons, as wide as the
// preview, the window taller by what that row takes. The tool tip holds the text as given.
class StatusLine {
 public:
  // Takes the form with the label in its room, as setupUi leaves it.
  StatusLine(Ui_MainWindow& ui, QMainWindow& window);

  void show(const QString& text);

 private:
  void fit_window_height();

  Ui_MainWindow& ui_;
  QMainWindow& window_;
  const int window_height_;    // the form's, with the text in its room
  const int controls_height_;  // the same
};

}  // namespace kestrovia::app
