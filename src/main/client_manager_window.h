// The clinician's client manager: list, add and delete client accounts.
#pragma once

#include <QMainWindow>

#include "kestrovia/util/upload/session_upload.h"
#include "main/app_environment.h"

namespace kestrovia::app {

class ClientManagerWindow : public QMainWindow {
  Q_OBJECT
 public:
  ClientManagerWindow(UserCredentials user_credentials, Environment environment, QWidget* parent = nullptr);
  ~ClientManagerWindow() override;

 private:
  UserCredentials user_credentials_;
  Environment environment_;
};

}  // namespace kestrovia::app
