/*
 * Builds the sign-in window as a tree of Qt widgets inside one rounded card and gives it its
 * styles and texts. setupUi creates the widgets from top to bottom, names them, nests their
 * layouts and calls retranslateUi near the end, because that method writes to the widgets without
 * a null check. The card holds two pages in one column, stateAFrame for signing in and stateBFrame
 * for choosing a new password; the second starts hidden and so takes no room. The helpers in the
 * unnamed namespace return style sheet text or HTML for both methods.
 */
#include "gui/new_login.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPixmap>

#include "gui/form_support.h"

namespace {

// The sheet for centralwidget, which Qt also applies to the widgets below it; where a widget's own
// sheet sets the same property, its own value wins. arg() binds to the second literal only, so a
// "%" in text_field_sheet() is not read as a marker. Here %1 becomes the 11-point rule and %2 the
// 10-point rule; "text-align" follows %2 directly, so the font rule has to end with its own
// semicolon.
QString window_sheet() {
  return QStringLiteral(
             "#centralwidget{background:#1AA3BB;}\n"
             "#card{background:#FFFFFF;border-radius:16px;}\n"
             "QLabel{background-color:transparent;}\n") +
         gui::text_field_sheet() +
         QStringLiteral(
             "\nQPushButton#loginPushButton{background:#1AA3BB;color:white;border:none;"
             "border-radius:21px;padding:10px 16px;%1}\n"
             "QPushButton#loginPushButton:hover{background:#0F8FA3;}\n"
             "QPushButton#forgotPasswordButton{background:transparent;color:#1AA3BB;border:none;"
             "padding:10px 16px;%2text-align:left;}\n"
             "QPushButton#forgotPasswordButton:hover{text-decoration:underline;color:#0F8FA3;}")
             .arg(gui::font_rule(11), gui::font_rule(10));
}

QString subtitle_sheet() { return QStringLiteral("color:#6B7280;") + gui::font_rule(10); }
QString error_sheet() { return QStringLiteral("QLabel{color:#B91C1C;%1}").arg(gui::font_rule(9)); }
QString check_box_sheet() { return QStringLiteral("QCheckBox{%1}").arg(gui::font_rule(10)); }

// Escapes the address before it goes into the href attribute, so an "&" or a quote in it cannot
// break the markup.
QString terms_link_html() {
  return QStringLiteral(
             "<html><head/><body><a href=\"%1\" style=\"color:#1AA3BB;\">Terms and Conditions</a>"
             "</body></html>")
      .arg(gui::terms_of_service_url().toHtmlEscaped());
}

}  // namespace

