/*
 * Computes the hashes, encodings and signature of an AWS request. sign_v4 normalises the headers,
 * joins the request into one canonical text, hashes that into the string to sign, and signs it
 * with a key derived from date, region and service. A single differing byte in these texts gives
 * another signature, so order, letter case and line breaks matter throughout. sha256_hex_of_file
 * supplies a payload hash that the caller puts into the request beforehand.
 */
#include "kestrovia/util/upload/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kestrovia::aws {
namespace {

// Writes the high four bits first: the byte 0xAF becomes "af". The signature format expects lower
// case here, unlike the upper-case digits in uri_encode.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) { return to_hex(bytes.data(), bytes.size()); }

std::string_view as_view(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Trims both ends and collapses inner runs of blanks to one, as the canonical form asks.
std::string canonical_header_value(std::string_view value) {
  std::string out;
  bool in_blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      in_blank = true;
      continue;
    }
    // A blank is written only once another character follows, and not at the start, so "  a \t b "
    // becomes "a b".
    if (in_blank && !out.empty()) out.push_back(' ');
    in_blank = false;
    out.push_back(c);
  }
  return out;
}

// Lets unique_ptr free the context also when an exception leaves sha256_hex_of_file.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest unavailable");
  }
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count. A
    // file of 70,000 bytes is hashed as 65,536 and then 4,464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop; bad() singles out a read error, which would
  // otherwise yield the hash of a partial file.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return to_hex(digest, size);
}

// Returns the 32 raw bytes, not hex, because sign_v4 uses them as the next key. The buffer starts
// at OpenSSL's largest digest size and is cut to the length HMAC reports.
std::vector<std::uint8_t> hmac_sha256(std::string_view key, std::string_view data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  out.resize(size);
  return out;
}

std::string amz_timestamp(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Sixteen characters, as in "20250307T140509Z", and the terminating zero.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a digit index of 0 to 15. A space becomes "%20", and
  // a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

Signature sign_v4(const SigningRequest& request, const Credentials& credentials,
                  std::string_view region, std::string_view service,
                  std::chrono::system_clock::time_point t) {
  const std::string timestamp = amz_timestamp(t);
  const std::string date = timestamp.substr(0, 8);

  std::map<std::string, std::string> headers;  // sorted by lower-case name
  // Names that differ only in case fall together here, and the one later in the request's map
  // order wins.
  for (const auto& [name, value] : request.headers) headers[lower(name)] = canonical_header_value(value);
  if (!headers.contains("host")) throw std::invalid_argument("the host header must be signed");

  Signature s;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!s.signed_headers.empty()) s.signed_headers += ";";
    s.signed_headers += name;
  }
  // canonical_headers already ends with a line break, so the "\n" after it makes the blank line
  // that the format requires before the signed names.
  s.canonical_request = request.method + "\n" + request.canonical_path + "\n" + request.canonical_query +
                        "\n" + canonical_headers + "\n" + s.signed_headers + "\n" + request.payload_sha256;

  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  s.string_to_sign = "AWS4-HMAC-SHA256\n" + timestamp + "\n" + scope + "\n" + sha256_hex(s.canonical_request);

  // Each result is the key of the next step, so the order is fixed and the final key fits one
  // date, region and service. as_view only borrows the current key; the assignment replaces it
  // after hmac_sha256 has returned.
  auto key = hmac_sha256("AWS4" + credentials.secret_key, date);
  key = hmac_sha256(as_view(key), region);
  key = hmac_sha256(as_view(key), service);
  key = hmac_sha256(as_view(key), "aws4_request");
  s.signature = to_hex(hmac_sha256(as_view(key), s.string_to_sign));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                    ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  return s;
}

}  // namespace kestrovia::aws
