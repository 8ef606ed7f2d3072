// Every coloured push button of the four forms looks disabled when disabled (a muted fill or
// faint text) and keeps its own look when enabled, as a grab of the rendered window shows.
#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QMainWindow>
#include <QPushButton>
#include <cstdlib>

#include "form_test_support.h"
#include "gui/new_client_manager.h"
#include "gui/new_forgot_password.h"
#include "gui/new_login.h"
#include "gui/new_main_window.h"

namespace {

const char* const kDisabledFill = "#E5E7EB";
const char* const kDisabledText = "#9CA3AF";

// Compares channel by channel, so small rendering differences pass. For #1AA3BB, whose red is 26,
// a red from 14 to 38 is accepted and 39 is not, however well the other channels match.
bool near(QRgb pixel, const char* hex, int tolerance = 12) {
  const QColor c(QString::fromUtf8(hex));
  return std::abs(qRed(pixel) - c.red()) <= tolerance && std::abs(qGreen(pixel) - c.green()) <= tolerance &&
         std::abs(qBlue(pixel) - c.blue()) <= tolerance;
}

// Callers test only for zero or more than zero: text is drawn with smoothed edges, so an exact
// count would depend on the font.
int pixels_near(const QImage& image, const char* hex) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += near(image.pixel(x, y), hex) ? 1 : 0;
  }
  return count;
}

// The button as the window draws it.
QImage look(QPushButton* button) {
  // Grabs the whole top-level window and not just the button, so that what lies behind the rounded
  // corners is in the picture. Showing it and handling events first gives the button its final
  // place and current state.
  QWidget* window = button->window();
  window->show();
  QCoreApplication::processEvents();
  // One fixed format without alpha lets two grabs be compared with == and read by pixel() in the
  // same way.
  const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  return image.copy(QRect(button->mapTo(window, QPoint(0, 0)), button->size()));
}

// A point of the fill above the text, inside the left rounded end.
QRgb fill_of(const QImage& image) { return image.pixel(image.height() / 2, 4); }

// The part of a pill between its rounded ends, where no background of the window shows.
QImage between_ends(const QImage& image) {
  // Cuts half the height from each side, the most a rounded end can take. A button of 120 x 36
  // gives the strip from x = 18 with a width of 84.
  return image.copy(image.height() / 2, 0, image.width() - image.height(), image.height());
}

// A point of the background right of the left-aligned or centred text.
QRgb right_end_of(const QImage& image) { return image.pixel(image.width() - 3, image.height() / 2); }

// The application comes first because the four windows need it, and the windows outlive nothing
// that owns them: they are plain members, destroyed before the application in reverse order.
struct Forms {
  formtest::Application application;
  QMainWindow login_window, forgot_window, manager_window, main_window;
  Ui_LoginWindow login;
  Ui_ForgotPasswordWindow forgot;
  Ui_ClientManagerWindow manager;
  Ui_MainWindow main;
  QPushButton* later_manager_button = nullptr;  // a button the client manager adds later, as its rows do

  Forms() {
    login.setupUi(&login_window);
    forgot.setupUi(&forgot_window);
    manager.setupUi(&manager_window);
    main.setupUi(&main_window, {{"role", "clinician"}, {"username", "dr.who"}});
    // Created after setupUi and without a style sheet of its own, so its look in both states must
    // come from rules set on an ancestor.
    later_manager_button = new QPushButton(QStringLiteral("Delete"), manager.card);
    manager.cardCol->addWidget(later_manager_button);
  }
};

// Shows the page that holds the button and hides its sibling page.
void show_page(QWidget* page, QWidget* sibling) {
  // Both pointers may be null, for windows that have no alternating pages; the call then changes
  // nothing.
  if (sibling) sibling->hide();
  if (page) page->show();
}

