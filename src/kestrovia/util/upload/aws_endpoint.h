// Service endpoints, overridable through the environment as the AWS SDKs allow.
#pragma once

#include <string>
#include <string_view>

namespace kestrovia::aws {

struct Endpoint {
  std::string base_url;  // scheme and authority, no trailing slash: "https://s3.eu-west-1.amazonaws.com"
  bool custom = false;   // true when it came from the environment
};

// `service_env_name` is the SDKs' service identifier in upper case with blanks as
// underscores ("COGNITO_IDENTITY_PROVIDER", "COGNITO_IDENTITY", "S3"). Order:
// AWS_ENDPOINT_URL_<service_env_name>, then AWS_ENDPOINT_URL, then
// "https://<default_host_prefix>.<region>.amazonaws.com". An empty variable counts as unset.
// Throws std::invalid_argument for an override that is not an http or https URL.
Endpoint resolve_endpoint(std::string_view service_env_name, std::string_view default_host_prefix,
                          std::string_view region);

// The host (and port, when given) of an endpoint URL, as the Host header carries it.
std::string host_of(std::string_view base_url);

}  // namespace kestrovia::aws
