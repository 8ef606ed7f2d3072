#include "main/login_window.h"

namespace kestrovia::app {

LoginWindow::LoginWindow(Environment environment, QWidget* parent)
    : QMainWindow(parent), environment_(std::move(environment)) {}

LoginWindow::~LoginWindow() = default;

}  // namespace kestrovia::app
