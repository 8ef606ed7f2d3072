/*
 * Builds the login form on a real QMainWindow and compares the result with fixed expectations:
 * geometry, layout order, parents, texts, style sheets and finally rendered pixels. Most checks
 * share a fixture that runs setupUi on a fresh window before each test, so a test may change the
 * window freely. The naming test stands apart, because its window name and its recording
 * translator have to be in place before setupUi runs. Style sheets are compared as text, while the
 * screenshot test shows that the main colours also reach the screen.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>

#include "form_test_support.h"
#include "gui/new_login.h"

namespace {

// Members are constructed in the order they are declared, so application comes first and the
// QMainWindow after it finds a running QApplication. Moving window above it would construct a
// widget without one. setupUi waits for SetUp, when all members exist.
class LoginFormTest : public ::testing::Test {
 protected:
  void SetUp() override { ui.setupUi(&window); }
  formtest::Application application;
  QMainWindow window;
  Ui_LoginWindow ui;
};

TEST_F(LoginFormTest, WindowIsNamedFixedAndTitled) {
  EXPECT_EQ(window.objectName(), "LoginWindow");
  // Equal minimum and maximum sizes are what fix the window, and the resize calls below are
  // clamped by them: 800 x 900 and 100 x 100 both end at 391 x 600.
  EXPECT_EQ(window.size(), QSize(391, 600));
  EXPECT_EQ(window.minimumSize(), QSize(391, 600));
  EXPECT_EQ(window.maximumSize(), QSize(391, 600));
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Kestrovia \u2014 Login"));
  EXPECT_EQ(window.centralWidget(), ui.centralwidget);
  EXPECT_EQ(window.statusBar(), ui.statusbar);
  EXPECT_EQ(ui.statusbar->objectName(), "statusbar");
  EXPECT_TRUE(ui.statusbar->currentMessage().isEmpty());
  // A fixed window refuses to grow or shrink.
  window.resize(800, 900);
  EXPECT_EQ(window.size(), QSize(391, 600));
  window.resize(100, 100);
  EXPECT_EQ(window.size(), QSize(391, 600));
}

// Each layout is flattened to its direct items, so a nested layout shows up as its own name and is
// listed by a separate check. The order matters, since it is the order on screen; a widget added
// to the form has to be added here at the same position.
TEST_F(LoginFormTest, LayoutsHoldTheirItemsInOrder) {
  using formtest::layout_items;
  EXPECT_EQ(layout_items(ui.rootLayout), QStringList({"centerRow"}));
  EXPECT_EQ(layout_items(ui.centerRow), QStringList({"card"}));
  // Both state frames sit in the same column, and the form switches between them by visibility. A
  // spacer entry carries its size hint and policies, so changing a gap from 20 to 24 pixels fails
  // here as well.
  EXPECT_EQ(layout_items(ui.cardCol),
            QStringList({"spacer 20x20 h=Minimum v=Fixed", "logoLabel", "spacer 20x20 h=Minimum v=Fixed", "stateAFrame",
                         "stateBFrame", "versionLabel"}));
  EXPECT_EQ(layout_items(ui.stateACol), QStringList({"subtitleLabel", "formCol"}));
  EXPECT_EQ(layout_items(ui.formCol),
            QStringList({"usernameLineEdit", "passwordLineEdit", "credentialsErrorLabel", "forgotPasswordButton",
                         "optionsRow", "agreeRow", "termsErrorLabel", "spacer 20x20 h=Minimum v=Fixed",
                         "loginPushButton"}));
  EXPECT_EQ(layout_items(ui.optionsRow), QStringList({"rememberCheckBox", "spacer 20x20 h=Expanding v=Minimum"}));
  EXPECT_EQ(layout_items(ui.agreeRow),
            QStringList({"termsCheckBox", "termsLinkLabel", "spacer 8x20 h=Expanding v=Minimum"}));
  EXPECT_EQ(layout_items(ui.stateBCol), QStringList({"newPasswordSubtitleLabel", "formCol1"}));
  EXPECT_EQ(layout_items(ui.formCol1),
            QStringList({"newPasswordLineEdit", "confirmNewPasswordLineEdit", "newPasswordErrorLabel",
                         "spacer 20x20 h=Minimum v=Fixed", "setPasswordPushButton", "backPushButton"}));

  EXPECT_EQ(ui.rootLayout->contentsMargins(), QMargins(24, 24, 24, 24));
  EXPECT_EQ(ui.cardCol->contentsMargins(), QMargins(32, 32, 32, 32));
  // The sign-in page and the new-password page must keep the same margins and spacing, so that the
  // card does not shift its content when one replaces the other.
  for (QLayout* page : {static_cast<QLayout*>(ui.stateACol), static_cast<QLayout*>(ui.stateBCol)}) {
    EXPECT_EQ(page->contentsMargins(), QMargins(0, 8, 0, 0));
    EXPECT_EQ(page->spacing(), 10);
  }
  EXPECT_EQ(ui.card->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(ui.stateAFrame->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(ui.stateBFrame->frameShape(), QFrame::NoFrame);
}

// Walks one table of widgets and checks four things per row: object name, class, parent and lookup
// by name. The names matter beyond this test, because the style sheets select widgets by them, as
// in #card.
TEST_F(LoginFormTest, WidgetsHaveTheirParentsNamesAndClasses) {
  struct Row {
    QWidget* widget;
    const char* name;
    const char* cls;
    QWidget* parent;
  };
  // The parent is the enclosing frame and not the layout: a layout hands its widgets to the widget
  // it is installed on, which is why fields of formCol list stateAFrame here.
  const Row rows[] = {
      {ui.centralwidget, "centralwidget", "QWidget", &window},
      {ui.card, "card", "QFrame", ui.centralwidget},
      {ui.logoLabel, "logoLabel", "QLabel", ui.card},
      {ui.stateAFrame, "stateAFrame", "QFrame", ui.card},
      {ui.subtitleLabel, "subtitleLabel", "QLabel", ui.stateAFrame},
      {ui.usernameLineEdit, "usernameLineEdit", "QLineEdit", ui.stateAFrame},
      {ui.passwordLineEdit, "passwordLineEdit", "QLineEdit", ui.stateAFrame},
      {ui.credentialsErrorLabel, "credentialsErrorLabel", "QLabel", ui.stateAFrame},
      {ui.forgotPasswordButton, "forgotPasswordButton", "QPushButton", ui.stateAFrame},
      {ui.rememberCheckBox, "rememberCheckBox", "QCheckBox", ui.stateAFrame},
      {ui.termsCheckBox, "termsCheckBox", "QCheckBox", ui.stateAFrame},
      {ui.termsLinkLabel, "termsLinkLabel", "QLabel", ui.stateAFrame},
      {ui.termsErrorLabel, "termsErrorLabel", "QLabel", ui.stateAFrame},
      {ui.loginPushButton, "loginPushButton", "QPushButton", ui.stateAFrame},
      {ui.stateBFrame, "stateBFrame", "QFrame", ui.card},
      {ui.newPasswordSubtitleLabel, "newPasswordSubtitleLabel", "QLabel", ui.stateBFrame},
      {ui.newPasswordLineEdit, "newPasswordLineEdit", "QLineEdit", ui.stateBFrame},
      {ui.confirmNewPasswordLineEdit, "confirmNewPasswordLineEdit", "QLineEdit", ui.stateBFrame},
      {ui.newPasswordErrorLabel, "newPasswordErrorLabel", "QLabel", ui.stateBFrame},
      {ui.setPasswordPushButton, "setPasswordPushButton", "QPushButton", ui.stateBFrame},
      {ui.backPushButton, "backPushButton", "QPushButton", ui.stateBFrame},
      {ui.versionLabel, "versionLabel", "QLabel", ui.card},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stops the test at a null pointer, since the lines after it dereference the widget.
    ASSERT_NE(row.widget, nullptr);
    EXPECT_EQ(row.widget->objectName(), row.name);
    EXPECT_STREQ(row.widget->metaObject()->className(), row.cls);
    EXPECT_EQ(row.widget->parentWidget(), row.parent);
    // findChild searches the whole tree and returns one match, so this fails if another widget
    // with the same name is found first.
    EXPECT_EQ(window.findChild<QWidget*>(row.name), row.widget);
  }
}

TEST_F(LoginFormTest, TextsAndInitialState) {
  EXPECT_EQ(ui.subtitleLabel->text(), "Sign in to your account");
  EXPECT_EQ(ui.usernameLineEdit->placeholderText(), "Username or Email Address");
  EXPECT_EQ(ui.passwordLineEdit->placeholderText(), "Password");
  EXPECT_EQ(ui.credentialsErrorLabel->text(), "Please enter a Username and a Password");
  EXPECT_EQ(ui.forgotPasswordButton->text(), "Forgot Password?");
  EXPECT_EQ(ui.rememberCheckBox->text(), "Remember my username");
  EXPECT_EQ(ui.termsCheckBox->text(), "I agree to the");
  EXPECT_EQ(ui.termsErrorLabel->text(), "Please agree to the Terms and Conditions");
  EXPECT_EQ(ui.loginPushButton->text(), "Sign In");
  EXPECT_EQ(ui.newPasswordSubtitleLabel->text(), "Set your permanent password");
  EXPECT_EQ(ui.newPasswordLineEdit->placeholderText(), "New Password");
  EXPECT_EQ(ui.confirmNewPasswordLineEdit->placeholderText(), "Confirm New Password");
  EXPECT_EQ(ui.newPasswordErrorLabel->text(), "Passwords do not match");
  EXPECT_EQ(ui.setPasswordPushButton->text(), "Set New Password");
  EXPECT_EQ(ui.backPushButton->text(), "Back to Login");
  EXPECT_EQ(ui.versionLabel->text(), "v0.15.1.0-alpha");
  EXPECT_EQ(ui.versionLabel->alignment(), Qt::AlignCenter);

  // isVisible is true only when the widget and its ancestors are shown, so the window has to be
  // shown before the two frames can be told apart.
  window.show();
  EXPECT_TRUE(ui.stateAFrame->isVisible());
  EXPECT_FALSE(ui.stateBFrame->isVisible());
  for (QLabel* error : {ui.credentialsErrorLabel, ui.termsErrorLabel, ui.newPasswordErrorLabel}) {
    // isHidden looks at the label's own state. newPasswordErrorLabel lies inside the hidden
    // stateBFrame, so isVisible would be false for it even if the form had forgotten to hide it.
    EXPECT_TRUE(error->isHidden()) << error->objectName().toStdString();
  }
  EXPECT_TRUE(ui.newPasswordErrorLabel->wordWrap());
  EXPECT_TRUE(ui.rememberCheckBox->isChecked());
  EXPECT_TRUE(ui.termsCheckBox->isChecked());

  // Minimum heights of fields and pill buttons; the logo is bounded to 275 x 65.
  for (QLineEdit* field :
       {ui.usernameLineEdit, ui.passwordLineEdit, ui.newPasswordLineEdit, ui.confirmNewPasswordLineEdit}) {
    EXPECT_EQ(field->minimumSize(), QSize(0, 40));
    EXPECT_TRUE(field->text().isEmpty());
  }
  for (QPushButton* pill : {ui.loginPushButton, ui.setPasswordPushButton, ui.backPushButton}) {
    EXPECT_EQ(pill->minimumSize(), QSize(0, 42));
  }
  // Equal bounds hold the logo at 275 x 65 whatever the card's width, and scaled contents stretch
  // the picture to that box. A null pixmap would mean that the image could not be loaded.
  EXPECT_EQ(ui.logoLabel->minimumSize(), QSize(275, 65));
  EXPECT_EQ(ui.logoLabel->maximumSize(), QSize(275, 65));
  EXPECT_EQ(ui.logoLabel->size(), QSize(275, 65));
  EXPECT_TRUE(ui.logoLabel->hasScaledContents());
  EXPECT_FALSE(ui.logoLabel->pixmap().isNull());
}

// Types the same text into the four fields and compares what they display. The echo mode is the
// setting, and displayText is its effect.
TEST_F(LoginFormTest, PasswordFieldsMaskTypedText) {
  struct Row {
    QLineEdit* field;
    bool masked;
  };
  for (const Row& row : {Row{ui.usernameLineEdit, false}, Row{ui.passwordLineEdit, true},
                         Row{ui.newPasswordLineEdit, true}, Row{ui.confirmNewPasswordLineEdit, true}}) {
    row.field->setText("secret-1");
    EXPECT_EQ(row.field->echoMode(), row.masked ? QLineEdit::Password : QLineEdit::Normal);
    // For the user name the display equals the typed text, so both sides are true; for a password
    // field it shows mask characters, so both sides are false.
    EXPECT_EQ(row.field->displayText() == "secret-1", !row.masked) << row.field->objectName().toStdString();
  }
}

TEST_F(LoginFormTest, TermsLinkOpensTheConfiguredAddress) {
  EXPECT_EQ(ui.termsLinkLabel->textFormat(), Qt::RichText);
  EXPECT_TRUE(ui.termsLinkLabel->openExternalLinks());
  const QString html = ui.termsLinkLabel->text();
  // The pattern is anchored at both ends, so the whole label text has to match, colour and wording
  // included. The group takes what stands between the quotes of href; the checks below look just
  // at how that address begins and ends, which leaves the host free to differ.
  const QRegularExpression anchor(
      R"re(^<html><head/><body><a href="([^"]+)" style="color:#1AA3BB;">Terms and Conditions</a></body></html>$)re");
  const auto match = anchor.match(html);
  // The captures below mean nothing without a match, so the test ends here and prints the text it
  // got.
  ASSERT_TRUE(match.hasMatch()) << html.toStdString();
  EXPECT_TRUE(match.captured(1).startsWith("https://"));
  EXPECT_TRUE(match.captured(1).endsWith("/terms-of-service/"));
}

// Looks for fragments inside each style sheet instead of comparing it whole, so a sheet may hold
// further rules. The fragments must match character for character, spaces included: reformatting a
// rule fails the test even when the look stays the same.
TEST_F(LoginFormTest, StyleSheetsCarryTheLook) {
  struct Row {
    QWidget* widget;
    QStringList parts;
  };
  // This rule is expected twice, in the sheet of the central widget and in that of the user name
  // field, so a change to it has to be made in both places.
  const QString field = "QLineEdit{padding:10px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;"
                        "color:#111827;font:10pt \"Arial Rounded MT\";}";
  const Row rows[] = {
      {ui.centralwidget,
       {"#centralwidget{background:#1AA3BB;}", "#card{background:#FFFFFF;border-radius:16px;}",
        "QLabel{background-color:transparent;}", field, "QLineEdit:focus{border:1px solid #60A5FA;}",
        "QPushButton#loginPushButton:hover{background:#0F8FA3;}",
        "QPushButton#forgotPasswordButton{background:transparent;color:#1AA3BB;border:none;padding:10px 16px;"
        "font:10pt \"Arial Rounded MT\";text-align:left;}"}},
      {ui.card, {"QFrame#card{background:#FFFFFF;border-radius:16px;border:1px solid #E5E7EB;}"}},
      {ui.logoLabel, {"color:#111827;font:18pt \"Arial Rounded MT\";"}},
      {ui.stateAFrame, {"QFrame#stateAFrame{background:transparent;}"}},
      {ui.stateBFrame, {"QFrame#stateBFrame{background:transparent;}"}},
      {ui.subtitleLabel, {"color:#6B7280;font:10pt \"Arial Rounded MT\";"}},
      {ui.usernameLineEdit, {field, "QLineEdit:focus{border:1px solid #60A5FA;}"}},
      {ui.termsErrorLabel, {"QLabel{color:#B91C1C;font:9pt \"Arial Rounded MT\";}"}},
      {ui.forgotPasswordButton, {"QPushButton:hover{text-decoration:underline;color:#0F8FA3;}"}},
      {ui.rememberCheckBox, {"QCheckBox{font:10pt \"Arial Rounded MT\";}"}},
      {ui.termsLinkLabel, {"QLabel{color:#1AA3BB;font:10pt \"Arial Rounded MT\";}"}},
      {ui.loginPushButton,
       {"QPushButton{background:#1AA3BB;color:white;border:none;border-radius:21px;padding:10px 16px;"
        "font:11pt \"Arial Rounded MT\";}",
        "QPushButton:hover{background:#0F8FA3;}"}},
      {ui.backPushButton, {"QPushButton{background:#6B7280;", "QPushButton:hover{background:#4B5563;}"}},
      {ui.versionLabel, {"color:#9CA3AF;font:9pt \"Arial Rounded MT\";"}},
  };
  for (const Row& row : rows) {
    for (const QString& part : row.parts) {
      EXPECT_TRUE(row.widget->styleSheet().contains(part))
          << row.widget->objectName().toStdString() << " lacks " << part.toStdString();
    }
  }
  // The page's own sheet must define no pressed look for its buttons.
  EXPECT_FALSE(ui.centralwidget->styleSheet().contains(":pressed"));
}

// Spoils two texts, translates again and expects both back. The count of all descendants, taken
// before, shows that retranslateUi reuses the widgets instead of building new ones.
TEST_F(LoginFormTest, RetranslateSetsTheSameTextsAgainAndCreatesNothing) {
  const int children = window.findChildren<QObject*>().size();
  window.setWindowTitle("Kestrovia v1");
  ui.versionLabel->setText("v9");
  ui.retranslateUi(&window);
  EXPECT_EQ(window.findChildren<QObject*>().size(), children);
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Kestrovia \u2014 Login"));
  EXPECT_EQ(ui.versionLabel->text(), "v0.15.1.0-alpha");
}

// Checks that setupUi leaves an existing object name alone and still asks for its texts under
// "LoginWindow". If the context followed the window's name, translations filed under the class
// name would no longer be found.
TEST(LoginFormNaming, NamedWindowKeepsItsNameAndTextsUseTheFixedContext) {
  formtest::ensure_application();
  formtest::RecordingTranslator translator;
  QCoreApplication::installTranslator(&translator);
  QMainWindow window;
  // Must come before setupUi, which gives the name "LoginWindow" to a window that has none, as the
  // fixture's test shows.
  window.setObjectName("signInWindow");
  Ui_LoginWindow ui;
  ui.setupUi(&window);
  // Ends the recording here, so the lists hold what was asked for up to the end of setupUi.
  QCoreApplication::removeTranslator(&translator);

  EXPECT_EQ(window.objectName(), "signInWindow");
  // Qt's own widgets ask for their texts too; the form's texts are those of its context.
  const QStringList form_texts = translator.of_context("LoginWindow");
  // The recorder keeps repeats, so a text requested twice would raise the count, as would a new
  // one. The indexing below needs the list filled, hence the assertion that stops the test.
  ASSERT_EQ(form_texts.size(), 18);
  EXPECT_TRUE(translator.of_context("signInWindow").isEmpty());
  EXPECT_FALSE(translator.disambiguated_contexts.contains("LoginWindow"));
  EXPECT_EQ(form_texts.first(), QString::fromUtf8("Kestrovia \u2014 Login"));
  EXPECT_EQ(form_texts[1], "Sign in to your account");
  EXPECT_EQ(form_texts.last(), "v0.15.1.0-alpha");
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Kestrovia \u2014 Login"));
}

// Samples three pixels of the rendered window, each chosen to miss text and rounded corners.
TEST_F(LoginFormTest, ScreenshotShowsTealPageAndWhiteCard) {
  const cv::Mat image = formtest::screenshot(&window, "login_window");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.cols, 391);
  EXPECT_EQ(image.rows, 600);
  // Point 8, 8 lies within the 24 pixel margin around the card, so it shows the page's background.
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(8, 8), "#1AA3BB"));
  // 20 pixels below the card's top edge is still inside its 32 pixel margin, above the logo. mapTo
  // turns the card's coordinates into those of the window, and at takes the row, y, before the
  // column.
  const QPoint in_card = ui.card->mapTo(&window, QPoint(ui.card->width() / 2, 20));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_card.y(), in_card.x()), "#FFFFFF"));
  // The centre of the button is covered by its text, so the sample moves 12 pixels down. In a
  // button 42 high the centre is row 20, and row 32 is the first of the bottom padding of 10.
  const QPoint in_button = ui.loginPushButton->mapTo(&window, ui.loginPushButton->rect().center() + QPoint(0, 12));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_button.y(), in_button.x()), "#1AA3BB"));
}

}  // namespace
