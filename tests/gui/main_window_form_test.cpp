/*
 * Builds the main window from a credentials record and checks its structure, texts, style sheets,
 * role-dependent button and rendered colours. The fixture signs in as a clinician, which gives the
 * fullest form; tests that vary the role or the window's name build their own windows. Besides the
 * freshly built state, the tests cover what changes later: moving the status label between two
 * rows, putting a large picture into the preview, and translating again. Several sizes depend on
 * each other, so a changed margin or row height can fail more than one test.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>

#include "form_test_support.h"
#include "gui/form_support.h"
#include "gui/new_main_window.h"

namespace {

// The role entry decides whether the Manage Clients button is built. The records differ in that:
// the clinician gets the button and the client does not.
const Ui_MainWindow::UserCredentials kClinician{{"role", "clinician"}, {"username", "dr.who"}};
const Ui_MainWindow::UserCredentials kClient{{"role", "client"}};

// The line breaks are part of the text. installOBSLabel has word wrap off, so without them the
// warning would be laid out as one long line.
const char* const kObsWarning =
    "WARNING!\nNo OBS installation detected.\nTo use Kestrovia with Zoom\nor other telehealth platforms\n"
    "you must first install OBS!";
const char* const kVCamWarning =
    "WARNING!\nNo virtual camera installation detected.\nTo use Kestrovia with Zoom\nor other telehealth platforms\n"
    "you must first install the\nvirtual camera extension!";

// The record passed in SetUp matters: with kClient, manageClientsPushButton would be null, and the
// test that reads its icon would dereference it. application is declared before window so that
// QApplication exists when the widget is constructed.
class MainWindowFormTest : public ::testing::Test {
 protected:
  void SetUp() override { ui.setupUi(&window, kClinician); }
  formtest::Application application;
  QMainWindow window;
  Ui_MainWindow ui;
};

TEST_F(MainWindowFormTest, WindowIsNamedFixedAndTitled) {
  EXPECT_EQ(window.objectName(), "MainWindow");
  EXPECT_EQ(window.minimumSize(), QSize(1300, 800));
  EXPECT_EQ(window.maximumSize(), QSize(1300, 800));
  window.resize(1600, 900);
  EXPECT_EQ(window.size(), QSize(1300, 800));
  EXPECT_EQ(window.windowTitle(), "Kestrovia");
  EXPECT_TRUE(window.styleSheet().isEmpty());
  EXPECT_EQ(window.centralWidget(), ui.centralwidget);
  EXPECT_EQ(window.statusBar(), ui.statusbar);
  EXPECT_TRUE(ui.statusbar->currentMessage().isEmpty());
}

// Builds a window for each of four roles and compares the whole sidebar. The exact string "client"
// is the one case here without the button; "Client" with a capital and "admin" both get it, so the
// comparison is case-sensitive and other roles count as allowed.
TEST(MainWindowRoles, ClientManagementButtonFollowsTheRole) {
  formtest::ensure_application();
  struct Row {
    const char* role;
    bool has_button;
  };
  for (const Row& row : {Row{"client", false}, Row{"clinician", true}, Row{"Client", true}, Row{"admin", true}}) {
    SCOPED_TRACE(row.role);
    // The record holds a role and no user name, which shows that building the form does not depend
    // on the latter.
    const Ui_MainWindow::UserCredentials credentials{{"role", row.role}};
    QMainWindow window;
    Ui_MainWindow ui;
    ui.setupUi(&window, credentials);
    // The expected list is put together in layout order, with the optional button between the
    // guide and the subscription. That makes 11 entries for a client and 12 for the others.
    QStringList nav{"logoBox", "spacer 20x8 h=Minimum v=Fixed", "quickStartGuidePushButton"};
    if (row.has_button) nav << "manageClientsPushButton";
    nav << "manageSubscriptionPushButton" << "helpPushButton" << "logoutPushButton"
        << "spacer 20x40 h=Minimum v=Expanding" << "installOBSLabel" << "installOBSPushButton" << "installVCamLabel"
        << "installVCamPushButton";
    EXPECT_EQ(formtest::layout_items(ui.verticalLayout_sidebar), nav);
    // For a client the button is not merely hidden: the pointer is null and the window has no such
    // child, so code using the member has to check it first.
    EXPECT_EQ(ui.manageClientsPushButton != nullptr, row.has_button);
    EXPECT_EQ(window.findChild<QPushButton*>("manageClientsPushButton") != nullptr, row.has_button);
    if (row.has_button) {
      EXPECT_EQ(ui.manageClientsPushButton->text(), " Manage Clients");
      EXPECT_FALSE(ui.manageClientsPushButton->icon().isNull());
    }
    // A second pass with the same record sets the same texts and creates nothing.
    const int children = window.findChildren<QObject*>().size();
    // Takes the credentials again, because the texts to set include that of a button which may not
    // exist.
    ui.retranslateUi(&window, credentials);
    EXPECT_EQ(window.findChildren<QObject*>().size(), children);
  }
}

// Lists each layout's direct items, then its margins, then the parents of chosen widgets. Names of
// nested layouts appear as items, so the controls column reads as three rows.
TEST_F(MainWindowFormTest, LayoutsHoldTheirItemsInOrder) {
  using formtest::layout_items;
  EXPECT_EQ(layout_items(ui.verticalLayout_root), QStringList({"card"}));
  EXPECT_EQ(layout_items(ui.horizontalLayout_card), QStringList({"sidebar", "content"}));
  EXPECT_EQ(layout_items(ui.verticalLayout_logo), QStringList({"spacer 20x8 h=Minimum v=Fixed", "logoLabel"}));
  EXPECT_EQ(layout_items(ui.verticalLayout_content), QStringList({"videoFrameLabel", "controls"}));
  EXPECT_EQ(layout_items(ui.verticalLayout_controls),
            QStringList({"horizontalLayout_camera", "horizontalLayout_buttons", "horizontalLayout_status"}));
  EXPECT_EQ(layout_items(ui.horizontalLayout_camera),
            QStringList({"spacer 40x20 h=Expanding v=Minimum", "cameraSelectLabel", "cameraComboBox",
                         "spacer 40x20 h=Expanding v=Minimum"}));
  EXPECT_EQ(layout_items(ui.horizontalLayout_buttons),
            QStringList({"spacer 250x66 h=Fixed v=Fixed", "startPushButton", "overlayTogglePushButton",
                         "stopPushButton", "spacer 40x20 h=Expanding v=Minimum", "statusLabel"}));
  // The third row of the controls starts empty; place_status_label fills it when the status text
  // needs more width.
  EXPECT_TRUE(layout_items(ui.horizontalLayout_status).isEmpty());
  struct Margins {
    QLayout* layout;
    QMargins margins;
  };
  // Margins are given as left, top, right, bottom, so the sidebar has 20 pixels at its sides and
  // 18 above and below.
  for (const Margins& row : {Margins{ui.verticalLayout_root, {24, 24, 24, 24}},
                             Margins{ui.horizontalLayout_card, {0, 0, 0, 0}},
                             Margins{ui.verticalLayout_sidebar, {20, 18, 20, 18}},
                             Margins{ui.verticalLayout_logo, {0, 0, 0, 10}},
                             Margins{ui.verticalLayout_content, {24, 24, 24, 24}},
                             Margins{ui.verticalLayout_controls, {0, 16, 0, 0}}}) {
    EXPECT_EQ(row.layout->contentsMargins(), row.margins) << row.layout->objectName().toStdString();
  }
  EXPECT_EQ(ui.horizontalLayout_camera->spacing(), 8);
  EXPECT_EQ(ui.horizontalLayout_buttons->spacing(), 16);
  EXPECT_EQ(ui.logoLabel->parentWidget(), ui.logoBox);
  EXPECT_EQ(ui.logoBox->parentWidget(), ui.sidebar);
  EXPECT_EQ(ui.startPushButton->parentWidget(), ui.controls);
  EXPECT_EQ(ui.cameraComboBox->parentWidget(), ui.controls);
  EXPECT_EQ(ui.videoFrameLabel->parentWidget(), ui.content);
  EXPECT_EQ(ui.sidebar->parentWidget(), ui.card);
}

TEST_F(MainWindowFormTest, TextsSizesAndInitialState) {
  EXPECT_EQ(ui.quickStartGuidePushButton->text(), " Quick Start Guide");
  EXPECT_EQ(ui.manageSubscriptionPushButton->text(), " Manage Subscription");
  // Button texts treat an ampersand as the mark of a shortcut key, so it is doubled to show one
  // ampersand. The empty shortcut on the next line confirms that no key was taken from the text.
  EXPECT_EQ(ui.helpPushButton->text(), " Help && Support");
  EXPECT_TRUE(ui.helpPushButton->shortcut().isEmpty());
  EXPECT_EQ(ui.logoutPushButton->text(), " Log Out");
  EXPECT_EQ(ui.installOBSLabel->text(), kObsWarning);
  EXPECT_EQ(ui.installOBSPushButton->text(), "Install OBS");
  EXPECT_EQ(ui.installVCamLabel->text(), kVCamWarning);
  EXPECT_EQ(ui.installVCamPushButton->text(), "Set Up Virtual Camera");
  EXPECT_EQ(ui.cameraSelectLabel->text(), "Camera source:");
  EXPECT_EQ(ui.startPushButton->text(), " START");
  EXPECT_EQ(ui.overlayTogglePushButton->text(), "HIDE COLORS");
  EXPECT_EQ(ui.stopPushButton->text(), " END");
  EXPECT_EQ(ui.statusLabel->text(), "Status");
  EXPECT_TRUE(ui.videoFrameLabel->text().isEmpty());
  EXPECT_TRUE(ui.logoLabel->text().isEmpty());
  EXPECT_FALSE(ui.logoLabel->pixmap().isNull());
  EXPECT_TRUE(ui.logoLabel->hasScaledContents());
  // The height is held to 45 while the width may go up to 1000, so in practice the sidebar sets
  // the logo's width.
  EXPECT_EQ(ui.logoLabel->maximumSize(), QSize(1000, 45));

  EXPECT_EQ(ui.installOBSLabel->alignment(), Qt::AlignCenter);
  EXPECT_EQ(ui.installOBSLabel->margin(), 5);
  EXPECT_FALSE(ui.installOBSLabel->wordWrap());
  EXPECT_TRUE(ui.installVCamLabel->wordWrap());
  EXPECT_EQ(ui.installVCamLabel->margin(), 5);
  EXPECT_EQ(ui.installOBSPushButton->minimumSize(), QSize(0, 42));
  EXPECT_EQ(ui.installVCamPushButton->minimumSize(), QSize(0, 42));
  EXPECT_EQ(ui.sidebar->minimumSize(), QSize(220, 0));
  // 16777215 is Qt's largest widget size, which means no limit on the height. The width stays
  // between 220 and 260.
  EXPECT_EQ(ui.sidebar->maximumSize(), QSize(260, 16777215));
  EXPECT_EQ(ui.controls->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
  // The 16 pixel top margin and the 66 pixel button row leave 38 for the camera row, whose
  // selector is at least 32 high, and the gap between the rows. The empty status row adds nothing.
  EXPECT_EQ(ui.controls->sizeHint().height(), 120);
  EXPECT_EQ(ui.cameraComboBox->minimumSize(), QSize(420, 32));
  EXPECT_EQ(ui.cameraComboBox->count(), 0);
  // The same minimum and maximum keep the pills at 140 x 36, so swapping HIDE COLORS for SHOW
  // COLORS does not move their neighbours.
  for (QPushButton* pill : {ui.startPushButton, ui.overlayTogglePushButton, ui.stopPushButton}) {
    EXPECT_EQ(pill->minimumSize(), QSize(140, 36));
    EXPECT_EQ(pill->maximumSize(), QSize(140, 36));
  }
  // The status text in its room right of the buttons, at the row's right end; its lines come
  // broken to the room's width.
  EXPECT_FALSE(ui.statusLabel->wordWrap());
  EXPECT_EQ(ui.statusLabel->alignment(), Qt::AlignRight | Qt::AlignVCenter);
  EXPECT_EQ(ui.statusLabel->minimumSize(), QSize(210, 0));
  EXPECT_EQ(ui.statusLabel->maximumSize(), QSize(210, 66));
  const QFont font = ui.quickStartGuidePushButton->font();
  // This is the family the form asks for, not the one the system finds, so the check holds on
  // machines without that font.
  EXPECT_EQ(font.families(), QStringList({"Arial Rounded MT"}));
  EXPECT_EQ(font.pointSize(), 10);
  EXPECT_FALSE(font.bold());
  EXPECT_FALSE(font.italic());
  for (QPushButton* nav : {ui.quickStartGuidePushButton, ui.manageClientsPushButton, ui.manageSubscriptionPushButton,
                           ui.helpPushButton, ui.logoutPushButton}) {
    EXPECT_FALSE(nav->icon().isNull()) << nav->objectName().toStdString();
  }

  window.show();
  for (QWidget* widget : window.findChildren<QWidget*>()) {
    // The form's own widgets, not the internals of Qt's (the selector's popup, scroll bars).
    if (widget->objectName().isEmpty() || widget->objectName().startsWith("qt_")) continue;
    EXPECT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
    EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
  }
  // The preview keeps its size whatever is put into it.
  ui.videoFrameLabel->setPixmap(QPixmap(1920, 1080));
  // Layout changes are carried out through posted events; without this call the size below could
  // be the one from before the picture arrived.
  QCoreApplication::processEvents();
  EXPECT_EQ(ui.videoFrameLabel->size(), QSize(960, 540));
}

// Compares three short sheets whole and the others by fragments, so the longer sheets may hold
// more than is listed. Each fragment has to match exactly, including spaces and the case of colour
// codes.
TEST_F(MainWindowFormTest, StyleSheets) {
  EXPECT_EQ(ui.centralwidget->styleSheet(), "#centralwidget{background:#1AA3BB;}");
  EXPECT_EQ(ui.card->styleSheet(), "#card{background:white;border-radius:16px;}");
  EXPECT_EQ(ui.videoFrameLabel->styleSheet(), "#videoFrameLabel{background:#000;border-radius:6px;}");
  struct Row {
    QWidget* widget;
    QStringList parts;
  };
  // The arrow pictures are given through gui::style_sheet_path, the same function that the last
  // check below tests, because their full path depends on where the program is installed.
  const Row rows[] = {
      {ui.sidebar,
       {"#sidebar{background:#F3F4F6;border-top-left-radius:16px;border-bottom-left-radius:16px;}",
        "QPushButton{border:none;text-align:left;padding:10px 14px;border-radius:10px;font:10pt \"Arial Rounded MT\";"
        "color:#374151;}",
        "QPushButton:hover{background:#E5E7EB;}", "QPushButton:disabled{color:#9CA3AF;}"}},
      {ui.installOBSLabel, {"color:#EF4444;font:10pt \"Arial Rounded MT\";"}},
      {ui.installVCamLabel, {"color:#EF4444;font:10pt \"Arial Rounded MT Bold\";"}},
      {ui.installOBSPushButton, {"font:11pt \"Arial Rounded MT\";", "QPushButton:hover{background:#DC2626;}"}},
      {ui.installVCamPushButton,
       {"QPushButton{background:#EF4444;color:white;border:none;border-radius:21px;padding:10px 16px;"
        "font:11pt \"Arial Rounded MT Bold\";text-align:center;}"}},
      {ui.cameraSelectLabel, {"QLabel{color:#6B7280;font:10pt \"Arial Rounded MT\";}"}},
      {ui.statusLabel, {"QLabel{color:#6B7280;font:9pt \"Arial Rounded MT\";}"}},
      {ui.startPushButton,
       {"QPushButton{background:#22C55E;color:white;border:none;border-radius:18px;padding:8px 18px;"
        "font:10pt \"Arial Rounded MT\";}",
        "QPushButton:hover{background:#16A34A;}", "QPushButton:pressed{background:#15803D;}"}},
      {ui.overlayTogglePushButton,
       {"background:#F59E0B;", "QPushButton:hover{background:#D97706;}", "QPushButton:pressed{background:#B45309;}"}},
      {ui.stopPushButton,
       {"background:#EF4444;", "QPushButton:hover{background:#DC2626;}", "QPushButton:pressed{background:#B91C1C;}"}},
      {ui.cameraComboBox,
       {"QComboBox{padding:4px 8px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;"
        "font:9pt \"Arial Rounded MT\";}",
        "QComboBox::drop-down{width:28px;border-left:1px solid #D1D5DB;}",
        "QComboBox QAbstractItemView{border:1px solid #D1D5DB;background:white;color:#111827;}",
        "QComboBox::down-arrow{image:url(\"" + gui::style_sheet_path("gui/6.png") + "\");width:14px;height:14px;}",
        "QComboBox::down-arrow:on{image:url(\"" + gui::style_sheet_path("gui/9.png") + "\");}"}},
  };
  for (const Row& row : rows) {
    for (const QString& part : row.parts) {
      EXPECT_TRUE(row.widget->styleSheet().contains(part))
          << row.widget->objectName().toStdString() << " lacks " << part.toStdString() << "\nin "
          << row.widget->styleSheet().toStdString();
    }
  }
  // Compares just the end of the path, since what stands before it differs between machines.
  EXPECT_TRUE(gui::style_sheet_path("gui/6.png").endsWith("/gui/6.png"));
}

// The status text moves to a row of its own under the buttons and back: the button row keeps
// its height, the controls grow by the row, and back in its room everything is as built.
TEST_F(MainWindowFormTest, StatusLabelMovesToItsOwnRowAndBack) {
  using formtest::layout_items;
  // Taken while the label is still in the button row, where it is the last of six items. The list
  // serves both as the expected state after the way back and, without its last entry, as the state
  // in between.
  const QStringList buttons = layout_items(ui.horizontalLayout_buttons);
  ui.statusLabel->setText(QStringLiteral("first line\nsecond line"));
  // Measured from explicit line breaks with word wrap off, so the width limits of either place do
  // not change this height.
  const int two_lines = ui.statusLabel->sizeHint().height();
  // The second round starts from a label that has already moved once, so a limit, alignment or
  // item left behind by the first round would show up.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ui.place_status_label(true);
    EXPECT_EQ(layout_items(ui.horizontalLayout_status), QStringList({"statusLabel"}));
    EXPECT_EQ(layout_items(ui.horizontalLayout_buttons), buttons.mid(0, buttons.size() - 1));
    EXPECT_EQ(ui.statusLabel->parentWidget(), ui.controls);
    EXPECT_EQ(ui.statusLabel->minimumSize(), QSize(0, 0));
    // The limits of 210 x 66 must be lifted on the new row, or the label would stay as narrow as
    // in its old place.
    EXPECT_EQ(ui.statusLabel->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_EQ(ui.statusLabel->alignment(), Qt::AlignLeft | Qt::AlignTop);
    // The button row keeps its 66 pixels without the label, because its first spacer has that
    // fixed height.
    EXPECT_EQ(ui.horizontalLayout_buttons->sizeHint().height(), 66);
    // Recomputes the layout at once. Otherwise the size hint read next could still belong to the
    // arrangement before the move.
    ui.verticalLayout_controls->activate();
    // The third row is no longer empty, so the column gains one more gap and the label's two lines
    // on top of the 120 pixels.
    EXPECT_EQ(ui.controls->sizeHint().height(), 120 + ui.verticalLayout_controls->spacing() + two_lines);

    ui.place_status_label(false);
    EXPECT_EQ(layout_items(ui.horizontalLayout_buttons), buttons);
    EXPECT_TRUE(layout_items(ui.horizontalLayout_status).isEmpty());
    EXPECT_EQ(ui.statusLabel->minimumSize(), QSize(210, 0));
    EXPECT_EQ(ui.statusLabel->maximumSize(), QSize(210, 66));
    EXPECT_EQ(ui.statusLabel->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    ui.verticalLayout_controls->activate();
    EXPECT_EQ(ui.controls->sizeHint().height(), 120);
  }
}

// Style sheets read a backslash as the start of an escape, so a path with backslashes inside url()
// would not name the file. The sample mixes both separators: existing forward slashes stay and the
// two backslashes are replaced.
TEST(MainWindowStyleSheetPaths, BackslashesBecomeForwardSlashes) {
  EXPECT_EQ(gui::style_sheet_path("/opt/Kestrovia\\gui\\6.png"), "/opt/Kestrovia/gui/6.png");
}

// Changes three texts the way a running program might and expects the built-in ones back.
// Retranslating therefore also overwrites live state: "Running" becomes "Status" again, and a
// caller who needs the current text has to set it afterwards.
TEST_F(MainWindowFormTest, RetranslateRestoresEveryText) {
  window.setWindowTitle("Kestrovia 1.2");
  ui.statusLabel->setText("Running");
  ui.overlayTogglePushButton->setText("SHOW COLORS");
  const int children = window.findChildren<QObject*>().size();
  ui.retranslateUi(&window, kClinician);
  EXPECT_EQ(window.windowTitle(), "Kestrovia");
  EXPECT_EQ(ui.statusLabel->text(), "Status");
  EXPECT_EQ(ui.overlayTogglePushButton->text(), "HIDE COLORS");
  EXPECT_EQ(window.findChildren<QObject*>().size(), children);
}

// Records the texts requested while the window is built, once per role, and checks that they use
// the context "MainWindow" although the window is called "appWindow".
TEST(MainWindowNaming, NamedWindowKeepsItsNameAndTextsUseTheFixedContext) {
  formtest::ensure_application();
  struct Row {
    const Ui_MainWindow::UserCredentials* credentials;
    int texts;
  };
  // Fifteen requests are the window title, the optional button's text and thirteen others; a
  // client's form asks for one fewer.
  for (const Row& row : {Row{&kClinician, 15}, Row{&kClient, 14}}) {
    // A new recorder for each row starts with empty lists, so the counts of the two roles do not
    // add up.
    formtest::RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    QMainWindow window;
    window.setObjectName("appWindow");
    Ui_MainWindow ui;
    ui.setupUi(&window, *row.credentials);
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(window.objectName(), "appWindow");
    const QStringList texts = translator.of_context("MainWindow");
    ASSERT_EQ(texts.size(), row.texts);
    EXPECT_EQ(texts.first(), "Kestrovia");
    EXPECT_EQ(texts[1], " Quick Start Guide");
    // The third request is where the roles part: with the button it is Manage Clients, and without
    // it the subscription text moves up one place.
    EXPECT_EQ(texts[2], row.texts == 15 ? " Manage Clients" : " Manage Subscription");
    EXPECT_EQ(texts.last(), "Status");
    EXPECT_TRUE(translator.of_context("appWindow").isEmpty());
    EXPECT_FALSE(translator.disambiguated_contexts.contains("MainWindow"));
  }
}

// Renders the clinician's window and samples one pixel per coloured area, at points that keep
// clear of text and rounded corners.
TEST_F(MainWindowFormTest, ScreenshotShowsPageSidebarPreviewAndPills) {
  const cv::Mat image = formtest::screenshot(&window, "main_window");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.cols, 1300);
  EXPECT_EQ(image.rows, 800);
  // Takes a point in a widget's own coordinates and returns the pixel of the window's image there.
  // The image is indexed by row first, so y goes before x.
  const auto at = [&](QWidget* widget, QPoint point) {
    const QPoint p = widget->mapTo(&window, point);
    return image.at<cv::Vec3b>(p.y(), p.x());
  };
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(8, 8), "#1AA3BB"));
  EXPECT_TRUE(formtest::near_colour(at(ui.sidebar, QPoint(ui.sidebar->width() / 2, ui.sidebar->height() / 2)),
                                    "#F3F4F6"));
  EXPECT_TRUE(formtest::near_colour(at(ui.videoFrameLabel, ui.videoFrameLabel->rect().center()), "#000000"));
  // The point lies 8 pixels in from the top right corner, inside the content's 24 pixel margin.
  // The card's corner has a radius of 16, and the point is about 11 pixels from the centre of that
  // arc, so it is on white.
  EXPECT_TRUE(formtest::near_colour(at(ui.content, QPoint(ui.content->width() - 8, 8)), "#FFFFFF"));
  // With a radius of 18, column 20 is past the rounded end, and row 6 is above the text, which
  // starts below 8 pixels of padding.
  EXPECT_TRUE(formtest::near_colour(at(ui.startPushButton, QPoint(20, 6)), "#22C55E"));
  EXPECT_TRUE(formtest::near_colour(at(ui.overlayTogglePushButton, QPoint(20, 6)), "#F59E0B"));
  EXPECT_TRUE(formtest::near_colour(at(ui.stopPushButton, QPoint(20, 6)), "#EF4444"));
  // This pill has a radius of 21, so the sample sits further in, at column 30.
  EXPECT_TRUE(formtest::near_colour(at(ui.installVCamPushButton, QPoint(30, 6)), "#EF4444"));
}

}  // namespace
