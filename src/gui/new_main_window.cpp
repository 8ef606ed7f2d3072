/*
 * Builds the main window: one card with a sidebar for navigation and install notices on the left,
 * and a fixed-size preview with camera and session controls on the right. setupUi creates the
 * tree, places the status label through place_status_label and then has retranslateUi fill in the
 * texts. The "role" entry of the user record decides whether the client-management button is
 * created, and both methods ask shows_client_management for that. The helpers in the unnamed
 * namespace compose style sheets and create the buttons that share a pattern.
 */
#include "gui/new_main_window.h"

#include <QCoreApplication>
#include <QFont>
#include <QMetaObject>
#include <QPixmap>
#include <QStringList>

#include "gui/form_support.h"

namespace {

const char* const kBold = "Arial Rounded MT Bold";

// Rounds only the left corners, by the same 16px as the card. The card's layout has no margins, so
// a square sidebar would cover the card's rounded corners. The QPushButton rules reach each button
// in the sidebar, including the install buttons, where their own sheets do not override them.
QString sidebar_sheet() {
  return QStringLiteral(
             "#sidebar{background:#F3F4F6;border-top-left-radius:16px;border-bottom-left-radius:16px;}\n"
             "QPushButton{border:none;text-align:left;padding:10px 14px;border-radius:10px;%1color:#374151;}\n"
             "QPushButton:hover{background:#E5E7EB;}\n"
             "QPushButton:disabled{color:#9CA3AF;}")
      .arg(gui::font_rule(10));
}

QString warning_text_sheet(const char* family) {
  return QStringLiteral("color:#EF4444;") + gui::font_rule(10, family);
}

// Centres the text explicitly, because the sidebar's sheet would otherwise pass its left alignment
// down to these buttons. The 21px radius is half of their 42 minimum height, which gives round
// ends.
QString warning_pill_sheet(const char* family) {
  return QStringLiteral(
             "QPushButton{background:#EF4444;color:white;border:none;border-radius:21px;padding:10px 16px;%1"
             "text-align:center;}\nQPushButton:hover{background:#DC2626;}")
             .arg(gui::font_rule(11, family)) +
         gui::disabled_fill_rule();
}

// The four values go in by position: %1 background, %2 font, %3 hover, %4 pressed. The pressed
// rule comes after the hover rule because a button under the mouse matches both while held down,
// and with equal weight the later rule wins. The 18px radius is half the fixed height of 36 set in
// make_control_pill.
QString control_pill_sheet(const char* background, const char* hover, const char* pressed) {
  return QStringLiteral(
             "QPushButton{background:%1;color:white;border:none;border-radius:18px;padding:8px 18px;%2}\n"
             "QPushButton:hover{background:%3;}\nQPushButton:pressed{background:%4;}")
             .arg(QString::fromUtf8(background), gui::font_rule(10), QString::fromUtf8(hover),
                  QString::fromUtf8(pressed)) +
         gui::disabled_fill_rule();
}

QString muted_label_sheet(int points) { return QStringLiteral("QLabel{color:#6B7280;%1}").arg(gui::font_rule(points)); }

// Uses one arrow image while the list is closed and the other, through the ":on" state, while it
// is open. The quotes inside url() allow paths with spaces.
QString camera_selector_sheet() {
  const QString closed_arrow = gui::style_sheet_path("gui/6.png");
  const QString open_arrow = gui::style_sheet_path("gui/9.png");
  // The paths are appended, never passed through arg(), so that no "%" in them is read as a marker.
  return QStringLiteral(
             "QComboBox{padding:4px 8px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;%1}\n"
             "QComboBox::drop-down{width:28px;border-left:1px solid #D1D5DB;}\n"
             "QComboBox QAbstractItemView{border:1px solid #D1D5DB;background:white;color:#111827;}\n"
             "QComboBox::down-arrow{image:url(\"")
             .arg(gui::font_rule(9)) +
         closed_arrow + QStringLiteral("\");width:14px;height:14px;}\nQComboBox::down-arrow:on{image:url(\"") +
         open_arrow + QStringLiteral("\");}");
}

// Appends to the layout, so the order of the calls is the order on screen. The button has only an
// icon until retranslateUi gives it a text.
QPushButton* make_nav_button(QFrame* sidebar, QVBoxLayout* layout, const char* name, const char* icon) {
  auto* button = new QPushButton(sidebar);
  button->setObjectName(name);
  button->setIcon(gui::file_icon(icon));
  layout->addWidget(button);
  return button;
}

// Equal minimum and maximum sizes pin the button at 140 x 36, whatever its text. The width of
// kStatusRoom is worked out from this 140, so change the two together.
QPushButton* make_control_pill(QFrame* controls, QHBoxLayout* layout, const char* name, const QString& sheet) {
  auto* button = new QPushButton(controls);
  button->setObjectName(name);
  button->setMinimumSize(QSize(140, 36));
  button->setMaximumSize(QSize(140, 36));
  button->setStyleSheet(sheet);
  layout->addWidget(button);
  return button;
}

}  // namespace

