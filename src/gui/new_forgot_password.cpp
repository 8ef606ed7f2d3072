/*
 * Builds the password-reset window: a fixed-size card with a heading and two pages stacked in one
 * column, of which only the request page is visible at first. Small factory functions create the
 * fields, messages, buttons and pages, each adding its widget to the given column, so the order of
 * calls in setupUi is the order on screen. A click on haveCodePushButton swaps the request page
 * for the reset page. Texts are set in retranslateUi, after the widgets exist and before slots are
 * connected by name.
 */
#include "gui/new_forgot_password.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "gui/form_support.h"

namespace {

// The last literal ends in a newline, so the line-edit rules can be appended directly.
QString page_sheet() {
  return QStringLiteral(
             "#centralwidget{background:#1AA3BB;}\n"
             "#card{background:#FFFFFF;border-radius:16px;}\n"
             "QLabel{background-color:transparent;}\n") +
         gui::text_field_sheet();
}

QString text_sheet(const char* color, int points) {
  return QStringLiteral("QLabel{color:%1;%2}").arg(QString::fromUtf8(color), gui::font_rule(points));
}

// The button has no fill, so its disabled rule fades only the text and leaves the background
// transparent.
QString outline_pill_sheet() {
  return QStringLiteral(
             "QPushButton{background:transparent;color:#1F2937;border:1px solid #D1D5DB;border-radius:21px;"
             "padding:10px 16px;%1}\nQPushButton:hover{background:#F3F4F6;}")
             .arg(gui::font_rule(11)) +
         gui::disabled_text_rule();
}

QLineEdit* make_field(QFrame* page, QVBoxLayout* column, const char* name, QLineEdit::EchoMode echo) {
  auto* field = new QLineEdit(page);
  field->setObjectName(name);
  // A minimum width of 0 leaves the width to the column; only the height has a floor.
  field->setMinimumSize(QSize(0, 40));
  field->setStyleSheet(gui::text_field_sheet());
  field->setEchoMode(echo);
  column->addWidget(field);
  return field;
}

// Messages start hidden, and a hidden widget takes no room in its layout, so the widgets below
// move down when one is shown. The parent is a parameter because one message belongs to the card
// rather than to a page.
QLabel* make_message(QWidget* parent, QVBoxLayout* column, const char* name, const char* color) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setVisible(false);
  label->setStyleSheet(text_sheet(color, 9));
  // Wrapping lets long messages grow downwards. The window is 391 pixels wide, and margins of 24
  // and 32 on each side leave only 279 for text.
  label->setWordWrap(true);
  column->addWidget(label);
  return label;
}

QPushButton* make_pill(QFrame* page, QVBoxLayout* column, const char* name, const QString& sheet) {
  auto* button = new QPushButton(page);
  button->setObjectName(name);
  button->setMinimumSize(QSize(0, 42));
  button->setStyleSheet(sheet);
  column->addWidget(button);
  return button;
}

// Hands back two objects: the page as the result and its layout through column, which is the
// caller's member. The column must be filled by this call before any factory adds widgets to it.
QFrame* make_page(QFrame* card, const char* name, bool visible, QVBoxLayout*& column, const char* column_name) {
  auto* page = new QFrame(card);
  page->setObjectName(name);
  page->setVisible(visible);
  // The name in the selector confines the rule to the page itself. A plain QFrame selector would
  // also match the labels inside, because QLabel derives from QFrame.
  page->setStyleSheet(QStringLiteral("QFrame#%1{background:transparent;}").arg(QString::fromUtf8(name)));
  page->setFrameShape(QFrame::NoFrame);
  column = new QVBoxLayout(page);
  column->setSpacing(10);
  column->setObjectName(column_name);
  column->setContentsMargins(0, 8, 0, 0);
  return page;
}

}  // namespace