// Widgets are owned by the parent given to their constructor. The nested layouts and the spacers
// start without an owner and get one from addLayout() or addItem(), so each of them has to be
// added somewhere or it would leak.
void Ui_LoginWindow::setupUi(QMainWindow* LoginWindow) {
  gui::prepare_window(LoginWindow, "LoginWindow", 391, 600, true);

  centralwidget = new QWidget(LoginWindow);
  centralwidget->setObjectName("centralwidget");
  centralwidget->setStyleSheet(window_sheet());
  rootLayout = new QVBoxLayout(centralwidget);
  rootLayout->setObjectName("rootLayout");
  rootLayout->setContentsMargins(24, 24, 24, 24);
  centerRow = new QHBoxLayout();
  centerRow->setObjectName("centerRow");

  card = new QFrame(centralwidget);
  card->setObjectName("card");
  card->setStyleSheet(QStringLiteral("QFrame#card{background:#FFFFFF;border-radius:16px;border:1px solid #E5E7EB;}"));
  card->setFrameShape(QFrame::NoFrame);
  cardCol = new QVBoxLayout(card);
  cardCol->setObjectName("cardCol");
  // At a window width of 391 the margins leave 391 - 2 x 24 - 2 x 32 = 279, just enough for the
  // 275-wide logo. Wider margins here or on rootLayout would squeeze it.
  cardCol->setContentsMargins(32, 32, 32, 32);

  verticalSpacer_2 = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cardCol->addItem(verticalSpacer_2);

  logoLabel = new QLabel(card);
  logoLabel->setObjectName("logoLabel");
  logoLabel->setMinimumSize(QSize(275, 65));
  logoLabel->setMaximumSize(QSize(275, 65));
  logoLabel->setStyleSheet(QStringLiteral("color:#111827;") + gui::font_rule(18));
  logoLabel->setPixmap(QPixmap(gui::bundled_path("gui/quillmere_compound_logo.png")));
  // Stretches the image to the fixed 275 x 65 without keeping its proportions, so a replacement
  // image needs about the same ratio.
  logoLabel->setScaledContents(true);
  cardCol->addWidget(logoLabel);

  verticalSpacer_3 = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cardCol->addItem(verticalSpacer_3);

  // Page A: sign in.
  stateAFrame = new QFrame(card);
  stateAFrame->setObjectName("stateAFrame");
  stateAFrame->setStyleSheet(QStringLiteral("QFrame#stateAFrame{background:transparent;}"));
  stateAFrame->setFrameShape(QFrame::NoFrame);
  stateACol = new QVBoxLayout(stateAFrame);
  stateACol->setSpacing(10);
  stateACol->setObjectName("stateACol");
  stateACol->setContentsMargins(0, 8, 0, 0);

  subtitleLabel = new QLabel(stateAFrame);
  subtitleLabel->setObjectName("subtitleLabel");
  subtitleLabel->setStyleSheet(subtitle_sheet());
  stateACol->addWidget(subtitleLabel);

  formCol = new QVBoxLayout();
  formCol->setObjectName("formCol");

  usernameLineEdit = new QLineEdit(stateAFrame);
  usernameLineEdit->setObjectName("usernameLineEdit");
  usernameLineEdit->setMinimumSize(QSize(0, 40));
  usernameLineEdit->setStyleSheet(gui::text_field_sheet());
  formCol->addWidget(usernameLineEdit);

  passwordLineEdit = new QLineEdit(stateAFrame);
  passwordLineEdit->setObjectName("passwordLineEdit");
  passwordLineEdit->setMinimumSize(QSize(0, 40));
  passwordLineEdit->setStyleSheet(gui::text_field_sheet());
  passwordLineEdit->setEchoMode(QLineEdit::Password);
  formCol->addWidget(passwordLineEdit);

  credentialsErrorLabel = new QLabel(stateAFrame);
  credentialsErrorLabel->setObjectName("credentialsErrorLabel");
  // Hidden widgets take no space in a layout, so the form closes up around the error line. Its
  // text is already set by retranslateUi, so making it visible is enough to report the error.
  credentialsErrorLabel->setVisible(false);
  credentialsErrorLabel->setStyleSheet(error_sheet());
  formCol->addWidget(credentialsErrorLabel);

  forgotPasswordButton = new QPushButton(stateAFrame);
  forgotPasswordButton->setObjectName("forgotPasswordButton");
  // Wins over the window_sheet() rules for this button where both set a property. This literal
  // sets no padding, so the 10px 16px from there still applies. The disabled rule is added after
  // arg() has run, which keeps its text out of the marker replacement.
  forgotPasswordButton->setStyleSheet(
      QStringLiteral("QPushButton{background:transparent;color:#1AA3BB;border:none;%1text-align:left;}\n"
                     "QPushButton:hover{text-decoration:underline;color:#0F8FA3;}")
              .arg(gui::font_rule(10)) +
      gui::disabled_text_rule());
  formCol->addWidget(forgotPasswordButton);

  optionsRow = new QHBoxLayout();
  optionsRow->setObjectName("optionsRow");
  rememberCheckBox = new QCheckBox(stateAFrame);
  rememberCheckBox->setObjectName("rememberCheckBox");
  rememberCheckBox->setStyleSheet(check_box_sheet());
  rememberCheckBox->setChecked(true);
  optionsRow->addWidget(rememberCheckBox);
  // Takes up the spare width, so the check box stays at the left edge.
  spOpt = new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  optionsRow->addItem(spOpt);
  formCol->addLayout(optionsRow);

  agreeRow = new QHBoxLayout();
  agreeRow->setObjectName("agreeRow");
  termsCheckBox = new QCheckBox(stateAFrame);
  termsCheckBox->setObjectName("termsCheckBox");
  termsCheckBox->setStyleSheet(check_box_sheet());
  termsCheckBox->setChecked(true);
  agreeRow->addWidget(termsCheckBox);
  termsLinkLabel = new QLabel(stateAFrame);
  termsLinkLabel->setObjectName("termsLinkLabel");
  termsLinkLabel->setStyleSheet(QStringLiteral("QLabel{color:#1AA3BB;%1}").arg(gui::font_rule(10)));
  termsLinkLabel->setTextFormat(Qt::RichText);
  // Qt opens the address itself on a click, and linkActivated is not emitted.
  termsLinkLabel->setOpenExternalLinks(true);
  agreeRow->addWidget(termsLinkLabel);
  spAgree = new QSpacerItem(8, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  agreeRow->addItem(spAgree);
  formCol->addLayout(agreeRow);

  termsErrorLabel = new QLabel(stateAFrame);
  termsErrorLabel->setObjectName("termsErrorLabel");
  termsErrorLabel->setVisible(false);
  termsErrorLabel->setStyleSheet(error_sheet());
  formCol->addWidget(termsErrorLabel);

  verticalSpacer = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
  formCol->addItem(verticalSpacer);

  loginPushButton = new QPushButton(stateAFrame);
  loginPushButton->setObjectName("loginPushButton");
  loginPushButton->setMinimumSize(QSize(0, 42));
  loginPushButton->setStyleSheet(gui::pill_button_sheet("#1AA3BB", "#0F8FA3"));
  formCol->addWidget(loginPushButton);

  stateACol->addLayout(formCol);
  cardCol->addWidget(stateAFrame);

  // Page B: choose a permanent password.
  stateBFrame = new QFrame(card);
  stateBFrame->setObjectName("stateBFrame");
  // Both pages sit in cardCol, so swapping the visibility of the two frames swaps the page.
  // Without this line they would appear one below the other.
  stateBFrame->setVisible(false);
  stateBFrame->setStyleSheet(QStringLiteral("QFrame#stateBFrame{background:transparent;}"));
  stateBFrame->setFrameShape(QFrame::NoFrame);
  stateBCol = new QVBoxLayout(stateBFrame);
  stateBCol->setSpacing(10);
  stateBCol->setObjectName("stateBCol");
  stateBCol->setContentsMargins(0, 8, 0, 0);

  newPasswordSubtitleLabel = new QLabel(stateBFrame);
  newPasswordSubtitleLabel->setObjectName("newPasswordSubtitleLabel");
  newPasswordSubtitleLabel->setStyleSheet(subtitle_sheet());
  stateBCol->addWidget(newPasswordSubtitleLabel);

  formCol1 = new QVBoxLayout();
  formCol1->setObjectName("formCol1");

  newPasswordLineEdit = new QLineEdit(stateBFrame);
  newPasswordLineEdit->setObjectName("newPasswordLineEdit");
  newPasswordLineEdit->setMinimumSize(QSize(0, 40));
  newPasswordLineEdit->setStyleSheet(gui::text_field_sheet());
  newPasswordLineEdit->setEchoMode(QLineEdit::Password);
  formCol1->addWidget(newPasswordLineEdit);

  confirmNewPasswordLineEdit = new QLineEdit(stateBFrame);
  confirmNewPasswordLineEdit->setObjectName("confirmNewPasswordLineEdit");
  confirmNewPasswordLineEdit->setMinimumSize(QSize(0, 40));
  confirmNewPasswordLineEdit->setStyleSheet(gui::text_field_sheet());
  confirmNewPasswordLineEdit->setEchoMode(QLineEdit::Password);
  formCol1->addWidget(confirmNewPasswordLineEdit);

  newPasswordErrorLabel = new QLabel(stateBFrame);
  newPasswordErrorLabel->setObjectName("newPasswordErrorLabel");
  newPasswordErrorLabel->setVisible(false);
  newPasswordErrorLabel->setStyleSheet(error_sheet());
  // Lets a long message run over several lines; unwrapped, its full length would count towards the
  // minimum width of the card.
  newPasswordErrorLabel->setWordWrap(true);
  formCol1->addWidget(newPasswordErrorLabel);

  verticalSpacer_4 = new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed);
  formCol1->addItem(verticalSpacer_4);

  setPasswordPushButton = new QPushButton(stateBFrame);
  setPasswordPushButton->setObjectName("setPasswordPushButton");
  setPasswordPushButton->setMinimumSize(QSize(0, 42));
  setPasswordPushButton->setStyleSheet(gui::pill_button_sheet("#1AA3BB", "#0F8FA3"));
  formCol1->addWidget(setPasswordPushButton);

  backPushButton = new QPushButton(stateBFrame);
  backPushButton->setObjectName("backPushButton");
  backPushButton->setMinimumSize(QSize(0, 42));
  backPushButton->setStyleSheet(gui::pill_button_sheet("#6B7280", "#4B5563"));
  formCol1->addWidget(backPushButton);

  stateBCol->addLayout(formCol1);
  cardCol->addWidget(stateBFrame);

  versionLabel = new QLabel(card);
  versionLabel->setObjectName("versionLabel");
  versionLabel->setStyleSheet(QStringLiteral("color:#9CA3AF;") + gui::font_rule(9));
  versionLabel->setAlignment(Qt::AlignCenter);
  cardCol->addWidget(versionLabel);

  centerRow->addWidget(card);
  rootLayout->addLayout(centerRow);

  LoginWindow->setCentralWidget(centralwidget);
  statusbar = new QStatusBar(LoginWindow);
  statusbar->setObjectName("statusbar");
  LoginWindow->setStatusBar(statusbar);

  // Has to come after the last widget is created, since it dereferences nearly all of them.
  retranslateUi(LoginWindow);
  // Connects slots of LoginWindow named on_<objectName>_<signal> to the child widgets with those
  // names. It finds them by object name, so renaming a widget silently cuts such a connection, and
  // a widget added after this call is not covered.
  QMetaObject::connectSlotsByName(LoginWindow);
}

