/*
 * Chooses the base URL for a service call and extracts the host from such a URL. An override from
 * the environment has its scheme and host checked before its trailing slashes go, so a caller can
 * append a path that starts with "/".
 */
#include "kestrovia/util/upload/aws_endpoint.h"

#include <cstdlib>
#include <stdexcept>

namespace kestrovia::aws {
namespace {

std::string from_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string{} : std::string(value);
}

std::string_view after_scheme(std::string_view url) {
  auto pos = url.find("://");
  return pos == std::string_view::npos ? url : url.substr(pos + 3);
}

}  // namespace

std::string host_of(std::string_view base_url) {
  std::string_view rest = after_scheme(base_url);
  return std::string(rest.substr(0, rest.find('/')));
}

Endpoint resolve_endpoint(std::string_view service_env_name, std::string_view default_host_prefix,
                          std::string_view region) {
  std::string url = from_env("AWS_ENDPOINT_URL_" + std::string(service_env_name));
  if (url.empty()) url = from_env("AWS_ENDPOINT_URL");
  if (url.empty()) {
    return {"https://" + std::string(default_host_prefix) + "." + std::string(region) + ".amazonaws.com", false};
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    throw std::invalid_argument("endpoint override is not an http or https URL: " + url);
  }
  if (host_of(url).empty()) throw std::invalid_argument("endpoint override names no host: " + url);
  while (url.ends_with('/')) url.pop_back();
  return {url, true};
}

}  // namespace kestrovia::aws
