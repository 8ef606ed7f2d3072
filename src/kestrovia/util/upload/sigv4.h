// AWS Signature Version 4 for requests to S3 (header form, signed payload hash).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::aws {

struct Credentials {
  std::string access_key_id;
  std::string secret_key;
  std::string session_token;  // empty for long-term keys
};

std::string sha256_hex(std::string_view data);
// SHA-256 of a file's bytes, read in pieces; throws std::runtime_error when it cannot be read.
std::string sha256_hex_of_file(const std::filesystem::path& path);
std::vector<std::uint8_t> hmac_sha256(std::string_view key, std::string_view data);

// "20250307T140509Z": the request time in UTC, whole seconds.
std::string amz_timestamp(std::chrono::system_clock::time_point t);

// RFC 3986 percent-encoding of everything but unreserved characters; '/' is kept when
// `keep_slash` (an S3 object path is encoded once, segment by segment).
std::string uri_encode(std::string_view text, bool keep_slash);

struct SigningRequest {
  std::string method;          // "PUT"
  std::string canonical_path;  // already encoded, e.g. "/bucket/uploads/a.csv"
  std::string canonical_query; // already sorted and encoded; empty when none
  // Headers to sign (names in any case); "host" must be among them.
  std::map<std::string, std::string> headers;
  std::string payload_sha256;  // hex
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;       // hex
  std::string authorization;   // value of the Authorization header
};

// Signs with the scope <date>/<region>/<service>/aws4_request. The request's headers must
// already hold x-amz-date (equal to amz_timestamp(t)) and, with a session token,
// x-amz-security-token.
Signature sign_v4(const SigningRequest& request, const Credentials& credentials,
                  std::string_view region, std::string_view service,
                  std::chrono::system_clock::time_point t);

}  // namespace kestrovia::aws