// Compares exactly: "client" gives false, while "admin", "Client" or an empty value gives true. A
// record without a "role" key makes at() throw std::out_of_range, so both setupUi and
// retranslateUi need that key.
bool Ui_MainWindow::shows_client_management(const UserCredentials& user_credentials) {
  return user_credentials.at("role") != "client";
}

// Widgets belong to the parent passed to their constructor, and nested layouts and spacers to the
// layout they are added to. The calls follow the order on screen, since each add appends.
void Ui_MainWindow::setupUi(QMainWindow* MainWindow, const UserCredentials& user_credentials) {
  gui::prepare_window(MainWindow, "MainWindow", 1300, 800, true);
  MainWindow->setStyleSheet(QString());

  centralwidget = new QWidget(MainWindow);
  centralwidget->setObjectName("centralwidget");
  centralwidget->setStyleSheet(QStringLiteral("#centralwidget{background:#1AA3BB;}"));
  verticalLayout_root = new QVBoxLayout(centralwidget);
  verticalLayout_root->setObjectName("verticalLayout_root");
  verticalLayout_root->setContentsMargins(24, 24, 24, 24);

  card = new QFrame(centralwidget);
  card->setObjectName("card");
  card->setStyleSheet(QStringLiteral("#card{background:white;border-radius:16px;}"));
  card->setFrameShape(QFrame::NoFrame);
  horizontalLayout_card = new QHBoxLayout(card);
  horizontalLayout_card->setObjectName("horizontalLayout_card");
  horizontalLayout_card->setContentsMargins(0, 0, 0, 0);

  // Sidebar: logo, navigation, notices.
  sidebar = new QFrame(card);
  sidebar->setObjectName("sidebar");
  sidebar->setMinimumSize(QSize(220, 0));
  // 16777215 is Qt's QWIDGETSIZE_MAX, meaning no height limit. At a window width of 1300, the card
  // has 1300 - 2 x 24 = 1252; the content needs 960 + 2 x 24 = 1008, which leaves at most 244 for
  // the sidebar, within its 220 to 260.
  sidebar->setMaximumSize(QSize(260, 16777215));
  sidebar->setStyleSheet(sidebar_sheet());
  verticalLayout_sidebar = new QVBoxLayout(sidebar);
  verticalLayout_sidebar->setObjectName("verticalLayout_sidebar");
  verticalLayout_sidebar->setContentsMargins(20, 18, 20, 18);

  logoBox = new QFrame(sidebar);
  logoBox->setObjectName("logoBox");
  logoBox->setFrameShape(QFrame::NoFrame);
  verticalLayout_logo = new QVBoxLayout(logoBox);
  verticalLayout_logo->setObjectName("verticalLayout_logo");
  verticalLayout_logo->setContentsMargins(0, 0, 0, 10);
  verticalSpacer = new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
  verticalLayout_logo->addItem(verticalSpacer);
  logoLabel = new QLabel(logoBox);
  logoLabel->setObjectName("logoLabel");
  logoLabel->setMaximumSize(QSize(1000, 45));
  logoLabel->setAutoFillBackground(false);
  logoLabel->setStyleSheet(QStringLiteral("QLabel{background-color:transparent;}"));
  logoLabel->setPixmap(QPixmap(gui::bundled_path("gui/quillmere_compound_logo.png")));
  logoLabel->setScaledContents(true);
  verticalLayout_logo->addWidget(logoLabel);
  verticalLayout_sidebar->addWidget(logoBox);

  verticalSpacer_logo = new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
  verticalLayout_sidebar->addItem(verticalSpacer_logo);

  quickStartGuidePushButton = new QPushButton(sidebar);
  quickStartGuidePushButton->setObjectName("quickStartGuidePushButton");
  QFont guide_font;
  guide_font.setFamilies({QStringLiteral("Arial Rounded MT")});
  guide_font.setPointSize(10);
  guide_font.setBold(false);
  guide_font.setItalic(false);
  quickStartGuidePushButton->setFont(guide_font);
  quickStartGuidePushButton->setIcon(gui::file_icon("gui/4.png"));
  verticalLayout_sidebar->addWidget(quickStartGuidePushButton);
  // For the role "client" the button is not created, so the pointer stays null and the next button
  // moves up. Code that uses it has to test for null.
  if (shows_client_management(user_credentials)) {
    manageClientsPushButton = make_nav_button(sidebar, verticalLayout_sidebar, "manageClientsPushButton", "gui/3.png");
  }
  manageSubscriptionPushButton =
      make_nav_button(sidebar, verticalLayout_sidebar, "manageSubscriptionPushButton", "gui/8.png");
  helpPushButton = make_nav_button(sidebar, verticalLayout_sidebar, "helpPushButton", "gui/1.png");
  logoutPushButton = make_nav_button(sidebar, verticalLayout_sidebar, "logoutPushButton", "gui/2.png");

  // Absorbs the spare height, which keeps the navigation at the top and the install notices at the
  // bottom.
  verticalSpacer_end = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
  verticalLayout_sidebar->addItem(verticalSpacer_end);

  // Both notices are built visible whatever is installed; nothing in setupUi hides them.
  installOBSLabel = new QLabel(sidebar);
  installOBSLabel->setObjectName("installOBSLabel");
  installOBSLabel->setStyleSheet(warning_text_sheet("Arial Rounded MT"));
  installOBSLabel->setAlignment(Qt::AlignCenter);
  installOBSLabel->setMargin(5);
  verticalLayout_sidebar->addWidget(installOBSLabel);
  installOBSPushButton = new QPushButton(sidebar);
  installOBSPushButton->setObjectName("installOBSPushButton");
  installOBSPushButton->setMinimumSize(QSize(0, 42));
  installOBSPushButton->setStyleSheet(warning_pill_sheet("Arial Rounded MT"));
  verticalLayout_sidebar->addWidget(installOBSPushButton);

  installVCamLabel = new QLabel(sidebar);
  installVCamLabel->setObjectName("installVCamLabel");
  installVCamLabel->setStyleSheet(warning_text_sheet(kBold));
  installVCamLabel->setAlignment(Qt::AlignCenter);
  // Wraps lines that are too long for the sidebar; the OBS notice relies on the line breaks in its
  // text instead.
  installVCamLabel->setWordWrap(true);
  installVCamLabel->setMargin(5);
  verticalLayout_sidebar->addWidget(installVCamLabel);
  installVCamPushButton = new QPushButton(sidebar);
  installVCamPushButton->setObjectName("installVCamPushButton");
  installVCamPushButton->setMinimumSize(QSize(0, 42));
  installVCamPushButton->setStyleSheet(warning_pill_sheet(kBold));
  verticalLayout_sidebar->addWidget(installVCamPushButton);

  horizontalLayout_card->addWidget(sidebar);

  // Content: preview and controls.
  content = new QFrame(card);
  content->setObjectName("content");
  content->setFrameShape(QFrame::NoFrame);
  verticalLayout_content = new QVBoxLayout(content);
  verticalLayout_content->setObjectName("verticalLayout_content");
  verticalLayout_content->setContentsMargins(24, 24, 24, 24);

  videoFrameLabel = new QLabel(content);
  videoFrameLabel->setObjectName("videoFrameLabel");
  // Fixed at 16:9. Scaling is not switched on, so a pixmap set here is drawn at its own size and
  // should already fit 960 x 540.
  videoFrameLabel->setMinimumSize(QSize(960, 540));
  videoFrameLabel->setMaximumSize(QSize(960, 540));
  videoFrameLabel->setStyleSheet(QStringLiteral("#videoFrameLabel{background:#000;border-radius:6px;}"));
  videoFrameLabel->setAlignment(Qt::AlignCenter);
  verticalLayout_content->addWidget(videoFrameLabel);

  controls = new QFrame(content);
  controls->setObjectName("controls");
  // As high as its rows: a status text on a row of its own makes it higher.
  controls->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  controls->setFrameShape(QFrame::NoFrame);
  verticalLayout_controls = new QVBoxLayout(controls);
  verticalLayout_controls->setObjectName("verticalLayout_controls");
  verticalLayout_controls->setContentsMargins(0, 16, 0, 0);

  horizontalLayout_camera = new QHBoxLayout();
  horizontalLayout_camera->setSpacing(8);
  horizontalLayout_camera->setObjectName("horizontalLayout_camera");
  // This spacer and its twin after the combo box share the spare width equally, which centres the
  // camera row.
  horizontalSpacer_controls2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  horizontalLayout_camera->addItem(horizontalSpacer_controls2);
  cameraSelectLabel = new QLabel(controls);
  cameraSelectLabel->setObjectName("cameraSelectLabel");
  cameraSelectLabel->setStyleSheet(muted_label_sheet(10));
  horizontalLayout_camera->addWidget(cameraSelectLabel);
  cameraComboBox = new QComboBox(controls);
  cameraComboBox->setObjectName("cameraComboBox");
  cameraComboBox->setMinimumSize(QSize(420, 32));
  cameraComboBox->setAutoFillBackground(false);
  cameraComboBox->setStyleSheet(camera_selector_sheet());
  horizontalLayout_camera->addWidget(cameraComboBox);
  horizontalSpacer_controls1 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  horizontalLayout_camera->addItem(horizontalSpacer_controls1);
  verticalLayout_controls->addLayout(horizontalLayout_camera);

  horizontalLayout_buttons = new QHBoxLayout();
  // The spacing and the 250 gap below enter the calculation of kStatusRoom, so a change here calls
  // for a new width there.
  horizontalLayout_buttons->setSpacing(16);
  horizontalLayout_buttons->setObjectName("horizontalLayout_buttons");
  // The gap is as high as the status text's room, so the row keeps its height without the text.
  horizontalSpacer_btns_left =
      new QSpacerItem(250, kStatusRoom.height(), QSizePolicy::Fixed, QSizePolicy::Fixed);
  horizontalLayout_buttons->addItem(horizontalSpacer_btns_left);
  startPushButton = make_control_pill(controls, horizontalLayout_buttons, "startPushButton",
                                      control_pill_sheet("#22C55E", "#16A34A", "#15803D"));
  overlayTogglePushButton = make_control_pill(controls, horizontalLayout_buttons, "overlayTogglePushButton",
                                              control_pill_sheet("#F59E0B", "#D97706", "#B45309"));
  stopPushButton = make_control_pill(controls, horizontalLayout_buttons, "stopPushButton",
                                     control_pill_sheet("#EF4444", "#DC2626", "#B91C1C"));
  // Takes the slack between the buttons and the status label, so the label ends at the right edge.
  horizontalSpacer_btns_right = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  horizontalLayout_buttons->addItem(horizontalSpacer_btns_right);
  statusLabel = new QLabel(controls);
  statusLabel->setObjectName("statusLabel");
  statusLabel->setStyleSheet(muted_label_sheet(9));
  horizontalLayout_buttons->addWidget(statusLabel);
  verticalLayout_controls->addLayout(horizontalLayout_buttons);
  horizontalLayout_status = new QHBoxLayout();
  horizontalLayout_status->setObjectName("horizontalLayout_status");
  verticalLayout_controls->addLayout(horizontalLayout_status);
  // The label is already in the button row, at index 5 after two spacers and three buttons, so
  // this call moves nothing and only sets its size limits and alignment. It has to follow the
  // creation of horizontalLayout_status, which it dereferences.
  place_status_label(false);

  verticalLayout_content->addWidget(controls);
  horizontalLayout_card->addWidget(content);

  verticalLayout_root->addWidget(card);
  MainWindow->setCentralWidget(centralwidget);
  statusbar = new QStatusBar(MainWindow);
  statusbar->setObjectName("statusbar");
  MainWindow->setStatusBar(statusbar);

  // Comes after the widgets it fills in have been created.
  retranslateUi(MainWindow, user_credentials);
  // Matches slots of MainWindow named on_<objectName>_<signal> with child widgets by object name,
  // so the names set above must agree with the slot names.
  QMetaObject::connectSlotsByName(MainWindow);
}

