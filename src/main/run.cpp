#include "main/run.h"

#include <QApplication>
#include <QColor>
#include <QPalette>

#include <iostream>
#include <memory>

#include "kestrovia/platform/macos/sparkle/sparkle.h"
#include "main/app_environment.h"
#include "main/login_window.h"
#include "main/session_registry.h"

namespace kestrovia::app {

int run(int& argc, char** argv) {
  QApplication qt_app(argc, argv);
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::WindowText, QColor(QStringLiteral("#111827")));
  QApplication::setPalette(palette);

  AppEnvironment environment = AppEnvironment::deployed();
  try {
    environment.updater = sparkle::initialize_sparkle(qt_app);
  } catch (const std::exception& error) {
    std::cout << "[Sparkle] Could not initialize auto-updater: " << error.what() << std::endl;
  }

  int status = 0;
  {
    LoginWindow login_window(std::make_shared<const AppEnvironment>(std::move(environment)));
    login_window.show();
    status = QApplication::exec();
    // A window may still run a session (a main window left by logging out): end it before
    // any window goes away.
    stop_and_join_all_sessions();
  }
  return status;
}

}  // namespace kestrovia::app
