/*
 * Builds the client manager window: a white card on a coloured background, holding a header row, a
 * row for adding a client, and an empty three-column table. setupUi creates the widgets from the
 * outside in, names and styles them, then calls retranslateUi for the texts and finally lets Qt
 * connect slots by object name. Style helpers at the top return sheet text built on the shared gui
 * functions. Object names matter beyond lookup, since both the sheets and the automatic
 * connections refer to them.
 */
#include "gui/new_client_manager.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMetaObject>
#include <QPixmap>
#include <QTableWidgetItem>

#include "gui/form_support.h"

namespace {

// Set on the central widget, this sheet reaches everything below it. The # selectors match object
// names, so renaming centralwidget or card loses its background. The red button look applies to
// buttons without a sheet of their own; where rules conflict, a widget's own sheet wins.
QString window_sheet() {
  return QStringLiteral(
             "#centralwidget{background:#1AA3BB;}\n"
             "#card{background:white;border-radius:16px;}\n"
             "QLabel{background-color:transparent;color:#6B7280;%1}\n"
             "QPushButton{background:#EF4444;color:white;border:none;border-radius:18px;padding:8px 18px;%2}\n"
             "QPushButton:hover{background:#DC2626;}\n"
             "QPushButton:pressed{background:#B91C1C;}")
             .arg(gui::font_rule(9), gui::font_rule(10)) +
         gui::disabled_fill_rule();
}

// The font text brings its own closing semicolon, so text-align can follow %3 directly.
QString pill_sheet(const char* background, const char* color, const char* hover) {
  return QStringLiteral(
             "QPushButton{background:%1;color:%2;border:none;border-radius:18px;padding:8px 18px;%3"
             "text-align:center;}\nQPushButton:hover{background:%4;}")
             .arg(QString::fromUtf8(background), QString::fromUtf8(color), gui::font_rule(10),
                  QString::fromUtf8(hover)) +
         gui::disabled_fill_rule();
}

// The marker %1 occurs twice, for cells and for header sections, and a single arg call replaces
// both, which keeps their fonts the same.
QString table_sheet() {
  return QStringLiteral(
             "QTableWidget{background:#FFFFFF;border:1px solid #E5E7EB;border-radius:8px;gridline-color:#F3F4F6;"
             "alternate-background-color:#F9FAFB;selection-background-color:#DBEAFE;selection-color:#111827;"
             "%1color:#111827;outline:0;}\n"
             "QTableWidget::viewport{background:#FFFFFF;border:1px solid #E5E7EB;border-radius:8px;}\n"
             "QTableWidget::item{padding:8px;}\n"
             "QTableWidget::item:selected{background:#DBEAFE;color:#111827;}\n"
             "QTableWidget QHeaderView::section{background:#F3F4F6;color:#374151;padding:8px 10px;border:none;"
             "border-bottom:1px solid #E5E7EB;%1}\n"
             "QTableWidget QHeaderView::section:first{border-top-left-radius:8px;}\n"
             "QTableWidget QHeaderView::section:last{border-top-right-radius:8px;}\n"
             "QTableWidget QTableCornerButton::section{background:#F3F4F6;border:none;border-bottom:1px solid #E5E7EB;}")
      .arg(gui::font_rule(10));
}

// The row becomes the field's parent and so deletes it. Fields appear from left to right in the
// order of these calls.
QLineEdit* make_entry(QFrame* row, QHBoxLayout* layout, const char* name) {
  auto* field = new QLineEdit(row);
  field->setObjectName(name);
  field->setMinimumSize(QSize(300, 36));
  field->setStyleSheet(gui::text_field_sheet("8px 12px"));
  layout->addWidget(field);
  return field;
}

}  // namespace