// Can be called again after a language change. It touches texts only, so typed input, check marks
// and the visible page stay as they are.
void Ui_LoginWindow::retranslateUi(QMainWindow* LoginWindow) {
  // "LoginWindow" is the context under which translations are looked up; where none is found, the
  // English source text is returned.
  const auto tr = [](const char* text) { return QCoreApplication::translate("LoginWindow", text, nullptr); };
  LoginWindow->setWindowTitle(tr("Kestrovia \u2014 Login"));
  subtitleLabel->setText(tr("Sign in to your account"));
  usernameLineEdit->setPlaceholderText(tr("Username or Email Address"));
  passwordLineEdit->setPlaceholderText(tr("Password"));
  credentialsErrorLabel->setText(tr("Please enter a Username and a Password"));
  forgotPasswordButton->setText(tr("Forgot Password?"));
  rememberCheckBox->setText(tr("Remember my username"));
  termsCheckBox->setText(tr("I agree to the"));
  // The lookup key is the finished HTML including the address, so a translation matches only while
  // the address stays the same. The temporary byte array lives until the end of the statement,
  // which keeps the pointer valid during the call.
  termsLinkLabel->setText(QCoreApplication::translate("LoginWindow", terms_link_html().toUtf8().constData(), nullptr));
  termsErrorLabel->setText(tr("Please agree to the Terms and Conditions"));
  loginPushButton->setText(tr("Sign In"));
  newPasswordSubtitleLabel->setText(tr("Set your permanent password"));
  newPasswordLineEdit->setPlaceholderText(tr("New Password"));
  confirmNewPasswordLineEdit->setPlaceholderText(tr("Confirm New Password"));
  // The default message; a later call puts it back over any other text shown here.
  newPasswordErrorLabel->setText(tr("Passwords do not match"));
  setPasswordPushButton->setText(tr("Set New Password"));
  backPushButton->setText(tr("Back to Login"));
  versionLabel->setText(tr("v0.15.1.0-alpha"));
}
