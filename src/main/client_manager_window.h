// The clinician's client manager: list, add and delete client accounts.
#pragma once

#include <QMainWindow>

#include <functional>
#include <optional>
#include <string>

#include "gui/new_client_manager.h"
#include "kestrovia/util/identity/identity_client.h"
#include "kestrovia/util/upload/session_upload.h"
#include "main/app_environment.h"
#include "main/client_api/client_api.h"

class QPushButton;

namespace kestrovia::app {

// Every call to the identity provider and the client API runs in the background; while one
// is under way (from construction until the first list and the e-mail look-up are handled,
// and from a press of Add or of a row's Delete until its reload is handled) "Add User +" and
// every row's Delete are disabled. "Add User +" stays disabled without a usable e-mail
// address of the clinician: a new client's address is made from it.
class ClientManagerWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Starts the first load, then the look-up of the clinician's e-mail address; the caller
  // shows the window.
  ClientManagerWindow(UserCredentials user_credentials, Environment environment, QWidget* parent = nullptr);
  ~ClientManagerWindow() override;

  // Refreshes the access token, lists the clients and rebuilds the table; a failure shows
  // the "Error" box.
  void load_clients();
  // Handler of "Add User +": creates a client account with generated values, then reloads.
  void add_client();
  // Handler of a row's Delete: asks first, then deletes and reloads after "Success".
  void delete_client(const std::string& client_username, const std::string& client_name);
  // Handler of "Close".
  void go_back();

 private:
  struct ListAnswer;
  // Starts a load; `after` runs once its answer (and any box) has been handled.
  void load_clients_then(std::function<void()> after);
  void show_list_answer(const ListAnswer& answer);
  void _load_clinician_email();
  long long _next_client_number() const;
  void add_client_row(int row, const client_api::ClientRecord& record);
  bool can_add_clients() const;
  void set_busy(bool busy);

  Ui_ClientManagerWindow ui;
  Environment environment_;
  std::string clinician_username;
  std::string region_name;
  std::string app_client_ID;
  std::string refresh_token;
  identity::IdentityClient client;
  // Holds the access token: the sign-in's at first, replaced by every refresh.
  client_api::ClientApi client_api;
  std::optional<std::string> clinician_email;
  bool busy_ = false;
};

}  // namespace kestrovia::app
