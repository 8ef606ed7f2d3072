// The clinician's client accounts: list (after refreshing the access token), create, delete.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace kestrovia::client_api {

// Scheme and host of each endpoint, no trailing slash ("https://host").
struct ClientApiSettings {
  std::string list_base;
  std::string create_base;
  std::string delete_base;

  // The hosts the application was built with, over https.
  static ClientApiSettings deployed();

  // deployed(), or all three endpoints at the base URL named by KESTROVIA_CLIENT_API_URL
  // (an empty value counts as unset). Throws std::invalid_argument for a value that is not
  // an http or https URL of a host (no user part, query or fragment), or that asks for
  // plain http to a host other than the loopback one (localhost, 127.0.0.0/8, [::1]).
  static ClientApiSettings from_environment();
};

struct ClientRecord {
  std::string username;
  std::string name;
};

// Every failure of an operation, carrying the one text the caller shows.
class ClientApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Holds the access token of one client manager. Calls block; certificates are verified and
// each request is limited in time, failing like a network failure when that runs out.
class ClientApi {
 public:
  ClientApi(ClientApiSettings settings, std::string access_token);

  // Refreshes the access token at the user pool of `region_name` (kept at once, before the
  // list request), then lists the clinician's clients, handing each record to `each` in the
  // answer's order. A bad element fails the listing after the records before it were handed on.
  void refresh_and_list(const std::string& region_name, const std::string& app_client_ID,
                        const std::string& refresh_token, const std::string& clinician,
                        const std::function<void(const ClientRecord&)>& each);

  void create_client(const std::string& email, const std::string& username, const std::string& name,
                     const std::string& password, const std::string& clinician) const;

  void delete_client(const std::string& username) const;

  const std::string& access_token() const { return access_token_; }

 private:
  ClientApiSettings settings_;
  std::string access_token_;
};

}  // namespace kestrovia::client_api
