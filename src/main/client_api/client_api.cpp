#include "main/client_api/client_api.h"

#include <nlohmann/json.hpp>

#include "kestrovia/util/identity/identity_client.h"
#include "kestrovia/util/upload/http_client.h"
#include "kestrovia/util/upload/sigv4.h"

namespace kestrovia::client_api {
namespace {

using nlohmann::json;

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
    body = json::parse(response.body);
  } catch (const json::exception& error) {
    return error.what();
  }
  if (!body.is_object()) return "the answer is not a JSON object";
  auto it = body.find("error");
  if (it != body.end()) return it->is_string() ? it->get<std::string>() : it->dump();
  return std::to_string(response.status) + fallback;
}

}  // namespace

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
    each({text_member(record, "username"), text_member(record, "name")});
  }
}

void ClientApi::create_client(const std::string& email, const std::string& username, const std::string& name,
                              const std::string& password, const std::string& clinician) const {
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
  if (username.empty()) throw ClientApiError("Client username not specified");
  json body = {{"username", username}};
  aws::HttpResponse response = send("POST", settings_.delete_base + "/delete-client", access_token_, body.dump());
  if (response.status != 200) throw ClientApiError(refusal_text(response, ": Unknown error"));
}

}  // namespace kestrovia::client_api
