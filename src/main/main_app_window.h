// The main window: camera choice, session control and display, alerts, web links.
#pragma once

#include <QMainWindow>

#include "kestrovia/util/upload/session_upload.h"
#include "main/app_environment.h"

namespace kestrovia::app {

class MainAppWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainAppWindow(UserCredentials user_credentials, Environment environment, QWidget* parent = nullptr);
  ~MainAppWindow() override;

 private:
  UserCredentials user_credentials_;
  Environment environment_;
};

}  // namespace kestrovia::app
