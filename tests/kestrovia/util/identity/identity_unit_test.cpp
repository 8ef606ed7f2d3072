// ID-token verification against keys made here, the role rule, and the remembered-username
// file read back from disk.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "kestrovia/util/identity/id_token.h"
#include "kestrovia/util/identity/jwt.h"
#include "kestrovia/util/identity/remembered_username.h"
#include "kestrovia/util/identity/signing_key_cache.h"

namespace kestrovia::identity {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tokens are built from scratch: Signer makes an RSA key, signs JSON claims and publishes the
// matching public key, so verification runs on real signatures without a network. The token tests
// start from one set of acceptable claims and change one thing at a time, with the clock passed in
// as a fixed number. The signing-key tests put a lambda in place of the download and count its
// calls. The file tests work in a temporary folder of their own and compare exact bytes and
// permission bits. The last test changes process environment variables and unsets each one again.
std::string base64url(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written are left in the buffer and shift out at the top; unsigned overflow is
    // well defined, and the mask of 63 keeps them out of the next character.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(buffer >> bits) & 63]);
    }
  }
  // Leftover bits are filled with zeros on the right and no '=' is added, as tokens require. The
  // single byte "M" (0x4D) gives 19, 'T', then leaves the bits 01, which become 010000 = 16, 'Q',
  // so the result is "TQ".
  if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

// Reads one number of the key as bytes with no leading zeros, the form a key set needs before
// base64url. The usual public exponent 65537 becomes the three bytes 01 00 01 and then "AQAB".
std::string big_endian(EVP_PKEY* key, const char* name) {
  // Must start as null: OpenSSL then allocates the number itself, and this function has to free
  // it.
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(value);
  return bytes;
}

// An RSA key pair that signs tokens and publishes itself as a key set.
class Signer {
 public:
  // Each Signer generates a fresh key pair, so two of them given the same key id still cannot
  // verify each other's tokens.
  explicit Signer(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {}

  // Only the modulus and the public exponent are exported; the private part stays in key_.
  json key_set() const {
    return {{"keys", json::array({{{"kty", "RSA"}, {"alg", "RS256"}, {"use", "sig"}, {"kid", kid_},
                                   {"n", base64url(big_endian(key_.get(), OSSL_PKEY_PARAM_RSA_N))},
                                   {"e", base64url(big_endian(key_.get(), OSSL_PKEY_PARAM_RSA_E))}}})}};
  }

  // The header is written as given, but the signature is RSA with SHA-256 whatever "alg" says. The
  // "alg none" and "alg HS256" cases therefore carry a genuine signature, and the header alone is
  // the reason to refuse them.
  std::string sign(const json& header, const json& claims) const {
    std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    std::size_t size = 0;
    // With a null output this call only reports the largest possible size. The second call writes
    // the signature and sets the real length, to which the string is then cut.
    EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string signature(size, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    signature.resize(size);
    return input + "." + base64url(signature);
  }

  std::string sign(const json& claims) const { return sign({{"alg", "RS256"}, {"kid", kid_}}, claims); }

 private:
  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

const std::string kIssuer = user_pool_issuer("us-east-1", "us-east-1_TestPool");
const std::string kAudience = "app-client-1";
// Seconds on the same scale as the "exp" claim. Being fixed, it lets the expiry cases sit exactly
// on the boundary.
constexpr double kNow = 1'800'000'000.0;

json good_claims() {
  return {{"iss", kIssuer}, {"aud", kAudience}, {"token_use", "id"}, {"exp", kNow + 3600},
          {"cognito:groups", {"Clinician"}}};
}

TEST(IdToken, IssuerIsTheUserPoolAddress) {
  EXPECT_EQ(kIssuer, "https://cognito-idp.us-east-1.amazonaws.com/us-east-1_TestPool");
}

TEST(IdToken, AGoodTokenGivesItsClaims) {
  Signer signer("k1");
  json claims = verify_id_token(signer.sign(good_claims()), signer.key_set(), kIssuer, kAudience, kNow);
  EXPECT_EQ(cognito_groups(claims), std::vector<std::string>{"Clinician"});
  // "aud" may also be a list; it is enough that the expected client is one of its entries.
  json listed_audience = good_claims();
  listed_audience["aud"] = {"other", kAudience};
  EXPECT_NO_THROW(verify_id_token(signer.sign(listed_audience), signer.key_set(), kIssuer, kAudience, kNow));
}

TEST(IdToken, TokensThatMustBeRefused) {
  Signer signer("k1");
  Signer stranger("k1");  // same key id, other key
  const json keys = signer.key_set();
  // Returns good claims with one changed. A null value removes the claim instead of storing null,
  // which is how the "no audience" and "no expiry" cases are made.
  auto with = [](const char* key, json value) {
    json claims = good_claims();
    if (value.is_null()) claims.erase(key); else claims[key] = value;
    return claims;
  };
  std::string good = signer.sign(good_claims());
  std::string tampered = good;
  {
    // Same header and signature over a payload that claims other groups.
    auto first = good.find('.');
    auto second = good.find('.', first + 1);
    json forged = good_claims();
    forged["cognito:groups"] = {"Clinician", "Admin"};
    tampered = good.substr(0, first + 1) + base64url(forged.dump()) + good.substr(second);
  }
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"wrong audience", signer.sign(with("aud", "another-client"))},
      {"no audience", signer.sign(with("aud", nullptr))},
      {"wrong issuer", signer.sign(with("iss", "https://cognito-idp.us-east-1.amazonaws.com/us-east-1_Other"))},
      {"access token", signer.sign(with("token_use", "access"))},
      {"expired", signer.sign(with("exp", kNow - 1))},
      {"expiring now", signer.sign(with("exp", kNow))},
      {"no expiry", signer.sign(with("exp", nullptr))},
      {"signed by another key", stranger.sign(good_claims())},
      {"tampered payload", tampered},
      {"unknown key id", signer.sign({{"alg", "RS256"}, {"kid", "k2"}}, good_claims())},
      {"alg none", signer.sign({{"alg", "none"}, {"kid", "k1"}}, good_claims())},
      {"alg HS256", signer.sign({{"alg", "HS256"}, {"kid", "k1"}}, good_claims())},
      {"no signature", good.substr(0, good.rfind('.') + 1)},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"not base64url", "a+b.c.d"},
      {"header not JSON", base64url("nope") + "." + base64url("{}") + ".c2ln"},
      {"payload a list", base64url(R"({"alg":"RS256"})") + "." + base64url("[1]") + ".c2ln"},
      {"empty", ""},
  };
  // A token is refused from the very second of its expiry: "exp" equal to kNow fails just like
  // kNow - 1. "no signature" keeps the final dot, so it has three parts with an empty last one,
  // while "two parts" drops the dot too.
  for (const auto& c : cases) {
    EXPECT_THROW(verify_id_token(c.token, keys, kIssuer, kAudience, kNow), TokenError) << c.what;
  }
}