void Ui_ForgotPasswordWindow::setupUi(QMainWindow* ForgotPasswordWindow) {
  // Passing true fixes the size, so page changes and messages have to fit within 391 by 600.
  gui::prepare_window(ForgotPasswordWindow, "ForgotPasswordWindow", 391, 600, true);

  centralwidget = new QWidget(ForgotPasswordWindow);
  centralwidget->setObjectName("centralwidget");
  centralwidget->setStyleSheet(page_sheet());
  rootLayout = new QVBoxLayout(centralwidget);
  rootLayout->setSpacing(16);
  rootLayout->setObjectName("rootLayout");
  rootLayout->setContentsMargins(24, 24, 24, 24);
  // Created without a parent; rootLayout takes it over in the addLayout call near the end.
  centerRow = new QHBoxLayout();
  centerRow->setObjectName("centerRow");

  card = new QFrame(centralwidget);
  card->setObjectName("card");
  // Adds a border to the card look from page_sheet. As the card's own sheet, it takes precedence
  // over the inherited #card rule.
  card->setStyleSheet(QStringLiteral("QFrame#card{background:#FFFFFF;border:1px solid #E5E7EB;border-radius:16px;}"));
  card->setFrameShape(QFrame::NoFrame);
  cardCol = new QVBoxLayout(card);
  cardCol->setSpacing(12);
  cardCol->setObjectName("cardCol");
  cardCol->setContentsMargins(32, 28, 32, 28);

  // The card already has cardCol as its layout, so this one starts without a parent and is nested
  // later by addLayout. Its labels therefore name the card as their parent explicitly.
  formCol = new QVBoxLayout();
  formCol->setObjectName("formCol");
  verticalSpacer_4 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);
  formCol->addItem(verticalSpacer_4);
  forgotPasswordHeaderLabel = new QLabel(card);
  forgotPasswordHeaderLabel->setObjectName("forgotPasswordHeaderLabel");
  forgotPasswordHeaderLabel->setMaximumSize(QSize(16777215, 40));
  forgotPasswordHeaderLabel->setStyleSheet(text_sheet("#6B7280", 18));
  forgotPasswordHeaderLabel->setAlignment(Qt::AlignCenter);
  formCol->addWidget(forgotPasswordHeaderLabel);
  verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);
  formCol->addItem(verticalSpacer_2);
  // Placed above both pages, this message is unaffected by switching between them.
  credentialsErrorLabel = make_message(card, formCol, "credentialsErrorLabel", "#B91C1C");
  cardCol->addLayout(formCol);

  // Request page: ask for a reset code.
  stateAFrame = make_page(card, "stateAFrame", true, stateACol, "stateACol");
  usernameLineEdit = make_field(stateAFrame, stateACol, "usernameLineEdit", QLineEdit::Normal);
  missingUsernameLabel = make_message(stateAFrame, stateACol, "missingUsernameLabel", "#B91C1C");
  resetRequestConfirmedLabel = make_message(stateAFrame, stateACol, "resetRequestConfirmedLabel", "#16A34A");
  // Preferred, unlike the fixed spacers, lets this gap give up its 40 pixels when a message
  // appears above the buttons.
  verticalSpacer_3 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Preferred);
  stateACol->addItem(verticalSpacer_3);
  sendCodePushButton = make_pill(stateAFrame, stateACol, "sendCodePushButton", gui::pill_button_sheet("#1AA3BB", "#0F8FA3"));
  haveCodePushButton = make_pill(stateAFrame, stateACol, "haveCodePushButton", outline_pill_sheet());
  closePushButton = make_pill(stateAFrame, stateACol, "closePushButton", gui::pill_button_sheet("#6B7280", "#4B5563"));
  verticalSpacer_7 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);
  stateACol->addItem(verticalSpacer_7);
  cardCol->addWidget(stateAFrame);

  // Reset page: user name, code and new password.
  stateBFrame = make_page(card, "stateBFrame", false, stateBCol, "stateBCol");
  // A separate field from usernameLineEdit, and setupUi does not link the two: a name typed on the
  // request page is not carried over.
  usernameVerificationLineEdit = make_field(stateBFrame, stateBCol, "usernameVerificationLineEdit", QLineEdit::Normal);
  verificationCodeLineEdit = make_field(stateBFrame, stateBCol, "verificationCodeLineEdit", QLineEdit::Normal);
  // Password echo shows mask characters, while text() still returns what was typed.
  newPasswordLineEdit = make_field(stateBFrame, stateBCol, "newPasswordLineEdit", QLineEdit::Password);
  missingVerificationFieldsLabel = make_message(stateBFrame, stateBCol, "missingVerificationFieldsLabel", "#B91C1C");
  passwordResetSuccessLabel = make_message(stateBFrame, stateBCol, "passwordResetSuccessLabel", "#16A34A");
  verticalSpacer_5 = new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
  stateBCol->addItem(verticalSpacer_5);
  changePasswordPushButton =
      make_pill(stateBFrame, stateBCol, "changePasswordPushButton", gui::pill_button_sheet("#1AA3BB", "#0F8FA3"));
  // Each page has its own Close button, and the names must differ because slots are matched by
  // object name.
  closePushButtonB = make_pill(stateBFrame, stateBCol, "closePushButtonB", gui::pill_button_sheet("#6B7280", "#4B5563"));
  verticalSpacer_6 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Fixed);
  stateBCol->addItem(verticalSpacer_6);
  cardCol->addWidget(stateBFrame);

  centerRow->addWidget(card);
  rootLayout->addLayout(centerRow);

  ForgotPasswordWindow->setCentralWidget(centralwidget);
  statusbar = new QStatusBar(ForgotPasswordWindow);
  statusbar->setObjectName("statusbar");
  ForgotPasswordWindow->setStatusBar(statusbar);

  // Every widget that gets a text must exist by now, as the pointers are used unchecked.
  retranslateUi(ForgotPasswordWindow);
  // Both connections react to the same click: the reset page is shown, then the request page is
  // hidden. setupUi connects nothing that leads back.
  QObject::connect(haveCodePushButton, &QPushButton::clicked, stateBFrame, &QWidget::show);
  QObject::connect(haveCodePushButton, &QPushButton::clicked, stateAFrame, &QWidget::hide);
  // Only children already named can be matched to on_<object name>_<signal> slots of the window,
  // so this comes last.
  QMetaObject::connectSlotsByName(ForgotPasswordWindow);
}

