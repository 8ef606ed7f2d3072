/*
 * Shows client accounts in a table and adds or deletes them, sending the remote calls to a
 * background worker and handling their answers in the window. Construction loads the list and,
 * once that answer has been handled, looks up the clinician's e-mail address with the token the
 * load left in client_api, so the order of the two matters. A successful add or delete ends in a
 * fresh load, which replaces client_api and rebuilds the table. busy_ spans such a chain of calls:
 * it goes up before a call starts and comes down in the handler that ends the chain.
 */
#include "main/client_manager_window.h"

#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidgetItem>

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "gui/form_support.h"
#include "main/background_call.h"
#include "main/client_account_values.h"
#include "main/guarded.h"

namespace kestrovia::app {

// What a load brought back: the API object after the refresh (holding the new access token,
// or the old one when the refresh failed), the records handed on, and the failure, if any.
struct ClientManagerWindow::ListAnswer {
  client_api::ClientApi api;
  std::vector<client_api::ClientRecord> records;
  std::optional<std::string> failure;
};

namespace {

const int kRowHeight = 40;
const int kTextColumnWidth = 300;

// A missing key gives an empty string, so a gap in the credentials raises no error here.
std::string value_of(const UserCredentials& user_credentials, const char* key) {
  auto it = user_credentials.find(key);
  return it == user_credentials.end() ? std::string() : it->second;
}

QFont cell_font() { return QFont(QStringLiteral("Arial Rounded MT"), 10); }

QString delete_button_sheet() {
  return QStringLiteral(
             "QPushButton{background-color:#dc3545;color:white;border:none;padding:2px 4px;border-radius:5px;%1}\n"
             "QPushButton:hover{background-color:#c4313f;}\n"
             "QPushButton:pressed{background-color:#a62a35;}")
             .arg(gui::font_rule(10)) +
         gui::disabled_fill_rule();
}

// Texts that come from outside (the client API, the identity provider) are shown as they are.
void show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const std::string& text) {
  QMessageBox box(icon, title, QString::fromStdString(text), QMessageBox::Ok, parent);
  // QMessageBox guesses the format by default and would render text that looks like HTML as rich
  // text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Empty means success. A failed outcome gives a text in either case: what() for a std::exception,
// a fixed phrase for anything else that was thrown.
template <typename Result>
std::optional<std::string> failure_of(const Outcome<Result>& outcome) {
  if (outcome.ok()) return std::nullopt;
  try {
    std::rethrow_exception(outcome.error());
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

}  // namespace

// The environment parameter has been moved from by the time client_api is built, so that
// initializer reads environment_. It and region_name must stay declared before the members built
// from them.
ClientManagerWindow::ClientManagerWindow(UserCredentials user_credentials, Environment environment, QWidget* parent)
    : QMainWindow(parent),
      environment_(std::move(environment)),
      clinician_username(value_of(user_credentials, "username")),
      region_name(value_of(user_credentials, "region_name")),
      app_client_ID(value_of(user_credentials, "app_client_ID")),
      refresh_token(value_of(user_credentials, "refresh_token")),
      client(region_name),
      client_api(environment_->client_api, value_of(user_credentials, "access_token")) {
  ui.setupUi(this);
  setWindowTitle(QStringLiteral("Kestrovia Client Manager"));
  setWindowIcon(QIcon(gui::bundled_path("applogo.ico")));
  connect(ui.addClientPushButton, &QPushButton::clicked, this, guard("Add User +", [this](auto&&...) { add_client(); }));
  connect(ui.returnPushButton, &QPushButton::clicked, this, guard("Close", [this](auto&&...) { go_back(); }));
  // add_client() generates the name and the address, so the form's fields for them are not used.
  ui.clientNameLineEdit->hide();
  ui.clientEmailLineEdit->hide();
  // The look-up runs after a failed load too, and its handler is what ends the busy state set by
  // the load.
  load_clients_then([this] { _load_clinician_email(); });
}

ClientManagerWindow::~ClientManagerWindow() = default;

// Tests only for an '@': "a@b" passes, while "ab" or an address not yet looked up does not.
bool ClientManagerWindow::can_add_clients() const {
  return clinician_email && clinician_email->find('@') != std::string::npos;
}

// Going idle enables "Add User +" only if clinician_email is usable at that moment, so the address
// has to be stored before set_busy(false) is called.
void ClientManagerWindow::set_busy(bool busy) {
  busy_ = busy;
  ui.addClientPushButton->setEnabled(!busy && can_add_clients());
  QTableWidget* table = ui.licenseTableWidget;
  for (int row = 0; row < table->rowCount(); ++row) {
    // Column 2 holds a container widget around the button, hence the search among its children.
    if (QWidget* cell = table->cellWidget(row, 2)) {
      for (QPushButton* button : cell->findChildren<QPushButton*>()) button->setEnabled(!busy);
    }
  }
}

void ClientManagerWindow::load_clients() {
  load_clients_then([this] { set_busy(false); });
}

// Only raises the busy state. `after` must lead to set_busy(false), directly or through another
// call, or the buttons stay disabled.
void ClientManagerWindow::load_clients_then(std::function<void()> after) {
  set_busy(true);
  run_in_background(
      this, "load clients",
      [api = client_api, region = region_name, app_client = app_client_ID, refresh = refresh_token,
       clinician = clinician_username]() mutable {
        // The task works on its own copy of the API object and moves it into the answer, which is
        // how a refreshed access token gets back to the window. The move out of the capture is why
        // the lambda is mutable.
        ListAnswer answer{std::move(api), {}, std::nullopt};
        try {
          answer.api.refresh_and_list(region, app_client, refresh, clinician,
                                      [&answer](const client_api::ClientRecord& record) { answer.records.push_back(record); });
        } catch (const std::exception& error) {
          // Caught here and not left to the outcome, because a failed outcome would carry neither
          // the API object nor the records received before the failure.
          answer.failure = error.what();
        }
        return answer;
      },
      [this, after = std::move(after)](const Outcome<ListAnswer>& outcome) {
        // Guarded on its own, so that an exception while filling the table or showing a box cannot
        // keep after() from running.
        guarded("load clients", [&] {
          if (outcome.ok()) {
            show_list_answer(outcome.value());
          } else {
            show_box(this, QMessageBox::Critical, QStringLiteral("Error"), failure_of(outcome).value_or(""));
          }
        });
        after();
      });
}

void ClientManagerWindow::show_list_answer(const ListAnswer& answer) {
  // Taken over before anything else and also after a failure, so that later calls use the API
  // object this load returned.
  client_api = answer.api;
  QTableWidget* table = ui.licenseTableWidget;
  // Dropping the rows also deletes their items and Delete buttons. This happens on a failed load
  // too: if two records arrived before the failure, the table then shows those two.
  table->setRowCount(0);
  for (std::size_t i = 0; i < answer.records.size(); ++i) add_client_row(static_cast<int>(i), answer.records[i]);
  if (answer.failure) {
    show_box(this, QMessageBox::Critical, QStringLiteral("Error"), *answer.failure);
    return;
  }
  table->setColumnWidth(0, kTextColumnWidth);
  table->setColumnWidth(1, kTextColumnWidth);
  table->setHorizontalHeaderItem(0, new QTableWidgetItem(QStringLiteral("Client ID")));
  table->setHorizontalHeaderItem(1, new QTableWidgetItem(QStringLiteral("Username")));
  // The last column is left out: with three columns, 0 and 1 are aligned. A column without a
  // header item gives null and is skipped.
  for (int column = 0; column < table->columnCount() - 1; ++column) {
    if (QTableWidgetItem* header = table->horizontalHeaderItem(column)) {
      header->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
  }
}

// `row` must be the current row count, as in the loop of show_list_answer() that passes 0, 1, 2
// and so on to an emptied table.
void ClientManagerWindow::add_client_row(int row, const client_api::ClientRecord& record) {
  QTableWidget* table = ui.licenseTableWidget;
  table->insertRow(row);
  const auto cell = [](const std::string& text) {
    // The three blanks indent the text inside the cell. They are part of the item's text, so
    // _next_client_number() reads them as well.
    auto* item = new QTableWidgetItem(QStringLiteral("   ") + QString::fromStdString(text));
    item->setFont(cell_font());
    return item;
  };
  table->setItem(row, 0, cell(record.name));
  table->setItem(row, 1, cell(record.username));
  table->setRowHeight(row, kRowHeight);

  auto* container = new QWidget;
  auto* layout = new QHBoxLayout(container);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setAlignment(Qt::AlignCenter);
  auto* button = new QPushButton(QStringLiteral("Delete"), container);
  button->setObjectName(QStringLiteral("deleteClientPushButton"));
  button->setStyleSheet(delete_button_sheet());
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  button->setMinimumSize(80, 22);
  // During a load the rows are built while busy_ is still set, so the button starts disabled and
  // the closing set_busy(false) enables it.
  button->setEnabled(!busy_);
  layout->addWidget(button);
  // The row's own values, copied into the handler.
  connect(button, &QPushButton::clicked, this,
          guard("Delete", [this, username = record.username, name = record.name](auto&&...) { delete_client(username, name); }));
  // The table takes ownership of the container, and with it of the layout and the button.
  table->setCellWidget(row, 2, container);
}

void ClientManagerWindow::_load_clinician_email() {
  set_busy(true);
  run_in_background(
      this, "e-mail look-up",
      [client = client, token = client_api.access_token()] { return client.get_user_email(token); },
      [this](const Outcome<std::optional<std::string>>& outcome) {
        guarded("e-mail look-up", [&] {
          // A failed look-up and an account without an address both end as an empty value; the
          // reason shown below tells them apart.
          clinician_email = outcome.ok() ? outcome.value() : std::nullopt;
          if (can_add_clients()) return;
          const std::string reason =
              outcome.ok() ? "your account has no usable e-mail address" : failure_of(outcome).value_or("");
          show_box(this, QMessageBox::Critical, QStringLiteral("Error"),
                   "Could not read your e-mail address, so no client can be added: " + reason);
        });
        // Outside the guarded block, so the Delete buttons come back even if showing the box
        // fails.
        set_busy(false);
      });
}

// Works from the names in the table and makes no request, so the list has to be loaded first.
long long ClientManagerWindow::_next_client_number() const {
  QStringList texts;
  const QTableWidget* table = ui.licenseTableWidget;
  for (int row = 0; row < table->rowCount(); ++row) {
    if (const QTableWidgetItem* item = table->item(row, 0)) texts << item->text();
  }
  return next_client_number(texts);
}

void ClientManagerWindow::add_client() {
  // The buttons are disabled while busy; this also covers a direct call of this public method.
  if (busy_) return;
  const std::string name = client_display_name(_next_client_number());
  // The exception ends in the guard around the button's handler, which writes it to standard
  // error. Everything that can throw before the call comes ahead of set_busy(true), so there is no
  // busy state to undo.
  if (!clinician_email) throw std::runtime_error("the clinician's e-mail address is unknown");
  const std::string email = client_email_address(*clinician_email, name);
  const std::string username = _generate_client_username();
  std::string password = generate_password();
  set_busy(true);
  run_in_background(
      this, "Add User +",
      [api = client_api, email, username, name, password = std::move(password), clinician = clinician_username] {
        api.create_client(email, username, name, password, clinician);
      },
      [this](const Outcome<std::monostate>& outcome) {
        const std::optional<std::string> failure = failure_of(outcome);
        if (!failure) {
          // The busy state stays up and is handed to the reload, which ends it. A failure starts
          // no reload and so has to end it below.
          load_clients();
          return;
        }
        guarded("Add User +", [&] { show_box(this, QMessageBox::Critical, QStringLiteral("Creation Failed"), *failure); });
        set_busy(false);
      });
}

void ClientManagerWindow::delete_client(const std::string& client_username, const std::string& client_name) {
  if (busy_) return;
  QMessageBox question(QMessageBox::Question, QStringLiteral("Delete Client"),
                       QStringLiteral("Delete the client \"%1\" with the user name \"%2\"? This cannot be undone.")
                           .arg(QString::fromStdString(client_name), QString::fromStdString(client_username)),
                       QMessageBox::Yes | QMessageBox::No, this);
  question.setTextFormat(Qt::PlainText);
  // Enter, Escape and closing the box all count as No, so only a deliberate Yes deletes.
  question.setDefaultButton(QMessageBox::No);
  question.setEscapeButton(QMessageBox::No);
  if (question.exec() != QMessageBox::Yes) return;
  set_busy(true);
  // The task and its handler hold copies of the user name: the reference can point into the
  // clicked button's handler, which the reload destroys together with its row.
  run_in_background(
      this, "Delete", [api = client_api, client_username] { api.delete_client(client_username); },
      [this, client_username](const Outcome<std::monostate>& outcome) {
        const std::optional<std::string> failure = failure_of(outcome);
        if (!failure) {
          // The box blocks until it is dismissed, and the reload starts after that. Guarding it
          // means the deleted row is reloaded away even if the box fails.
          guarded("Delete", [&] {
            show_box(this, QMessageBox::Information, QStringLiteral("Success"),
                     "User " + client_username + " deleted successfully.");
          });
          load_clients();
          return;
        }
        guarded("Delete", [&] { show_box(this, QMessageBox::Critical, QStringLiteral("Deletion Failed"), *failure); });
        set_busy(false);
      });
}

void ClientManagerWindow::go_back() { close(); }

}  // namespace kestrovia::app
