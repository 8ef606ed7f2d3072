// Blocking HTTP(S) requests over libcurl, as the cloud clients need them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::aws {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is streamed from this file instead of `body`.
  std::optional<std::filesystem::path> body_file;
  // Whole-request limit for small calls; none for file transfers, which instead fail when
  // no byte moves for `stall_limit`.
  std::optional<std::chrono::seconds> timeout = std::chrono::seconds(60);
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds stall_limit{60};
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Performs the request; only http and https are allowed, redirects are not followed and
// TLS peers are verified. A transport failure (no connection, time-out, unreadable body
// file) throws ServiceError with the code "NetworkFailure" and HTTP status 0; an HTTP error
// status is returned, not thrown.
HttpResponse perform(const HttpRequest& request);

}  // namespace kestrovia::aws
