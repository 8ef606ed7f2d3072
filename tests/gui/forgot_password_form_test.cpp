/*
 * Checks the password reset form that setupUi builds in a QMainWindow: fixed size, layout order,
 * texts, initial visibility, style sheets, page switching and rendered colours. The form has two
 * pages in one card, stateAFrame for requesting a code and stateBFrame for entering it, and starts
 * with the first showing. Tests of the initial state read each widget's own hide flag and need no
 * visible window, while those of switching and wrapping show the window first. As the fixture
 * makes a new form for each test, clicks and revealed labels do not carry over.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>

#include "form_test_support.h"
#include "gui/new_forgot_password.h"

namespace {

// The application is declared ahead of the window so that it exists when the first widget is
// constructed and is destroyed after the last one.
class ForgotPasswordFormTest : public ::testing::Test {
 protected:
  void SetUp() override { ui.setupUi(&window); }
  formtest::Application application;
  QMainWindow window;
  Ui_ForgotPasswordWindow ui;
};

// The longest text of the form. The wrapping test below reveals the label that carries it.
const char* const kConfirmation =
    "If this account exists, we've sent a verification code. Please wait 15 minutes before requesting again.";

TEST_F(ForgotPasswordFormTest, WindowIsNamedFixedAndTitled) {
  EXPECT_EQ(window.objectName(), "ForgotPasswordWindow");
  // Equal minimum and maximum sizes make the window fixed. Qt clamps the request for 500 x 700
  // below to these limits, so the size stays 391 x 600.
  EXPECT_EQ(window.minimumSize(), QSize(391, 600));
  EXPECT_EQ(window.maximumSize(), QSize(391, 600));
  window.resize(500, 700);
  EXPECT_EQ(window.size(), QSize(391, 600));
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Kestrovia \u2014 Forgot Password"));
  EXPECT_EQ(window.centralWidget(), ui.centralwidget);
  EXPECT_EQ(window.statusBar(), ui.statusbar);
  EXPECT_EQ(ui.statusbar->objectName(), "statusbar");
}

TEST_F(ForgotPasswordFormTest, LayoutsHoldTheirItemsInOrder) {
  using formtest::layout_items;
  EXPECT_EQ(layout_items(ui.rootLayout), QStringList({"centerRow"}));
  EXPECT_EQ(layout_items(ui.centerRow), QStringList({"card"}));
  // Both pages sit in the same column and a hidden widget takes no room in a layout, so whichever
  // page is showing moves up directly under the header.
  EXPECT_EQ(layout_items(ui.cardCol), QStringList({"formCol", "stateAFrame", "stateBFrame"}));
  EXPECT_EQ(layout_items(ui.formCol),
            QStringList({"spacer 20x40 h=Minimum v=Fixed", "forgotPasswordHeaderLabel", "spacer 20x40 h=Minimum v=Fixed",
                         "credentialsErrorLabel"}));
  EXPECT_EQ(layout_items(ui.stateACol),
            QStringList({"usernameLineEdit", "missingUsernameLabel", "resetRequestConfirmedLabel",
                         "spacer 20x40 h=Minimum v=Preferred", "sendCodePushButton", "haveCodePushButton",
                         "closePushButton", "spacer 20x40 h=Minimum v=Fixed"}));
  EXPECT_EQ(layout_items(ui.stateBCol),
            QStringList({"usernameVerificationLineEdit", "verificationCodeLineEdit", "newPasswordLineEdit",
                         "missingVerificationFieldsLabel", "passwordResetSuccessLabel", "spacer 20x10 h=Minimum v=Fixed",
                         "changePasswordPushButton", "closePushButtonB", "spacer 20x40 h=Minimum v=Fixed"}));
  struct Spacing {
    QLayout* layout;
    int spacing;
    QMargins margins;
  };
  // QMargins takes left, top, right, bottom. {0, 8, 0, 0} therefore adds 8 pixels above a page's
  // first field and nothing on the other sides.
  for (const Spacing& row : {Spacing{ui.rootLayout, 16, {24, 24, 24, 24}}, Spacing{ui.cardCol, 12, {32, 28, 32, 28}},
                             Spacing{ui.stateACol, 10, {0, 8, 0, 0}}, Spacing{ui.stateBCol, 10, {0, 8, 0, 0}}}) {
    EXPECT_EQ(row.layout->spacing(), row.spacing) << row.layout->objectName().toStdString();
    EXPECT_EQ(row.layout->contentsMargins(), row.margins) << row.layout->objectName().toStdString();
  }
}

TEST_F(ForgotPasswordFormTest, WidgetsTextsAndInitialState) {
  // One row describes a label, button or line edit; the loop picks the checks by the widget's
  // actual class, so the same text column serves all three.
  struct Row {
    QWidget* widget;
    const char* name;
    QWidget* parent;
    QString text;  // placeholder for a line edit
    bool hidden;
  };
  const Row rows[] = {
      {ui.forgotPasswordHeaderLabel, "forgotPasswordHeaderLabel", ui.card, "Forgot your Password?", false},
      {ui.credentialsErrorLabel, "credentialsErrorLabel", ui.card, "Please enter a Username and a Password", true},
      {ui.usernameLineEdit, "usernameLineEdit", ui.stateAFrame, "Username or Email Address", false},
      {ui.missingUsernameLabel, "missingUsernameLabel", ui.stateAFrame, "Please enter an Email or Username", true},
      {ui.resetRequestConfirmedLabel, "resetRequestConfirmedLabel", ui.stateAFrame, kConfirmation, true},
      {ui.sendCodePushButton, "sendCodePushButton", ui.stateAFrame, "Send Me a Reset Code", false},
      {ui.haveCodePushButton, "haveCodePushButton", ui.stateAFrame, "I Have My Reset Code", false},
      {ui.closePushButton, "closePushButton", ui.stateAFrame, "Close", false},
      {ui.usernameVerificationLineEdit, "usernameVerificationLineEdit", ui.stateBFrame, "Username or Email Address",
       false},
      {ui.verificationCodeLineEdit, "verificationCodeLineEdit", ui.stateBFrame, "Reset Code", false},
      {ui.newPasswordLineEdit, "newPasswordLineEdit", ui.stateBFrame, "New Password", false},
      {ui.missingVerificationFieldsLabel, "missingVerificationFieldsLabel", ui.stateBFrame, "Please fill all fields",
       true},
      {ui.passwordResetSuccessLabel, "passwordResetSuccessLabel", ui.stateBFrame,
       "You Password was reset successfully. You may now log in to your account.", true},
      {ui.changePasswordPushButton, "changePasswordPushButton", ui.stateBFrame, "Change My Password", false},
      {ui.closePushButtonB, "closePushButtonB", ui.stateBFrame, "Close", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.widget->objectName(), row.name);
    EXPECT_EQ(row.widget->parentWidget(), row.parent);
    // isHidden reports the widget's own flag, not whether it can be seen. The fields and buttons
    // of stateBFrame thus expect false although their page is hidden, and will appear as soon as
    // the page does.
    EXPECT_EQ(row.widget->isHidden(), row.hidden);
    EXPECT_TRUE(row.widget->isEnabled());
    if (auto* label = qobject_cast<QLabel*>(row.widget)) {
      EXPECT_EQ(label->text(), row.text);
      // The labels that start hidden are the messages, which can be longer than one line; without
      // word wrap they would widen the fixed card. The header is the one label here that starts
      // visible and is not checked.
      if (row.hidden) {
        EXPECT_TRUE(label->wordWrap());
      }
    } else if (auto* button = qobject_cast<QPushButton*>(row.widget)) {
      EXPECT_EQ(button->text(), row.text);
      // A minimum width of 0 leaves the width to the layout; only the height is held, at 42 for
      // buttons and 40 for fields.
      EXPECT_EQ(button->minimumSize(), QSize(0, 42));
      EXPECT_FALSE(button->isCheckable());
    } else if (auto* field = qobject_cast<QLineEdit*>(row.widget)) {
      EXPECT_EQ(field->placeholderText(), row.text);
      EXPECT_TRUE(field->text().isEmpty());
      EXPECT_EQ(field->minimumSize(), QSize(0, 40));
    } else {
      // Without this branch, a row whose widget has another class would pass with its text
      // unchecked.
      ADD_FAILURE() << "unexpected class";
    }
  }
  // 16777215 is the value of QWIDGETSIZE_MAX, so the width is unlimited and only the height is
  // capped, at 40.
  EXPECT_EQ(ui.forgotPasswordHeaderLabel->maximumSize(), QSize(16777215, 40));
  EXPECT_EQ(ui.forgotPasswordHeaderLabel->alignment(), Qt::AlignCenter);
  EXPECT_FALSE(ui.stateAFrame->isHidden());
  EXPECT_TRUE(ui.stateBFrame->isHidden());
  // The new password is masked, while the account name and the code stay readable as they are
  // typed.
  EXPECT_EQ(ui.newPasswordLineEdit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ui.usernameLineEdit->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(ui.verificationCodeLineEdit->echoMode(), QLineEdit::Normal);
}

TEST_F(ForgotPasswordFormTest, StyleSheets) {
  // The card and the two frames are compared as whole strings, so any added rule fails. The table
  // below looks for fragments instead and leaves room for other rules.
  EXPECT_EQ(ui.card->styleSheet(), "QFrame#card{background:#FFFFFF;border:1px solid #E5E7EB;border-radius:16px;}");
  EXPECT_EQ(ui.stateAFrame->styleSheet(), "QFrame#stateAFrame{background:transparent;}");
  EXPECT_EQ(ui.stateBFrame->styleSheet(), "QFrame#stateBFrame{background:transparent;}");
  struct Row {
    QWidget* widget;
    QStringList parts;
  };
  const Row rows[] = {
      {ui.centralwidget,
       {"#centralwidget{background:#1AA3BB;}", "#card{background:#FFFFFF;border-radius:16px;}",
        "QLabel{background-color:transparent;}", "QLineEdit:focus{border:1px solid #60A5FA;}"}},
      {ui.forgotPasswordHeaderLabel, {"QLabel{color:#6B7280;font:18pt \"Arial Rounded MT\";}"}},
      {ui.missingUsernameLabel, {"QLabel{color:#B91C1C;font:9pt \"Arial Rounded MT\";}"}},
      {ui.passwordResetSuccessLabel, {"QLabel{color:#16A34A;font:9pt \"Arial Rounded MT\";}"}},
      {ui.sendCodePushButton, {"background:#1AA3BB;", "border-radius:21px;", "QPushButton:hover{background:#0F8FA3;}"}},
      {ui.haveCodePushButton,
       {"background:transparent;color:#1F2937;border:1px solid #D1D5DB;", "QPushButton:hover{background:#F3F4F6;}"}},
      {ui.closePushButtonB, {"background:#6B7280;", "QPushButton:hover{background:#4B5563;}"}},
      {ui.verificationCodeLineEdit,
       {"QLineEdit{padding:10px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;"
        "font:10pt \"Arial Rounded MT\";}",
        "QLineEdit:focus{border:1px solid #60A5FA;}"}},
  };
  for (const Row& row : rows) {
    for (const QString& part : row.parts) {
      EXPECT_TRUE(row.widget->styleSheet().contains(part))
          << row.widget->objectName().toStdString() << " lacks " << part.toStdString();
    }
    // Applies to every widget in the table, so adding a pressed rule to one of these sheets fails
    // here even when all its listed parts are present.
    EXPECT_FALSE(row.widget->styleSheet().contains(":pressed"));
  }
}

TEST_F(ForgotPasswordFormTest, HaveCodeTurnsToTheResetPageAlsoBesideTheWindowsOwnSwitch) {
  // isVisible is true only when every ancestor is showing too, so the window has to be shown
  // before the pages are checked.
  window.show();
  // The test connects nothing itself; the switch must come from what setupUi has wired.
  ui.haveCodePushButton->click();
  EXPECT_TRUE(ui.stateBFrame->isVisible());
  EXPECT_FALSE(ui.stateAFrame->isVisible());

  // A window that connects the same switch of its own ends in the same state.
  QMainWindow other;
  Ui_ForgotPasswordWindow second;
  second.setupUi(&other);
  // With these connections one click hides and shows each page twice. That is harmless because
  // hide and show set a state; a handler that toggled the pages would flip them back on the second
  // call.
  QObject::connect(second.haveCodePushButton, &QPushButton::clicked, second.stateAFrame, &QWidget::hide);
  QObject::connect(second.haveCodePushButton, &QPushButton::clicked, second.stateBFrame, &QWidget::show);
  other.show();
  second.haveCodePushButton->click();
  EXPECT_TRUE(second.stateBFrame->isVisible());
  EXPECT_FALSE(second.stateAFrame->isVisible());
}

TEST_F(ForgotPasswordFormTest, LongMessageWrapsWithinTheCardAndHeaderStaysLow) {
  window.show();
  // Measured while the message is still hidden, as the reference for the comparison after it
  // appears.
  const int card_width = ui.card->width();
  ui.resetRequestConfirmedLabel->show();
  QCoreApplication::processEvents();
  // Runs the outer layout at once, so the sizes read below already allow for the revealed label.
  ui.centralwidget->layout()->activate();
  EXPECT_EQ(ui.card->width(), card_width);
  EXPECT_LE(ui.resetRequestConfirmedLabel->width(), ui.stateAFrame->width());
  // Heights are whole pixels, so being above 2h - 1 means at least 2h, that is two lines of text.
  // With a font height of 14, the label must be taller than 27, so 28 passes.
  EXPECT_GT(ui.resetRequestConfirmedLabel->height(), 2 * ui.resetRequestConfirmedLabel->fontMetrics().height() - 1);
  EXPECT_LE(ui.forgotPasswordHeaderLabel->height(), 40);
}

TEST(ForgotPasswordFormNaming, NamedWindowKeepsItsNameAndTextsUseTheFixedContext) {
  formtest::ensure_application();
  formtest::RecordingTranslator translator;
  QCoreApplication::installTranslator(&translator);
  QMainWindow window;
  // Set before setupUi, which must keep a name that is already there. The distinct name also lets
  // the check further down show that no text was looked up under it.
  window.setObjectName("resetWindow");
  Ui_ForgotPasswordWindow ui;
  ui.setupUi(&window);
  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(window.objectName(), "resetWindow");
  const QStringList texts = translator.of_context("ForgotPasswordWindow");
  // Sixteen is the window title plus one text for each of the fifteen widgets in the table above.
  // A different count stops the test before first() and last() are read.
  ASSERT_EQ(texts.size(), 16);
  EXPECT_EQ(texts.first(), QString::fromUtf8("Kestrovia \u2014 Forgot Password"));
  EXPECT_EQ(texts.last(), "Close");
  // Translations are found by context, so texts looked up under the window's own name would lose
  // them whenever a caller renames the window.
  EXPECT_TRUE(translator.of_context("resetWindow").isEmpty());
  EXPECT_FALSE(translator.disambiguated_contexts.contains("ForgotPasswordWindow"));
}

TEST_F(ForgotPasswordFormTest, ScreenshotShowsTealPageWhiteCardAndPrimaryButton) {
  const cv::Mat image = formtest::screenshot(&window, "forgot_password_window");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.cols, 391);
  EXPECT_EQ(image.rows, 600);
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(8, 8), "#1AA3BB"));
  // Fourteen pixels down lies within the 28-pixel top margin of cardCol, above the first item, and
  // the horizontal middle avoids the rounded corners.
  const QPoint in_card = ui.card->mapTo(&window, QPoint(ui.card->width() / 2, 14));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_card.y(), in_card.x()), "#FFFFFF"));
  // The centre itself could hit a letter, so the sample moves 12 pixels down. In a button 42
  // pixels high the centre is at y = 20, and 32 is below the text but still inside the fill.
  const QPoint in_button =
      ui.sendCodePushButton->mapTo(&window, ui.sendCodePushButton->rect().center() + QPoint(0, 12));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_button.y(), in_button.x()), "#1AA3BB"));
  // The same offset on the close button tells the grey secondary fill from the teal primary one.
  const QPoint in_grey = ui.closePushButton->mapTo(&window, ui.closePushButton->rect().center() + QPoint(0, 12));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_grey.y(), in_grey.x()), "#6B7280"));
}

}  // namespace
