/*
 * Sends one JSON request to a service and turns an answer outside 200 to 299 into a ServiceError.
 * json_call resolves the endpoint, lets perform do the transfer and returns the body unparsed, so
 * its shape is left for the caller to check. The error path looks for the code in the body first,
 * then in a header, and last makes one from the status.
 */
#include "kestrovia/util/upload/aws_json_call.h"

#include <nlohmann/json.hpp>

#include "kestrovia/util/upload/aws_endpoint.h"
#include "kestrovia/util/upload/aws_error.h"
#include "kestrovia/util/upload/http_client.h"

namespace kestrovia::aws {
namespace {

using nlohmann::json;

// "com.amazonaws.cognito#NotAuthorizedException" and "NotAuthorizedException:http://..."
// both name the code NotAuthorizedException.
std::string bare_code(std::string code) {
  // The colon is handled first because the text after it may hold a "#" of its own, which the
  // rfind below would otherwise take.
  if (auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

[[noreturn]] void throw_service_error(const HttpResponse& response) {
  std::string code;
  std::string message;
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, so
  // code and message stay empty.
  json body = json::parse(response.body, nullptr, false);
  if (body.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      if (body.contains(key) && body[key].is_string()) {
        code = body[key].get<std::string>();
        break;
      }
    }
    for (const char* key : {"message", "Message"}) {
      if (body.contains(key) && body[key].is_string()) {
        message = body[key].get<std::string>();
        break;
      }
    }
  }
  if (code.empty()) {
    // The key is lower case because perform stores header names that way.
    auto header = response.headers.find("x-amzn-errortype");
    if (header != response.headers.end()) code = header->second;
  }
  code = bare_code(code);
  // A 503 without any code is reported as "HTTP503".
  if (code.empty()) code = "HTTP" + std::to_string(response.status);
  throw ServiceError(code, message, response.status);
}

}  // namespace

std::string json_call(const std::string& service_env_name, const std::string& host_prefix,
                      const std::string& region, const std::string& target, const std::string& body) {
  Endpoint endpoint = resolve_endpoint(service_env_name, host_prefix, region);
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.base_url + "/";
  request.headers = {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}};
  request.body = body;
  HttpResponse response = perform(request);
  if (response.status < 200 || response.status >= 300) throw_service_error(response);
  return response.body;
}

}  // namespace kestrovia::aws
