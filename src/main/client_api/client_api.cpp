/*
 * Talks to the client account service over HTTP with JSON bodies. An operation builds its URL from
 * the matching base address, sends the held access token through send, and turns any status but
 * 200 into a ClientApiError with a text to show. Listing replaces the token first, and later
 * creates and deletes use whatever token is then held. The rest of the code checks the endpoint
 * override from the environment before it becomes a base address.
 */
#include "main/client_api/client_api.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "kestrovia/util/identity/identity_client.h"
#include "kestrovia/util/upload/http_client.h"
#include "kestrovia/util/upload/sigv4.h"

namespace kestrovia::client_api {
namespace {

using nlohmann::json;

// The token is the whole Authorization value, with no scheme word before it. The body is used for
// POST only. Exceptions from the transport become ClientApiError, while an answer with an error
// status is returned for the caller to judge.
aws::HttpResponse send(const std::string& method, const std::string& url, const std::string& access_token,
                       const std::string& body) {
  aws::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", access_token}};
  if (method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  try {
    return aws::perform(request);
  } catch (const std::exception& error) {
    throw ClientApiError(error.what());
  }
}

// A missing member yields an empty string; one that is present but not a string, null included,
// fails.
std::string text_member(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return {};
  if (!it->is_string()) throw ClientApiError(std::string("client record member ") + key + " is not text");
  return it->get<std::string>();
}

// The failure text of a refused create or delete.
std::string refusal_text(const aws::HttpResponse& response, const std::string& fallback) {
  json body;
  try {
    // An answer that is not JSON, such as a proxy's HTML page, makes the parser's own message the
    // failure text.
    body = json::parse(response.body);
  } catch (const json::exception& error) {
    return error.what();
  }
  if (!body.is_object()) return "the answer is not a JSON object";
  auto it = body.find("error");
  // A textual "error" is shown without quotes, any other JSON value in its serialised form.
  // Without the member the status leads the text, as in "500: Unknown error".
  if (it != body.end()) return it->is_string() ? it->get<std::string>() : it->dump();
  return std::to_string(response.status) + fallback;
}

const char* const kEndpointVariable = "KESTROVIA_CLIENT_API_URL";

// Compares ASCII ranges directly, so the locale has no influence. An empty text passes.
bool all_of_chars(std::string_view text, std::string_view allowed_extra) {
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && allowed_extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A dotted quad in 127.0.0.0/8.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    // The limit of three digits, tested before the conversion, keeps std::stoi from throwing on an
    // empty, non-numeric or huge part.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Exactly four parts are required, so the short form 127.1 is not taken as loopback.
  return parts == 4 && first == 127;
}

bool is_loopback(std::string_view host) {
  // Host names ignore case, so "LocalHost" counts too. The IPv6 form is compared with its
  // brackets, as checked_base_url passes it.
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "localhost" || lower == "[::1]" || is_ipv4_loopback(lower);
}

// The override checked and without trailing slashes.
std::string checked_base_url(std::string url) {
  // Returns the exception instead of throwing it, so each check below reads as a throw at its own
  // place.
  const auto invalid = [&url](const std::string& why) {
    return std::invalid_argument(std::string(kEndpointVariable) + " " + why + ": " + url);
  };
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) throw invalid("is not an http or https URL");
  // This view and those cut from it point into url, which must therefore stay unchanged until the
  // last check is done.
  const std::string_view rest = std::string_view(url).substr(https ? 8 : 7);
  // Endpoint paths are appended to the base, so after a "?" or "#" they would no longer be part of
  // the path.
  if (rest.find_first_of("?#") != std::string_view::npos) throw invalid("must not hold a query or fragment");
  // Ends at the first slash or at the end of the text; a path after the host is accepted and stays
  // in the base as a prefix.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) throw invalid("must not hold a user part");
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address holds colons itself, so the port is looked for only after the closing bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !all_of_chars(authority.substr(1, close - 1), ":.")) {
      throw invalid("names no valid host");
    }
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw invalid("names no valid host");
      port = authority.substr(close + 2);
      if (port.empty()) throw invalid("names no valid port");
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) throw invalid("names no valid port");
  }
  if (host.empty() || (!host.starts_with('[') && !all_of_chars(host, ".-"))) throw invalid("names no valid host");
  // An empty port means that none was given. Length and digits are tested before std::stoi, so the
  // conversion cannot throw; 65535 is the highest port.
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                        std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)) {
    throw invalid("names no valid port");
  }
  // Requests carry the access token, and creating a client also sends a password, so unencrypted
  // http must not leave the machine.
  if (!https && !is_loopback(host)) throw invalid("may use plain http only for a loopback host");
  while (url.ends_with('/')) url.pop_back();
  // The endpoint paths start with a slash, so a base that kept its own would give a double one.
  return url;
}

}  // namespace

