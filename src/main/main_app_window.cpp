#include "main/main_app_window.h"

namespace kestrovia::app {

MainAppWindow::MainAppWindow(UserCredentials user_credentials, Environment environment, QWidget* parent)
    : QMainWindow(parent), user_credentials_(std::move(user_credentials)), environment_(std::move(environment)) {}

MainAppWindow::~MainAppWindow() = default;

}  // namespace kestrovia::app
