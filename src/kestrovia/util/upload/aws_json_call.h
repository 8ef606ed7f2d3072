// Unsigned JSON 1.1 calls of the AWS services ("X-Amz-Target" style), shared by the clients
// of the Cognito services.
#pragma once

#include <string>

namespace kestrovia::aws {

// POSTs `body` with "X-Amz-Target: <target>" to the service's endpoint (resolve_endpoint) and
// returns the answer's text. A non-2xx answer throws ServiceError with the service's error
// code and message and the HTTP status; a transport failure throws ServiceError
// "NetworkFailure" with status 0 (perform).
std::string json_call(const std::string& service_env_name, const std::string& host_prefix,
                      const std::string& region, const std::string& target, const std::string& body);

}  // namespace kestrovia::aws
