// Widget tree, texts and styles of the main window.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSize>
#include <QSpacerItem>
#include <QStatusBar>
#include <QVBoxLayout>
#include <QWidget>
#include <map>
#include <string>

class Ui_MainWindow {
 public:
  // The signed-in user's record; the form reads its "role" only.
  using UserCredentials = std::map<std::string, std::string>;

  QWidget* centralwidget = nullptr;
  QVBoxLayout* verticalLayout_root = nullptr;
  QFrame* card = nullptr;
  QHBoxLayout* horizontalLayout_card = nullptr;

  QFrame* sidebar = nullptr;
  QVBoxLayout* verticalLayout_sidebar = nullptr;
  QFrame* logoBox = nullptr;
  QVBoxLayout* verticalLayout_logo = nullptr;
  QSpacerItem* verticalSpacer = nullptr;
  QLabel* logoLabel = nullptr;
  QSpacerItem* verticalSpacer_logo = nullptr;
  QPushButton* quickStartGuidePushButton = nullptr;
  QPushButton* manageClientsPushButton = nullptr;  // stays null for the role "client"
  QPushButton* manageSubscriptionPushButton = nullptr;
  QPushButton* helpPushButton = nullptr;
  QPushButton* logoutPushButton = nullptr;
  QSpacerItem* verticalSpacer_end = nullptr;
  QLabel* installOBSLabel = nullptr;
  QPushButton* installOBSPushButton = nullptr;
  QLabel* installVCamLabel = nullptr;
  QPushButton* installVCamPushButton = nullptr;

  QFrame* content = nullptr;
  QVBoxLayout* verticalLayout_content = nullptr;
  QLabel* videoFrameLabel = nullptr;
  QFrame* controls = nullptr;
  QVBoxLayout* verticalLayout_controls = nullptr;
  QHBoxLayout* horizontalLayout_camera = nullptr;
  QSpacerItem* horizontalSpacer_controls2 = nullptr;
  QLabel* cameraSelectLabel = nullptr;
  QComboBox* cameraComboBox = nullptr;
  QSpacerItem* horizontalSpacer_controls1 = nullptr;
  QHBoxLayout* horizontalLayout_buttons = nullptr;
  QSpacerItem* horizontalSpacer_btns_left = nullptr;
  QPushButton* startPushButton = nullptr;
  QPushButton* overlayTogglePushButton = nullptr;
  QPushButton* stopPushButton = nullptr;
  QSpacerItem* horizontalSpacer_btns_right = nullptr;
  QLabel* statusLabel = nullptr;  // in its room right of the buttons, or alone on the status row
  QHBoxLayout* horizontalLayout_status = nullptr;  // under the buttons, empty while the text is in its room

  QStatusBar* statusbar = nullptr;

  // The status text's room right of the buttons: 960 (preview) - 250 (gap) - 3 x 140 (buttons) -
  // 5 x 16 (spacing) wide, and as high as the controls' 120 leave below the 16 margin, the 32 of
  // the camera row and the 6 between the rows.
  static constexpr QSize kStatusRoom{210, 66};

  void setupUi(QMainWindow* MainWindow, const UserCredentials& user_credentials);
  void retranslateUi(QMainWindow* MainWindow, const UserCredentials& user_credentials);

  // Puts statusLabel in its room, or on the status row under the buttons, as wide as the row
  // and as high as its text; the buttons keep their places either way.
  void place_status_label(bool own_row);

  // Whether a form built for this record has the client-management button.
  static bool shows_client_management(const UserCredentials& user_credentials);
};
