#include "main/client_manager_window.h"

namespace kestrovia::app {

ClientManagerWindow::ClientManagerWindow(UserCredentials user_credentials, Environment environment, QWidget* parent)
    : QMainWindow(parent), user_credentials_(std::move(user_credentials)), environment_(std::move(environment)) {}

ClientManagerWindow::~ClientManagerWindow() = default;

}  // namespace kestrovia::app
