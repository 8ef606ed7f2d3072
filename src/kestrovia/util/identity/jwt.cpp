/*
 * Decodes JSON Web Tokens and checks their RS256 signatures with OpenSSL. decode_jwt only splits
 * and parses, so its claims are unproven; verify_rs256 builds on it, picks the key named by the
 * header from the key set, turns it into an OpenSSL key and checks the signature over the token's
 * original text. Bad input and failed checks are reported as TokenError, and OpenSSL objects are
 * held by smart pointers so that a throw frees them.
 */
#include "kestrovia/util/identity/jwt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

namespace kestrovia::identity {
namespace {

using nlohmann::json;

// The URL alphabet uses - and _ where plain base64 has + and /. The padding sign = also gives -1,
// so padded text is refused, as JWTs are written without it.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string base64url_decode(std::string_view text) {
  // Four characters carry three bytes, and a remainder of two or three carries one or two. A
  // single leftover character has only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw TokenError("token part has an impossible base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = base64url_value(c);
    if (value < 0) throw TokenError("token part is not base64url text");
    // Each character adds 6 bits, and a byte leaves as soon as 8 are waiting. "TWE" has the values
    // 19, 22 and 4: after W, 12 bits are held and "M" leaves; after E, 10 are held and "a" leaves,
    // with 2 filler bits dropped. Old bits shifted out of the top do no harm, since only the
    // newest are read.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

json parse_object_part(std::string_view part, const char* what) {
  // Bad JSON gives a discarded value instead of an exception, so it ends as TokenError in the
  // check below.
  json value = json::parse(base64url_decode(part), nullptr, false);
  if (!value.is_object()) throw TokenError(std::string("token ") + what + " is not a JSON object");
  return value;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::unique_ptr<BIGNUM, decltype(&BN_free)> big_number(const json& key, const char* member) {
  if (!key.contains(member) || !key[member].is_string()) {
    throw TokenError(std::string("signing key has no ") + member);
  }
  // JWK numbers are big-endian bytes, the order BN_bin2bn reads: the common exponent "AQAB"
  // decodes to 1, 0, 1, which is 65537. The result may be null if OpenSSL cannot allocate it;
  // rsa_public_key checks for that.
  std::string bytes = base64url_decode(key[member].get<std::string>());
  return {BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
          &BN_free};
}

Pkey rsa_public_key(const json& key) {
  auto n = big_number(key, "n");
  auto e = big_number(key, "e");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  // The builder only refers to the numbers it is given, so n and e must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  if (!n || !e || !builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    throw TokenError("signing key cannot be built");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                 &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                      &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    throw TokenError("signing key cannot be built");
  }
  // Ownership of the raw key passes to the smart pointer here; until then no path can throw with a
  // key already made.
  return Pkey(raw);
}

// Returns a reference into key_set, which must outlive its use. The first key with the wanted id
// decides: if it is unfit, the search fails and does not try later ones. kty is required, while
// alg and use are checked only when present.
const json& find_key(const json& key_set, const std::string& kid) {
  if (!key_set.is_object() || !key_set.contains("keys") || !key_set["keys"].is_array()) {
    throw TokenError("key set holds no keys");
  }
  for (const json& key : key_set["keys"]) {
    if (key.is_object() && key.value("kid", json()).is_string() && key["kid"] == kid) {
      if (key.value("kty", std::string()) != "RSA") throw TokenError("signing key is not an RSA key");
      if (key.contains("alg") && key["alg"] != "RS256") throw TokenError("signing key is not for RS256");
      if (key.contains("use") && key["use"] != "sig") throw TokenError("key is not a signing key");
      return key;
    }
  }
  throw TokenError("no signing key matches the token's key id");
}

}  // namespace

JwtParts decode_jwt(std::string_view token) {
  auto first = token.find('.');
  // Without a first dot, npos is passed on, so the next check handles both missing dots. It also
  // refuses a fourth part and empty parts, such as "a..c" or the unsigned form "a.b.".
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos || first == 0 ||
      second == first + 1 || second + 1 == token.size()) {
    throw TokenError("token is not three dot-separated parts");
  }
  JwtParts parts;
  parts.header = parse_object_part(token.substr(0, first), "header");
  parts.claims = parse_object_part(token.substr(first + 1, second - first - 1), "payload");
  parts.signature = base64url_decode(token.substr(second + 1));
  // The signature covers the encoded header and payload with the dot between them, so the original
  // text is kept; writing the parsed JSON out again could change its bytes.
  parts.signing_input = std::string(token.substr(0, second));
  return parts;
}

JwtParts verify_rs256(std::string_view token, const json& key_set) {
  JwtParts parts = decode_jwt(token);
  // Fixing the algorithm here keeps the token's own header from choosing a different check.
  if (parts.header.value("alg", json()) != "RS256") throw TokenError("token is not signed with RS256");
  if (!parts.header.contains("kid") || !parts.header["kid"].is_string()) throw TokenError("token names no key id");
  Pkey key = rsa_public_key(find_key(key_set, parts.header["kid"].get<std::string>()));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // For an RSA key OpenSSL uses PKCS #1 v1.5 padding by default, which together with SHA-256 is
  // what RS256 means.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    throw TokenError("signature check cannot start");
  }
  int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(parts.signature.data()),
                                 parts.signature.size(),
                                 reinterpret_cast<const unsigned char*>(parts.signing_input.data()),
                                 parts.signing_input.size());
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for an error, so
  // a plain test for non-zero would accept errors.
  if (verdict != 1) throw TokenError("token signature does not match its key");
  return parts;
}

}  // namespace kestrovia::identity
