/*
 * Uploads one local file as one signed PUT request. prepare_put_object hashes the file, signs path
 * and headers, and fills the HTTP request from those same values; put_object checks the size
 * first, sends the request and turns a status outside 2xx into a ServiceError. The hash is taken
 * before the request is sent, so the file must stay unchanged until the upload ends.
 */
#include "kestrovia/util/upload/s3_client.h"

#include <cstdint>

#include "kestrovia/util/upload/aws_endpoint.h"
#include "kestrovia/util/upload/aws_error.h"

namespace kestrovia::aws {
namespace {

// 5 * 1,073,741,824 = 5,368,709,120 bytes. put_object compares with ">", so a file of exactly this
// size still goes out.
constexpr std::uintmax_t kSinglePutLimit = 5ull << 30;

// Plain text search for the first such element: "<Code>AccessDenied</Code>" gives "AccessDenied".
// A missing tag gives an empty string, entities stay undecoded, and an opening tag with attributes
// is not found.
std::string xml_element(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  auto start = xml.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  auto end = xml.find(close, start);
  return end == std::string::npos ? std::string{} : xml.substr(start, end - start);
}

}  // namespace

PreparedPut prepare_put_object(const std::string& region, const std::string& bucket, const std::string& key,
                               const std::filesystem::path& file, const Credentials& credentials,
                               std::chrono::system_clock::time_point now) {
  Endpoint endpoint = resolve_endpoint("S3", "s3", region);
  std::string base = endpoint.base_url;
  std::string path = "/" + uri_encode(key, true);
  if (endpoint.custom) {
    path = "/" + uri_encode(bucket, false) + path;
  } else {
    base = "https://" + bucket + ".s3." + region + ".amazonaws.com";
  }

  PreparedPut put;
  SigningRequest signing;
  signing.method = "PUT";
  signing.canonical_path = path;
  signing.payload_sha256 = sha256_hex_of_file(file);
  signing.headers = {{"host", host_of(base)},
                     {"x-amz-content-sha256", signing.payload_sha256},
                     {"x-amz-date", amz_timestamp(now)}};
  if (!credentials.session_token.empty()) signing.headers["x-amz-security-token"] = credentials.session_token;
  put.signature = sign_v4(signing, credentials, region, "s3", now);

  put.request.method = "PUT";
  put.request.url = base + path;
  for (const auto& [name, value] : signing.headers) {
    // The host was signed as host_of(base) and the URL starts with the same base, so it is not
    // repeated as a header.
    if (name != "host") put.request.headers.emplace_back(name, value);
  }
  put.request.headers.emplace_back("Authorization", put.signature.authorization);
  put.request.body_file = file;
  put.request.timeout.reset();
  return put;
}

void put_object(const std::string& region, const std::string& bucket, const std::string& key,
                const std::filesystem::path& file, const Credentials& credentials) {
  std::uintmax_t size = std::filesystem::file_size(file);
  if (size > kSinglePutLimit) {
    throw ServiceError("EntityTooLarge", file.filename().string() + " is larger than one upload may be", 0);
  }
  PreparedPut put = prepare_put_object(region, bucket, key, file, credentials, std::chrono::system_clock::now());
  HttpResponse response = perform(put.request);
  if (response.status >= 200 && response.status < 300) return;
  std::string code = xml_element(response.body, "Code");
  // An answer with no Code element, such as a 503 with an empty body, becomes "HTTP503".
  if (code.empty()) code = "HTTP" + std::to_string(response.status);
  throw ServiceError(code, xml_element(response.body, "Message"), response.status);
}

}  // namespace kestrovia::aws
