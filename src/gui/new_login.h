// Widget tree, texts and styles of the sign-in window.
#pragma once

#include <QCheckBox>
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

// Holds plain pointers into the widget tree. They are null until setupUi has run and do not own
// anything: the window deletes the widgets, after which the pointers dangle.
class Ui_LoginWindow {
 public:
  QWidget* centralwidget = nullptr;
  QVBoxLayout* rootLayout = nullptr;
  QHBoxLayout* centerRow = nullptr;
  QFrame* card = nullptr;
  QVBoxLayout* cardCol = nullptr;
  QSpacerItem* verticalSpacer_2 = nullptr;
  QLabel* logoLabel = nullptr;
  QSpacerItem* verticalSpacer_3 = nullptr;

  // First page, visible after setupUi. Its two error labels start hidden.
  QFrame* stateAFrame = nullptr;
  QVBoxLayout* stateACol = nullptr;
  QLabel* subtitleLabel = nullptr;
  QVBoxLayout* formCol = nullptr;
  QLineEdit* usernameLineEdit = nullptr;
  QLineEdit* passwordLineEdit = nullptr;
  QLabel* credentialsErrorLabel = nullptr;
  QPushButton* forgotPasswordButton = nullptr;
  QHBoxLayout* optionsRow = nullptr;
  QCheckBox* rememberCheckBox = nullptr;
  QSpacerItem* spOpt = nullptr;
  QHBoxLayout* agreeRow = nullptr;
  QCheckBox* termsCheckBox = nullptr;
  QLabel* termsLinkLabel = nullptr;
  QSpacerItem* spAgree = nullptr;
  QLabel* termsErrorLabel = nullptr;
  QSpacerItem* verticalSpacer = nullptr;
  QPushButton* loginPushButton = nullptr;

  // Second page, hidden by setupUi. It shares the card with the first page, so only one of the two
  // frames should be visible at a time.
  QFrame* stateBFrame = nullptr;
  QVBoxLayout* stateBCol = nullptr;
  QLabel* newPasswordSubtitleLabel = nullptr;
  QVBoxLayout* formCol1 = nullptr;
  QLineEdit* newPasswordLineEdit = nullptr;
  QLineEdit* confirmNewPasswordLineEdit = nullptr;
  QLabel* newPasswordErrorLabel = nullptr;
  QSpacerItem* verticalSpacer_4 = nullptr;
  QPushButton* setPasswordPushButton = nullptr;
  QPushButton* backPushButton = nullptr;

  QLabel* versionLabel = nullptr;
  QStatusBar* statusbar = nullptr;

  // Call this before using any field; it also sets the texts.
  void setupUi(QMainWindow* LoginWindow);
  // Needs a completed setupUi, as it does not check the pointers.
  void retranslateUi(QMainWindow* LoginWindow);
};