// Moves the one label between two layouts of the same frame, so its parent does not change. The
// caller decides which place suits the text; the text itself is not looked at.
void Ui_MainWindow::place_status_label(bool own_row) {
  QHBoxLayout* from = own_row ? horizontalLayout_buttons : horizontalLayout_status;
  QHBoxLayout* to = own_row ? horizontalLayout_status : horizontalLayout_buttons;
  // indexOf() returns -1 for a widget that is not in the layout. With both checks, a repeated call
  // with the same value leaves the layouts alone.
  if (from->indexOf(statusLabel) >= 0) from->removeWidget(statusLabel);
  // Appends at the end, which in the button row is again the place right of the expanding spacer.
  if (to->indexOf(statusLabel) < 0) to->addWidget(statusLabel);
  if (own_row) {
    // Lifts the limits left from the room beside the buttons; otherwise the label would stay 210
    // wide and at most 66 high on its own row.
    statusLabel->setMinimumSize(QSize(0, 0));
    statusLabel->setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  } else {
    // A room of its own: a long text never widens the content at the sidebar's expense.
    statusLabel->setMinimumSize(QSize(kStatusRoom.width(), 0));
    // With the minimum set above, the width is pinned at 210, while the height may be anything up
    // to 66.
    statusLabel->setMaximumSize(kStatusRoom);
    statusLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
}

// Pass the record the window was built with, since the role is read again here.
void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow, const UserCredentials& user_credentials) {
  const auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text, nullptr); };
  MainWindow->setWindowTitle(tr("Kestrovia"));
  logoLabel->setText(QString());
  quickStartGuidePushButton->setText(tr(" Quick Start Guide"));
  // The null test covers a record whose role differs from the one used in setupUi: built for
  // "client" and then called with "admin", the role check passes but there is no button to label.
  if (shows_client_management(user_credentials) && manageClientsPushButton != nullptr) {
    manageClientsPushButton->setText(tr(" Manage Clients"));
  }
  manageSubscriptionPushButton->setText(tr(" Manage Subscription"));
  // The doubled "&" shows as a single one; on its own it would mark a keyboard shortcut.
  helpPushButton->setText(tr(" Help && Support"));
  logoutPushButton->setText(tr(" Log Out"));
  installOBSLabel->setText(tr("WARNING!\n"
                              "No OBS installation detected.\n"
                              "To use Kestrovia with Zoom\n"
                              "or other telehealth platforms\n"
                              "you must first install OBS!"));
  installOBSPushButton->setText(tr("Install OBS"));
  installVCamLabel->setText(tr("WARNING!\n"
                               "No virtual camera installation detected.\n"
                               "To use Kestrovia with Zoom\n"
                               "or other telehealth platforms\n"
                               "you must first install the\n"
                               "virtual camera extension!"));
  installVCamPushButton->setText(tr("Set Up Virtual Camera"));
  videoFrameLabel->setText(QString());
  cameraSelectLabel->setText(tr("Camera source:"));
  startPushButton->setText(tr(" START"));
  // The initial label. Calling this method later puts it back even if the button has since been
  // given another text, so the caller has to set the current one again.
  overlayTogglePushButton->setText(tr("HIDE COLORS"));
  stopPushButton->setText(tr(" END"));
  // Likewise replaces whatever status is on display at the time of the call.
  statusLabel->setText(tr("Status"));
}
