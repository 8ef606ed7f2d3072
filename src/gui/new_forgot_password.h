// Widget tree, texts and styles of the password-reset window.
#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QWidget>

// Gives access to the parts of the password-reset window, whose card switches between a request
// page and a reset page. setupUi must run first, since the pointers are null until then; it calls
// retranslateUi itself. Qt's parent widgets and layouts own the objects, so the pointers must not
// be used after the window is destroyed.
class Ui_ForgotPasswordWindow {
 public:
  QWidget* centralwidget = nullptr;
  QVBoxLayout* rootLayout = nullptr;
  QHBoxLayout* centerRow = nullptr;
  QFrame* card = nullptr;
  QVBoxLayout* cardCol = nullptr;

  QVBoxLayout* formCol = nullptr;
  QSpacerItem* verticalSpacer_4 = nullptr;
  QLabel* forgotPasswordHeaderLabel = nullptr;
  QSpacerItem* verticalSpacer_2 = nullptr;
  QLabel* credentialsErrorLabel = nullptr;

  // Request page, visible at first; its haveCodePushButton hides it and shows stateBFrame.
  QFrame* stateAFrame = nullptr;
  QVBoxLayout* stateACol = nullptr;
  QLineEdit* usernameLineEdit = nullptr;
  QLabel* missingUsernameLabel = nullptr;
  QLabel* resetRequestConfirmedLabel = nullptr;
  QSpacerItem* verticalSpacer_3 = nullptr;
  QPushButton* sendCodePushButton = nullptr;
  QPushButton* haveCodePushButton = nullptr;
  QPushButton* closePushButton = nullptr;
  QSpacerItem* verticalSpacer_7 = nullptr;

  // Reset page, hidden at first. Code that switches pages must change both frames, as their
  // visibility is independent.
  QFrame* stateBFrame = nullptr;
  QVBoxLayout* stateBCol = nullptr;
  QLineEdit* usernameVerificationLineEdit = nullptr;
  QLineEdit* verificationCodeLineEdit = nullptr;
  QLineEdit* newPasswordLineEdit = nullptr;
  QLabel* missingVerificationFieldsLabel = nullptr;
  QLabel* passwordResetSuccessLabel = nullptr;
  QSpacerItem* verticalSpacer_5 = nullptr;
  QPushButton* changePasswordPushButton = nullptr;
  QPushButton* closePushButtonB = nullptr;
  QSpacerItem* verticalSpacer_6 = nullptr;

  QStatusBar* statusbar = nullptr;

  void setupUi(QMainWindow* ForgotPasswordWindow);
  void retranslateUi(QMainWindow* ForgotPasswordWindow);
};
