/*
 * Checks the client manager form that setupUi builds inside a plain QMainWindow: window limits,
 * layout order, texts, table settings, style sheets and rendered pixels. The fixture builds a new
 * window and form for each test, so a test may resize, hide or add widgets without disturbing the
 * next. Structural tests read widget properties directly, the gap test shows the window first
 * because positions are settled by the layout pass, and the colour tests sample an image from
 * formtest::screenshot. The naming test leaves the fixture aside because the window name and the
 * translator must be in place before setupUi runs.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>

#include "form_test_support.h"
#include "gui/new_client_manager.h"

namespace {

// Member order matters: the application is constructed before the window, since Qt needs an
// application object before any widget, and members are destroyed in reverse, so the window goes
// first. The pointers in ui refer to widgets in the window's tree and are valid only while that
// window lives.
class ClientManagerFormTest : public ::testing::Test {
 protected:
  void SetUp() override { ui.setupUi(&window); }
  formtest::Application application;
  QMainWindow window;
  Ui_ClientManagerWindow ui;
};

TEST_F(ClientManagerFormTest, WindowIsNamedSizedResizableAndTitled) {
  EXPECT_EQ(window.objectName(), "ClientManagerWindow");
  EXPECT_EQ(window.size(), QSize(1000, 640));
  // A zero minimum and a QWIDGETSIZE_MAX maximum are Qt's defaults and mean no limit, so 1000 x
  // 640 is just the starting size. The resize below confirms this, because a fixed window would
  // clamp it.
  EXPECT_EQ(window.minimumSize(), QSize(0, 0));
  EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Kestrovia \u2014 Client Manager"));
  EXPECT_EQ(window.centralWidget(), ui.centralwidget);
  EXPECT_EQ(window.statusBar(), ui.statusbar);
  window.resize(1200, 700);
  EXPECT_EQ(window.size(), QSize(1200, 700));
}

TEST_F(ClientManagerFormTest, LayoutsHoldTheirItemsInOrder) {
  using formtest::layout_items;
  // layout_items gives one string per item: the object name of a widget, or for a spacer its size
  // hint and its horizontal and vertical policies. Comparing whole lists makes a missing, extra or
  // reordered item fail.
  EXPECT_EQ(layout_items(ui.rootLayout), QStringList({"card"}));
  EXPECT_EQ(layout_items(ui.cardCol),
            QStringList({"headerRow", "addUserRow", "spacer 20x10 h=Minimum v=Fixed", "licenseTableWidget"}));
  EXPECT_EQ(layout_items(ui.headerLayout),
            QStringList({"logoLabel", "spacer 10x20 h=Fixed v=Minimum", "tableHeaderLabel",
                         "spacer 40x20 h=Expanding v=Minimum", "returnPushButton"}));
  // The expanding spacer at the start takes up spare width and pushes the fields and button to the
  // right, while the fixed one at the end holds 40 pixels free. The hidden-fields test below
  // relies on that last item.
  EXPECT_EQ(layout_items(ui.bottomLayout),
            QStringList({"spacer 40x20 h=Expanding v=Minimum", "clientNameLineEdit", "clientEmailLineEdit",
                         "addClientPushButton", "spacer 40x20 h=Fixed v=Minimum"}));
  EXPECT_EQ(ui.rootLayout->contentsMargins(), QMargins(24, 24, 24, 24));
  EXPECT_EQ(ui.cardCol->contentsMargins(), QMargins(24, 24, 24, 24));
  EXPECT_EQ(ui.headerLayout->contentsMargins(), QMargins(0, 0, 0, 12));
  EXPECT_EQ(ui.bottomLayout->contentsMargins(), QMargins(0, 12, 0, 0));
  // The casts give the braced list a single element type; with QLabel, QLineEdit and QPushButton
  // pointers mixed, the loop range could not be deduced.
  for (QWidget* row : {static_cast<QWidget*>(ui.logoLabel), static_cast<QWidget*>(ui.tableHeaderLabel),
                       static_cast<QWidget*>(ui.returnPushButton)}) {
    EXPECT_EQ(row->parentWidget(), ui.headerRow);
  }
  for (QWidget* row : {static_cast<QWidget*>(ui.clientNameLineEdit), static_cast<QWidget*>(ui.clientEmailLineEdit),
                       static_cast<QWidget*>(ui.addClientPushButton)}) {
    EXPECT_EQ(row->parentWidget(), ui.addUserRow);
  }
  EXPECT_EQ(ui.licenseTableWidget->parentWidget(), ui.card);
  EXPECT_EQ(ui.card->parentWidget(), ui.centralwidget);
}

TEST_F(ClientManagerFormTest, WidgetsTextsAndSizes) {
  EXPECT_EQ(ui.tableHeaderLabel->text(), "Client Manager");
  EXPECT_EQ(ui.returnPushButton->text(), "Close");
  EXPECT_EQ(ui.clientNameLineEdit->placeholderText(), "Client Name");
  EXPECT_EQ(ui.clientEmailLineEdit->placeholderText(), "Email Address");
  EXPECT_EQ(ui.addClientPushButton->text(), "Add User +");
  EXPECT_TRUE(ui.logoLabel->text().isEmpty());
  EXPECT_FALSE(ui.logoLabel->pixmap().isNull());  // the empty text leaves the picture
  EXPECT_TRUE(ui.logoLabel->hasScaledContents());
  EXPECT_EQ(ui.logoLabel->maximumSize(), QSize(45, 45));
  EXPECT_EQ(ui.returnPushButton->minimumSize(), QSize(120, 36));
  EXPECT_EQ(ui.clientNameLineEdit->minimumSize(), QSize(300, 36));
  EXPECT_EQ(ui.clientEmailLineEdit->minimumSize(), QSize(300, 36));
  EXPECT_EQ(ui.addClientPushButton->minimumSize(), QSize(160, 36));
  EXPECT_EQ(ui.headerRow->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(ui.addUserRow->frameShape(), QFrame::NoFrame);
}

TEST_F(ClientManagerFormTest, TableStartsEmptyWithThreeFixedHeaders) {
  QTableWidget* table = ui.licenseTableWidget;
  EXPECT_EQ(table->columnCount(), 3);
  EXPECT_EQ(table->rowCount(), 0);
  const QStringList headers{"Client Name", "Email", "Delete User"};
  for (int column = 0; column < 3; ++column) {
    // ASSERT rather than EXPECT, because a column without a header item yields null and the next
    // line dereferences it.
    ASSERT_NE(table->horizontalHeaderItem(column), nullptr);
    EXPECT_EQ(table->horizontalHeaderItem(column)->text(), headers[column]);
    EXPECT_EQ(table->columnWidth(column), 300);
  }
  EXPECT_FALSE(table->verticalHeader()->isVisible() && table->isVisible());
  // isHidden reads the header's own hide flag, so it gives an answer even though this test never
  // shows the window.
  EXPECT_TRUE(table->verticalHeader()->isHidden());
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(table->alternatingRowColors());
  EXPECT_EQ(table->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
  EXPECT_EQ(table->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
  EXPECT_FALSE(table->showGrid());
  EXPECT_EQ(table->frameShape(), QFrame::NoFrame);

  // A second translation pass keeps the same header items and creates nothing.
  const QTableWidgetItem* first = table->horizontalHeaderItem(0);
  // findChildren searches the whole tree below the window, so an object added at any depth by the
  // second pass would change the count.
  const int children = window.findChildren<QObject*>().size();
  ui.retranslateUi(&window);
  EXPECT_EQ(table->horizontalHeaderItem(0), first);
  EXPECT_EQ(window.findChildren<QObject*>().size(), children);
  EXPECT_EQ(table->horizontalHeaderItem(2)->text(), "Delete User");
}

TEST_F(ClientManagerFormTest, StyleSheets) {
  struct Row {
    QWidget* widget;
    QStringList parts;
  };
  // Each part has to occur somewhere in the widget's own style sheet. Order and additional rules
  // are left open, but spacing and letter case inside a part must match exactly.
  const Row rows[] = {
      {ui.centralwidget,
       {"#centralwidget{background:#1AA3BB;}", "#card{background:white;border-radius:16px;}",
        "QLabel{background-color:transparent;color:#6B7280;font:9pt \"Arial Rounded MT\";}",
        "QPushButton{background:#EF4444;color:white;border:none;border-radius:18px;padding:8px 18px;"
        "font:10pt \"Arial Rounded MT\";}",
        "QPushButton:hover{background:#DC2626;}", "QPushButton:pressed{background:#B91C1C;}"}},
      {ui.logoLabel, {"background:transparent;"}},
      {ui.tableHeaderLabel, {"color:#111827;font:14pt \"Arial Rounded MT\";"}},
      {ui.returnPushButton,
       {"QPushButton{background:#6B7280;color:white;border:none;border-radius:18px;padding:8px 18px;"
        "font:10pt \"Arial Rounded MT\";text-align:center;}",
        "QPushButton:hover{background:#4B5563;}"}},
      {ui.addClientPushButton, {"background:#1AA3BB;color:black;", "QPushButton:hover{background:#0F8FA3;}"}},
      {ui.clientEmailLineEdit,
       {"QLineEdit{padding:8px 12px;border:1px solid #D1D5DB;border-radius:8px;background:white;color:#111827;",
        "QLineEdit:focus{border:1px solid #60A5FA;}"}},
      {ui.licenseTableWidget,
       {"alternate-background-color:#F9FAFB;", "selection-background-color:#DBEAFE;", "QTableWidget::item{padding:8px;}",
        "QTableWidget QHeaderView::section{background:#F3F4F6;color:#374151;padding:8px 10px;border:none;"
        "border-bottom:1px solid #E5E7EB;font:10pt \"Arial Rounded MT\";}",
        "QTableWidget QHeaderView::section:first{border-top-left-radius:8px;}",
        "QTableWidget QHeaderView::section:last{border-top-right-radius:8px;}",
        "QTableWidget QTableCornerButton::section{background:#F3F4F6;border:none;border-bottom:1px solid #E5E7EB;}"}},
  };
  for (const Row& row : rows) {
    for (const QString& part : row.parts) {
      EXPECT_TRUE(row.widget->styleSheet().contains(part))
          << row.widget->objectName().toStdString() << " lacks " << part.toStdString();
    }
  }
}

TEST_F(ClientManagerFormTest, AddRowKeepsItsGapWhenTheFieldsAreHidden) {
  // Showing the window and handling pending events lets the layouts assign real positions; before
  // that, the x values compared below would not be meaningful.
  window.show();
  QCoreApplication::processEvents();
  // Both this edge and the button's geometry are in addUserRow's coordinates, so they can be
  // subtracted. QRect::right() is the last pixel inside a rectangle, and with both sides measured
  // that way the difference is the exact gap.
  const int row_right = ui.addUserRow->contentsRect().right();
  EXPECT_LT(ui.clientNameLineEdit->x(), ui.clientEmailLineEdit->x());
  EXPECT_LT(ui.clientEmailLineEdit->x(), ui.addClientPushButton->x());
  // The 40 comes from the fixed spacer that ends the row; bottomLayout's right margin is 0 and
  // adds nothing. If the row ended at pixel 903, the button would end at 863.
  EXPECT_EQ(row_right - ui.addClientPushButton->geometry().right(), 40);

  ui.clientNameLineEdit->hide();
  ui.clientEmailLineEdit->hide();
  // Hiding a widget only schedules a new layout pass. activate() runs it at once, so the check
  // below sees the positions without the two fields.
  ui.bottomLayout->activate();
  EXPECT_EQ(row_right - ui.addClientPushButton->geometry().right(), 40);
}

TEST_F(ClientManagerFormTest, LaterLabelsAndButtonsTakeTheWindowDefaults) {
  // Neither widget gets a style sheet of its own. Their look comes from the type rules for QLabel
  // and QPushButton on centralwidget, which Qt applies to descendants, including those added after
  // setupUi.
  auto* label = new QLabel("note", ui.card);
  auto* button = new QPushButton("Delete", ui.card);
  ui.cardCol->addWidget(label);
  ui.cardCol->addWidget(button);
  const cv::Mat image = formtest::screenshot(&window, "client_manager_window_defaults");
  ASSERT_FALSE(image.empty());
  // Together with the 14 added below, the sample lies 18 pixels from the left edge at mid height,
  // level with the end of the 18px corner radius. The matrix is indexed by row first, hence y
  // before x.
  const QPoint in_button = button->mapTo(&window, QPoint(4, button->height() / 2));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_button.y(), in_button.x() + 14), "#EF4444"));
  // Read after the screenshot, because a style sheet colour reaches the palette when the widget is
  // polished, not when it is constructed.
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor("#6B7280"));
}

TEST(ClientManagerFormNaming, NamedWindowKeepsItsNameAndTextsUseTheFixedContext) {
  formtest::ensure_application();
  formtest::RecordingTranslator translator;
  QCoreApplication::installTranslator(&translator);
  QMainWindow window;
  // Named before setupUi so that the test can tell a kept name from the form's default one.
  window.setObjectName("clients");
  Ui_ClientManagerWindow ui;
  ui.setupUi(&window);
  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(window.objectName(), "clients");
  // The list is compared in recorded order. "Client Name" occurs twice, once as the field's
  // placeholder and once as a column header. Lookups use the fixed context, not the window's name
  // "clients".
  EXPECT_EQ(translator.of_context("ClientManagerWindow"),
            QStringList({QString::fromUtf8("Kestrovia \u2014 Client Manager"), "Client Manager", "Close", "Client Name",
                         "Email Address", "Add User +", "Client Name", "Email", "Delete User"}));
  EXPECT_FALSE(translator.disambiguated_contexts.contains("ClientManagerWindow"));
}

TEST_F(ClientManagerFormTest, ScreenshotShowsTealPageWhiteCardAndTableHeader) {
  const cv::Mat image = formtest::screenshot(&window, "client_manager_window");
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.cols, 1000);
  EXPECT_EQ(image.rows, 640);
  // Pixel (8, 8) lies inside rootLayout's 24-pixel margin, so it shows the page and not the card.
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(8, 8), "#1AA3BB"));
  // Ten pixels down is still within the card's 24-pixel top margin, above any child, and the
  // horizontal middle keeps clear of the rounded corners.
  const QPoint in_card = ui.card->mapTo(&window, QPoint(ui.card->width() / 2, 10));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_card.y(), in_card.x()), "#FFFFFF"));
  QHeaderView* header = ui.licenseTableWidget->horizontalHeader();
  // Two pairs of 24-pixel margins leave 1000 - 96 = 904 pixels for the table, so this point is
  // near x = 884, inside the third 300-pixel column, which spans 600 to 899.
  const QPoint in_header = header->mapTo(&window, QPoint(header->width() - 20, header->height() / 2));
  EXPECT_TRUE(formtest::near_colour(image.at<cv::Vec3b>(in_header.y(), in_header.x()), "#F3F4F6"));
}

}  // namespace
