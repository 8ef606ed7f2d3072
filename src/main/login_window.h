// The sign-in window with its permanent-password page.
#pragma once

#include <QMainWindow>

#include "main/app_environment.h"

namespace kestrovia::app {

class LoginWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit LoginWindow(Environment environment, QWidget* parent = nullptr);
  ~LoginWindow() override;

 private:
  Environment environment_;
};

}  // namespace kestrovia::app