TEST(DisabledButtons, FilledButtonsTurnMutedGreyWithFaintText) {
  Forms forms;
  struct Case {
    const char* name;
    QPushButton* button;
    const char* fill;
    const char* text;
    QWidget* page;
    QWidget* sibling;
  };
  const Case cases[] = {
      {"sign-in", forms.login.loginPushButton, "#1AA3BB", "#FFFFFF", forms.login.stateAFrame, forms.login.stateBFrame},
      {"set password", forms.login.setPasswordPushButton, "#1AA3BB", "#FFFFFF", forms.login.stateBFrame,
       forms.login.stateAFrame},
      {"back", forms.login.backPushButton, "#6B7280", "#FFFFFF", forms.login.stateBFrame, forms.login.stateAFrame},
      {"send code", forms.forgot.sendCodePushButton, "#1AA3BB", "#FFFFFF", forms.forgot.stateAFrame,
       forms.forgot.stateBFrame},
      {"close", forms.forgot.closePushButton, "#6B7280", "#FFFFFF", forms.forgot.stateAFrame,
       forms.forgot.stateBFrame},
      {"change password", forms.forgot.changePasswordPushButton, "#1AA3BB", "#FFFFFF", forms.forgot.stateBFrame,
       forms.forgot.stateAFrame},
      {"close on the reset page", forms.forgot.closePushButtonB, "#6B7280", "#FFFFFF", forms.forgot.stateBFrame,
       forms.forgot.stateAFrame},
      {"return", forms.manager.returnPushButton, "#6B7280", "#FFFFFF", nullptr, nullptr},
      {"add client", forms.manager.addClientPushButton, "#1AA3BB", "#000000", nullptr, nullptr},
      {"later client-manager button", forms.later_manager_button, "#EF4444", "#FFFFFF", nullptr, nullptr},
      {"START", forms.main.startPushButton, "#22C55E", "#FFFFFF", nullptr, nullptr},
      {"HIDE COLORS", forms.main.overlayTogglePushButton, "#F59E0B", "#FFFFFF", nullptr, nullptr},
      {"END", forms.main.stopPushButton, "#EF4444", "#FFFFFF", nullptr, nullptr},
      {"Install OBS", forms.main.installOBSPushButton, "#EF4444", "#FFFFFF", nullptr, nullptr},
      {"Set Up Virtual Camera", forms.main.installVCamPushButton, "#EF4444", "#FFFFFF", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page has to be showing before the grab, since a button on a hidden page is neither laid
    // out nor drawn.
    show_page(c.page, c.sibling);
    c.button->setEnabled(true);
    const QImage enabled = look(c.button);
    c.button->setEnabled(false);
    const QImage disabled = look(c.button);
    c.button->setEnabled(true);
    const QImage enabled_again = look(c.button);

    EXPECT_TRUE(near(fill_of(enabled), c.fill)) << QColor(fill_of(enabled)).name().toStdString();
    EXPECT_GT(pixels_near(between_ends(enabled), c.text), 0);
    EXPECT_TRUE(near(fill_of(disabled), kDisabledFill)) << QColor(fill_of(disabled)).name().toStdString();
    EXPECT_GT(pixels_near(between_ends(disabled), kDisabledText), 0);
    // No pixel of the enabled text colour may remain. The muted fill does not count as white:
    // #E5E7EB differs from #FFFFFF by 26, 24 and 20, all beyond the tolerance of 12. The ends are
    // left out because the window behind them could be white.
    EXPECT_EQ(pixels_near(between_ends(disabled), c.text), 0);
    // Exact equality, without tolerance: disabling must leave no trace once the button is enabled
    // again.
    EXPECT_EQ(enabled_again, enabled);
  }
}

TEST(DisabledButtons, ButtonsWithoutAFillShowFaintText) {
  Forms forms;
  struct Case {
    const char* name;
    QPushButton* button;
    const char* text;
  };
  const Case cases[] = {
      {"forgot password link", forms.login.forgotPasswordButton, "#1AA3BB"},
      {"have a code", forms.forgot.haveCodePushButton, "#1F2937"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage enabled = look(c.button);
    c.button->setEnabled(false);
    const QImage disabled = look(c.button);
    c.button->setEnabled(true);

    // These buttons have no fill to compare, so the text colour alone tells the states apart, and
    // the whole button is searched.
    EXPECT_GT(pixels_near(enabled, c.text), 0);
    EXPECT_EQ(pixels_near(disabled, c.text), 0);
    EXPECT_GT(pixels_near(disabled, kDisabledText), 0);
    // Sampled three pixels from the right edge, away from the text, to show that disabling adds no
    // grey fill.
    EXPECT_EQ(right_end_of(disabled), right_end_of(enabled));
  }
}

}  // namespace