TEST(IdToken, SigningKeysAreFetchedOncePerPoolAndAgainAfterARotation) {
  Signer first("k1");
  Signer rotated("k2");
  json published = first.key_set();
  std::vector<std::string> fetched;
  bool reachable = true;
  // The lambda captures by reference, so later changes to published and reachable decide what the
  // next fetch sees. It throws before recording, so a failed fetch is not counted.
  SigningKeyCache cache([&](const std::string& region, const std::string& pool) {
    if (!reachable) throw std::runtime_error("no connection");
    fetched.push_back(region + "/" + pool);
    return published;
  });
  const IdentitySettings settings{"us-east-1", "us-east-1_TestPool", kAudience};
  const auto now = [] { return kNow; };

  EXPECT_EQ(verified_groups(first.sign(good_claims()), settings, now, cache), std::vector<std::string>{"Clinician"});
  EXPECT_NO_THROW(verified_groups(first.sign(good_claims()), settings, now, cache));
  EXPECT_EQ(fetched.size(), 1u);

  // The cached set knows only "k1", so a token naming "k2" forces a second fetch, which brings in
  // the rotated key.
  published = rotated.key_set();
  EXPECT_NO_THROW(verified_groups(rotated.sign(good_claims()), settings, now, cache));
  EXPECT_EQ(fetched.size(), 2u);
  // A token of a key the pool no longer publishes is refused after one more look.
  EXPECT_THROW(verified_groups(first.sign(good_claims()), settings, now, cache), TokenError);
  EXPECT_EQ(fetched.size(), 3u);

  // A failed fetch leaves nothing cached for the other pool.
  reachable = false;
  EXPECT_THROW(cache.keys_for("us-east-1", "us-east-1_Other", "k2"), std::runtime_error);
  reachable = true;
  // The retry has to call the fetcher again; had the failure been remembered, this would throw or
  // return something other than the published set.
  EXPECT_EQ(cache.keys_for("us-east-1", "us-east-1_Other", "k2"), published);
  EXPECT_EQ(fetched.back(), "us-east-1/us-east-1_Other");
}

// A missing groups claim means no groups, but a claim that is not a list of strings is an error.
// The role match is exact: "Clinician" counts at any position in the list, while "clinician" and
// "Clinician " with a trailing space both fall back to "client".
TEST(IdToken, GroupsAndRoles) {
  EXPECT_TRUE(cognito_groups(json::object()).empty());
  EXPECT_THROW(cognito_groups({{"cognito:groups", "Clinician"}}), TokenError);
  EXPECT_THROW(cognito_groups({{"cognito:groups", {1}}}), TokenError);
  struct Case {
    std::vector<std::string> groups;
    const char* role;
  } cases[] = {
      {{"Clinician"}, "clinician"}, {{"Client", "Clinician"}, "clinician"}, {{"clinician"}, "client"},
      {{"Client"}, "client"},       {{}, "client"},                         {{"Clinician "}, "client"},
  };
  for (const auto& c : cases) EXPECT_EQ(role_for_groups(c.groups), c.role) << ::testing::PrintToString(c.groups);
}