void Ui_ClientManagerWindow::setupUi(QMainWindow* ClientManagerWindow) {
  // Passing false leaves the window resizable, so 1000 by 640 is only its starting size.
  gui::prepare_window(ClientManagerWindow, "ClientManagerWindow", 1000, 640, false);

  centralwidget = new QWidget(ClientManagerWindow);
  centralwidget->setObjectName("centralwidget");
  centralwidget->setStyleSheet(window_sheet());
  // Constructing a layout with a widget as its parent also installs it on that widget, so no
  // setLayout call follows.
  rootLayout = new QVBoxLayout(centralwidget);
  rootLayout->setObjectName("rootLayout");
  rootLayout->setContentsMargins(24, 24, 24, 24);
  card = new QFrame(centralwidget);
  card->setObjectName("card");
  card->setFrameShape(QFrame::NoFrame);
  cardCol = new QVBoxLayout(card);
  cardCol->setObjectName("cardCol");
  cardCol->setContentsMargins(24, 24, 24, 24);

  // Header row: logo, title, Close.
  headerRow = new QFrame(card);
  headerRow->setObjectName("headerRow");
  headerRow->setFrameShape(QFrame::NoFrame);
  headerLayout = new QHBoxLayout(headerRow);
  headerLayout->setObjectName("headerLayout");
  headerLayout->setContentsMargins(0, 0, 0, 12);
  logoLabel = new QLabel(headerRow);
  logoLabel->setObjectName("logoLabel");
  logoLabel->setMaximumSize(QSize(45, 45));
  logoLabel->setAutoFillBackground(false);
  logoLabel->setStyleSheet(QStringLiteral("background:transparent;"));
  logoLabel->setPixmap(QPixmap(gui::bundled_path("gui/logo_icon2.png")));
  // The pixmap is stretched to the label's size, which the maximum above keeps within 45 by 45
  // pixels.
  logoLabel->setScaledContents(true);
  headerLayout->addWidget(logoLabel);
  horizontalSpacer = new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
  headerLayout->addItem(horizontalSpacer);
  tableHeaderLabel = new QLabel(headerRow);
  tableHeaderLabel->setObjectName("tableHeaderLabel");
  // The label's own sheet overrides the grey colour and 9-point font that the window sheet gives
  // to labels. Without a selector, the declarations apply to this label directly.
  tableHeaderLabel->setStyleSheet(QStringLiteral("color:#111827;") + gui::font_rule(14));
  headerLayout->addWidget(tableHeaderLabel);
  // The expanding spacer takes up spare width and so holds the Close button at the right end of
  // the row.
  spHeader = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  headerLayout->addItem(spHeader);
  returnPushButton = new QPushButton(headerRow);
  returnPushButton->setObjectName("returnPushButton");
  returnPushButton->setMinimumSize(QSize(120, 36));
  returnPushButton->setStyleSheet(pill_sheet("#6B7280", "white", "#4B5563"));
  headerLayout->addWidget(returnPushButton);
  cardCol->addWidget(headerRow);

  // Add row: name, e-mail, add button.
  addUserRow = new QFrame(card);
  addUserRow->setObjectName("addUserRow");
  addUserRow->setFrameShape(QFrame::NoFrame);
  bottomLayout = new QHBoxLayout(addUserRow);
  bottomLayout->setObjectName("bottomLayout");
  bottomLayout->setContentsMargins(0, 12, 0, 0);
  spHeader_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  bottomLayout->addItem(spHeader_2);
  clientNameLineEdit = make_entry(addUserRow, bottomLayout, "clientNameLineEdit");
  clientEmailLineEdit = make_entry(addUserRow, bottomLayout, "clientEmailLineEdit");
  addClientPushButton = new QPushButton(addUserRow);
  addClientPushButton->setObjectName("addClientPushButton");
  addClientPushButton->setMinimumSize(QSize(160, 36));
  addClientPushButton->setStyleSheet(pill_sheet("#1AA3BB", "black", "#0F8FA3"));
  bottomLayout->addWidget(addClientPushButton);
  // Unlike the expanding spacer at the start of the row, this one is fixed and keeps a constant
  // gap to the right of the add button.
  spHeader_3 = new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
  bottomLayout->addItem(spHeader_3);
  cardCol->addWidget(addUserRow);

  // A fixed gap of 10 pixels separates the add row from the table, so extra window height goes
  // elsewhere in the card.
  verticalSpacer = new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed);
  cardCol->addItem(verticalSpacer);

  // Client table; the window fills its rows.
  licenseTableWidget = new QTableWidget(card);
  // The columns must exist before header items are set, as an item for a column out of range is
  // not stored.
  if (licenseTableWidget->columnCount() < 3) licenseTableWidget->setColumnCount(3);
  for (int column = 0; column < 3; ++column) {
    // The items start empty and belong to the table. retranslateUi writes through them, and
    // horizontalHeaderItem would return null for a column that had none.
    licenseTableWidget->setHorizontalHeaderItem(column, new QTableWidgetItem());
  }
  licenseTableWidget->setObjectName("licenseTableWidget");
  licenseTableWidget->setStyleSheet(table_sheet());
  licenseTableWidget->setFrameShape(QFrame::NoFrame);
  // Users cannot edit cells in place; code can still change them.
  licenseTableWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The second row colour comes from alternate-background-color in table_sheet.
  licenseTableWidget->setAlternatingRowColors(true);
  licenseTableWidget->setSelectionMode(QAbstractItemView::SingleSelection);
  licenseTableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
  licenseTableWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  licenseTableWidget->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  licenseTableWidget->setShowGrid(false);
  licenseTableWidget->setRowCount(0);
  licenseTableWidget->setColumnCount(3);
  // Three sections of 300 take 900 pixels. At the starting width, 1000 less the 24-pixel margins
  // on both sides of window and card leaves 904, so the columns just fit.
  licenseTableWidget->horizontalHeader()->setDefaultSectionSize(300);
  licenseTableWidget->verticalHeader()->setVisible(false);
  cardCol->addWidget(licenseTableWidget);

  rootLayout->addWidget(card);
  ClientManagerWindow->setCentralWidget(centralwidget);
  statusbar = new QStatusBar(ClientManagerWindow);
  statusbar->setObjectName("statusbar");
  ClientManagerWindow->setStatusBar(statusbar);

  // This has to follow the creation of the widgets and header items, because it dereferences them
  // without checks.
  retranslateUi(ClientManagerWindow);
  // Qt matches slots named on_<object name>_<signal> on the window with its named children, so
  // this must run after the names are set. Renaming a child silently drops such a connection.
  QMetaObject::connectSlotsByName(ClientManagerWindow);
}

// Changes texts only, so it can run again after a language change, but never before setupUi.
void Ui_ClientManagerWindow::retranslateUi(QMainWindow* ClientManagerWindow) {
  // The context string and the source text together form the lookup key. Without a matching
  // translation, the source text itself is shown.
  const auto tr = [](const char* text) {
    return QCoreApplication::translate("ClientManagerWindow", text, nullptr);
  };
  ClientManagerWindow->setWindowTitle(tr("Kestrovia \u2014 Client Manager"));
  logoLabel->setText(QString());
  tableHeaderLabel->setText(tr("Client Manager"));
  returnPushButton->setText(tr("Close"));
  clientNameLineEdit->setPlaceholderText(tr("Client Name"));
  clientEmailLineEdit->setPlaceholderText(tr("Email Address"));
  addClientPushButton->setText(tr("Add User +"));
  licenseTableWidget->horizontalHeaderItem(0)->setText(tr("Client Name"));
  licenseTableWidget->horizontalHeaderItem(1)->setText(tr("Email"));
  licenseTableWidget->horizontalHeaderItem(2)->setText(tr("Delete User"));
}