// Hidden messages get their texts here too, so showing one later needs only a change of
// visibility. Running it again replaces any text set in the meantime.
void Ui_ForgotPasswordWindow::retranslateUi(QMainWindow* ForgotPasswordWindow) {
  const auto tr = [](const char* text) {
    return QCoreApplication::translate("ForgotPasswordWindow", text, nullptr);
  };
  ForgotPasswordWindow->setWindowTitle(tr("Kestrovia \u2014 Forgot Password"));
  forgotPasswordHeaderLabel->setText(tr("Forgot your Password?"));
  credentialsErrorLabel->setText(tr("Please enter a Username and a Password"));
  usernameLineEdit->setPlaceholderText(tr("Username or Email Address"));
  missingUsernameLabel->setText(tr("Please enter an Email or Username"));
  resetRequestConfirmedLabel->setText(
      tr("If this account exists, we've sent a verification code. Please wait 15 minutes before requesting again."));
  sendCodePushButton->setText(tr("Send Me a Reset Code"));
  haveCodePushButton->setText(tr("I Have My Reset Code"));
  closePushButton->setText(tr("Close"));
  usernameVerificationLineEdit->setPlaceholderText(tr("Username or Email Address"));
  verificationCodeLineEdit->setPlaceholderText(tr("Reset Code"));
  newPasswordLineEdit->setPlaceholderText(tr("New Password"));
  missingVerificationFieldsLabel->setText(tr("Please fill all fields"));
  passwordResetSuccessLabel->setText(
      tr("You Password was reset successfully. You may now log in to your account."));
  changePasswordPushButton->setText(tr("Change My Password"));
  closePushButtonB->setText(tr("Close"));
}