class RememberedUsername : public ::testing::Test {
 public:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kv_remembered_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    file_ = root_ / ".kestrovia_credentials.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // code under test opens the file.
  void put(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }
  unsigned mode() const {
    // Zero-initialised so that a failed stat yields mode 0, which cannot pass for 0600.
    struct stat info {};
    stat(file_.c_str(), &info);
    return info.st_mode & 0777;
  }

  fs::path root_;
  fs::path file_;
};

TEST_F(RememberedUsername, WrittenAsOneOwnerOnlyLineAndReadBack) {
  struct Case {
    std::string username;
    std::string line;
  } cases[] = {
      {"dr_maple", R"({"username": "dr_maple"})"},
      {"", R"({"username": ""})"},
      {"Zoë \"Ω\"", R"({"username": "Zo\u00eb \"\u03a9\""})"},
      {"face 😀", R"({"username": "face \ud83d\ude00"})"},
  };
  for (const auto& c : cases) {
    put("{\"username\": \"older\"}\n");
    fs::permissions(file_, fs::perms(0644));
    ASSERT_TRUE(save_remembered_username(file_, c.username));
    EXPECT_EQ(contents(), c.line);
    EXPECT_EQ(mode(), 0600u);
    EXPECT_EQ(load_remembered_username(file_), c.username);
    // An independent JSON reader agrees.
    EXPECT_EQ(json::parse(contents())["username"], c.username);
  }
}

TEST_F(RememberedUsername, APasswordInTheFileIsRemovedAtLoad) {
  put(R"({"username": "dr_maple", "password": "hunter2-secret"})");
  EXPECT_EQ(load_remembered_username(file_), "dr_maple");
  EXPECT_EQ(contents(), R"({"username": "dr_maple"})");
  EXPECT_EQ(mode(), 0600u);

  // The presence of the key triggers the rewrite, even when its value is null. A missing username
  // then loads as an empty string, which is not the same as std::nullopt.
  put(R"({"password": null})");
  EXPECT_EQ(load_remembered_username(file_), "");
  EXPECT_EQ(contents(), R"({"username": ""})");
}

TEST_F(RememberedUsername, BadFilesAreIgnoredAndLeftAlone) {
  EXPECT_EQ(load_remembered_username(file_), std::nullopt);  // absent
  // The third text has a password but a username of the wrong type: the file is rejected as a
  // whole and not rewritten.
  for (const std::string bad : {"not json", "[\"dr_maple\"]", R"({"username": 42, "password": "x"})", ""}) {
    put(bad);
    EXPECT_EQ(load_remembered_username(file_), std::nullopt) << bad;
    EXPECT_EQ(contents(), bad);
  }
}

TEST_F(RememberedUsername, FailuresOfWritingAndRemoving) {
  EXPECT_FALSE(save_remembered_username(root_ / "missing-folder" / "file.json", "dr_maple"));
  EXPECT_FALSE(save_remembered_username(file_, std::string("\xff\xfe", 2)));  // not UTF-8
  EXPECT_NO_THROW(forget_remembered_username(file_));                       // absent: nothing to do
  ASSERT_TRUE(save_remembered_username(file_, "dr_maple"));
  forget_remembered_username(file_);
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace kestrovia::identity

TEST(IdentitySettings, RunTimeVariablesReplaceTheBuiltPool) {
  // Read before any variable is set, as the baseline for the empty-value check; the three
  // variables must be unset when the test starts.
  const auto built = kestrovia::identity::IdentitySettings::deployed();
  struct Case {
    const char* variable;
    const char* value;
    std::string kestrovia::identity::IdentitySettings::*member;
  };
  const Case cases[] = {
      {"KESTROVIA_IDENTITY_REGION", "eu-west-1", &kestrovia::identity::IdentitySettings::region_name},
      {"KESTROVIA_IDENTITY_USER_POOL_ID", "us-east-1_local", &kestrovia::identity::IdentitySettings::user_pool_id},
      {"KESTROVIA_IDENTITY_APP_CLIENT_ID", "democlient", &kestrovia::identity::IdentitySettings::app_client_ID},
  };
  for (const auto& c : cases) {
    setenv(c.variable, c.value, 1);
    auto settings = kestrovia::identity::IdentitySettings::deployed();
    EXPECT_EQ(settings.*c.member, c.value) << c.variable;
    // An empty variable counts as unset, so the built value returns. deployed() has to read the
    // environment on every call for this to hold.
    setenv(c.variable, "", 1);
    settings = kestrovia::identity::IdentitySettings::deployed();
    EXPECT_EQ(settings.*c.member, built.*c.member) << c.variable << " empty";
    unsetenv(c.variable);
  }
}