ClientApiSettings ClientApiSettings::from_environment() {
  const char* value = std::getenv(kEndpointVariable);
  if (value == nullptr || *value == '\0') return deployed();
  const std::string base = checked_base_url(value);
  return {base, base, base};
}

ClientApiSettings ClientApiSettings::deployed() {
  return {std::string("https://") + KESTROVIA_CLIENT_API_LIST_HOST, std::string("https://") + KESTROVIA_CLIENT_API_CREATE_HOST,
          std::string("https://") + KESTROVIA_CLIENT_API_DELETE_HOST};
}

ClientApi::ClientApi(ClientApiSettings settings, std::string access_token)
    : settings_(std::move(settings)), access_token_(std::move(access_token)) {}

void ClientApi::refresh_and_list(const std::string& region_name, const std::string& app_client_ID,
                                 const std::string& refresh_token, const std::string& clinician,
                                 const std::function<void(const ClientRecord&)>& each) {
  try {
    // If the refresh throws, the assignment does not happen and the old token stays. Once it
    // succeeds, the new token is kept even if the listing then fails.
    access_token_ = identity::IdentityClient(region_name).refresh_access_token(app_client_ID, refresh_token);
  } catch (const std::exception& error) {
    throw ClientApiError(error.what());
  }
  aws::HttpResponse response = send(
      "GET", settings_.list_base + "/GetClinicianClients?clinician=" + aws::uri_encode(clinician, false),
      access_token_, "");
  if (response.status == 403) throw ClientApiError("Not authorized");
  if (response.status != 200) throw ClientApiError("Failed to retrieve clients: " + response.body);
  json list;
  try {
    list = json::parse(response.body);
  } catch (const json::exception& error) {
    throw ClientApiError(error.what());
  }
  if (!list.is_array()) throw ClientApiError("the client list is not a JSON array");
  for (const json& record : list) {
    if (!record.is_object()) throw ClientApiError("the client list holds an entry that is not an object");
    // Runs on the calling thread while the list is being walked; an exception thrown by the
    // callback ends the listing and reaches the caller unchanged.
    each({text_member(record, "username"), text_member(record, "name")});
  }
}

void ClientApi::create_client(const std::string& email, const std::string& username, const std::string& name,
                              const std::string& password, const std::string& clinician) const {
  // The ordered variant writes the members in the order they are added; plain json would sort them
  // by key.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["email"] = email;
  body["username"] = username;
  body["name"] = name;
  body["password"] = password;
  body["clinician"] = clinician;
  aws::HttpResponse response = send("POST", settings_.create_base + "/create-client", access_token_, body.dump());
  if (response.status != 200) throw ClientApiError(refusal_text(response, ": Unknown error occurred."));
}

void ClientApi::delete_client(const std::string& username) const {
  // Refused before any request is sent, so an empty name never reaches the service.
  if (username.empty()) throw ClientApiError("Client username not specified");
  json body = {{"username", username}};
  aws::HttpResponse response = send("POST", settings_.delete_base + "/delete-client", access_token_, body.dump());
  if (response.status != 200) throw ClientApiError(refusal_text(response, ": Unknown error"));
}

}  // namespace kestrovia::client_api
