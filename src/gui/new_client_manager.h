// Widget tree, texts and styles of the clinician's client manager window.
#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

// Holds pointers to the parts of the client manager window, which setupUi creates and
// retranslateUi labels. The pointers are null until setupUi has run, and they do not own anything:
// Qt's parent widgets and layouts delete the objects, so the pointers dangle once the window is
// gone.
class Ui_ClientManagerWindow {
 public:
  QWidget* centralwidget = nullptr;
  QVBoxLayout* rootLayout = nullptr;
  QFrame* card = nullptr;
  QVBoxLayout* cardCol = nullptr;

  QFrame* headerRow = nullptr;
  QHBoxLayout* headerLayout = nullptr;
  QLabel* logoLabel = nullptr;
  QSpacerItem* horizontalSpacer = nullptr;
  QLabel* tableHeaderLabel = nullptr;
  QSpacerItem* spHeader = nullptr;
  QPushButton* returnPushButton = nullptr;

  QFrame* addUserRow = nullptr;
  QHBoxLayout* bottomLayout = nullptr;
  QSpacerItem* spHeader_2 = nullptr;
  QLineEdit* clientNameLineEdit = nullptr;
  QLineEdit* clientEmailLineEdit = nullptr;
  QPushButton* addClientPushButton = nullptr;
  QSpacerItem* spHeader_3 = nullptr;

  QSpacerItem* verticalSpacer = nullptr;
  QTableWidget* licenseTableWidget = nullptr;
  QStatusBar* statusbar = nullptr;

  void setupUi(QMainWindow* ClientManagerWindow);
  // Needs a completed setupUi, which already calls it once; call it again to refresh the texts.
  void retranslateUi(QMainWindow* ClientManagerWindow);
};
