// The user-pool calls against moto_server, with boto3 setting up the pool and checking
// password changes, and the pool's own published keys verifying its ID tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "../upload/peer_process.h"
#include "kestrovia/util/identity/id_token.h"
#include "kestrovia/util/identity/identity_client.h"
#include "kestrovia/util/identity/jwt.h"

namespace kestrovia::identity {
namespace {

using testing::MotoUserPool;

// Seconds since the epoch with their fraction. It is passed to verified_groups as its clock, so a
// test can hand in a shifted one.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One pool serves the whole suite, so password changes made by one test are seen by those after
// it. The client object is made afresh for each test.
class MotoIdentity : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    pool_ = new MotoUserPool();
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  // Looks up a value of the pool by key; it works only between suite setup and teardown, while
  // pool_ is set.
  static std::string p(const char* key) { return (*pool_)[key]; }
  IdentitySettings settings() const { return {p("region"), p("user_pool_id"), p("client_id")}; }
  bool boto_signs_in(const std::string& user, const std::string& password) const {
    return pool_->signs_in(user, password);
  }

  IdentityClient idp{"us-east-1"};
  static MotoUserPool* pool_;
};
MotoUserPool* MotoIdentity::pool_ = nullptr;

TEST_F(MotoIdentity, PasswordSignInGivesVerifiableTokensAndTheRole) {
  struct Case {
    const char* user;
    const char* password;
    const char* role;
  } cases[] = {{"clinician", "clinician_password", "clinician"}, {"client", "client_password", "client"}};
  for (const auto& c : cases) {
    AuthAnswer answer = idp.initiate_password_auth(p("client_id"), p(c.user), p(c.password));
    EXPECT_TRUE(answer.challenge_name.empty());
    // Stops here without a result, since the checks below read its tokens.
    ASSERT_TRUE(answer.has_result);
    EXPECT_FALSE(answer.tokens.access_token.empty());
    EXPECT_FALSE(answer.tokens.refresh_token.empty());
    auto groups = verified_groups(answer.tokens.id_token, settings(), unix_now);
    EXPECT_EQ(role_for_groups(groups), c.role) << c.user;
    // The same token for another app client, or read after it expired, is refused.
    IdentitySettings other = settings();
    other.app_client_ID = "another-app-client";
    EXPECT_THROW(verified_groups(answer.tokens.id_token, other, unix_now), TokenError);
    // The clock is moved two days ahead instead of waiting for the token to expire.
    EXPECT_THROW(verified_groups(answer.tokens.id_token, settings(), [] { return unix_now() + 2 * 86400.0; }),
                 TokenError);
  }
}

TEST_F(MotoIdentity, RefusalsCarryThePoolsCode) {
  try {
    idp.initiate_password_auth(p("client_id"), p("clinician"), "wrong-password");
    FAIL() << "sign-in with a wrong password succeeded";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.code(), "NotAuthorizedException");
    EXPECT_FALSE(error.message().empty());
  }
  // Tokens the pool does not know must come back as its refusal, just as a wrong password does.
  EXPECT_THROW(idp.refresh_access_token(p("client_id"), "not-a-refresh-token"), ProviderError);
  EXPECT_THROW(idp.get_user_email("not-an-access-token"), ProviderError);
}

TEST_F(MotoIdentity, ANetworkFailureIsNotAProviderRefusal) {
  // idp was built before this line, so the test relies on the endpoint being read when the call is
  // made. Nothing is expected to listen on that port.
  setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", "http://127.0.0.1:1", 1);
  try {
    idp.initiate_password_auth(p("client_id"), p("clinician"), p("clinician_password"));
    // ADD_FAILURE does not leave the function, so the unsetenv at the end still runs. FAIL would
    // return and leave later tests with the dead endpoint.
    ADD_FAILURE() << "no failure";
  } catch (const ProviderError&) {
    // Handlers are tried in order, so this one comes before the general handler to tell a refusal
    // from a transport failure.
    ADD_FAILURE() << "a transport failure came as a refusal of the pool";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("InitiateAuth"), std::string::npos) << error.what();
  }
  unsetenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER");
}

TEST_F(MotoIdentity, TemporaryPasswordDrawsTheChallengeWhichSetsTheNewPassword) {
  // A correct temporary password gives no tokens, only a challenge and the session needed to
  // answer it.
  AuthAnswer first = idp.initiate_password_auth(p("client_id"), p("newcomer"), p("newcomer_password"));
  EXPECT_EQ(first.challenge_name, "NEW_PASSWORD_REQUIRED");
  EXPECT_FALSE(first.session.empty());
  EXPECT_FALSE(first.has_result);

  // The session ties this answer to the challenge above. Tokens come at once, without another
  // sign-in.
  AuthAnswer answer = idp.respond_new_password(p("client_id"), p("newcomer"), "Permanent-pass-9!", first.session);
  ASSERT_TRUE(answer.has_result);
  EXPECT_FALSE(answer.tokens.id_token.empty());
  EXPECT_EQ(role_for_groups(verified_groups(answer.tokens.id_token, settings(), unix_now)), "client");
  // Checked through boto3, so the change is confirmed in the pool itself: the new password works
  // and the temporary one no longer does.
  EXPECT_TRUE(boto_signs_in(p("newcomer"), "Permanent-pass-9!"));
  EXPECT_FALSE(boto_signs_in(p("newcomer"), p("newcomer_password")));
}

TEST_F(MotoIdentity, RefreshAndGetUser) {
  AuthAnswer signed_in = idp.initiate_password_auth(p("client_id"), p("clinician"), p("clinician_password"));
  std::string fresh = idp.refresh_access_token(p("client_id"), signed_in.tokens.refresh_token);
  EXPECT_FALSE(fresh.empty());
  // Using the refreshed token in a call shows that the pool accepts it, not merely that some text
  // came back.
  EXPECT_EQ(idp.get_user_email(fresh), p("clinician_email"));

  AuthAnswer client = idp.initiate_password_auth(p("client_id"), p("client"), p("client_password"));
  // A user without an email address gives nullopt, not an empty string or an error.
  EXPECT_EQ(idp.get_user_email(client.tokens.access_token), std::nullopt);
}

TEST_F(MotoIdentity, ForgotPasswordAndItsConfirmation) {
  EXPECT_NO_THROW(idp.forgot_password(p("client_id"), p("client")));
  // A code of the pool's own form that it did not send is refused with its code.
  try {
    idp.confirm_forgot_password(p("client_id"), p("client"), "moto-confirmation-code:000000", "Other-pass-2!");
    ADD_FAILURE() << "a wrong code was accepted";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.code(), "ExpiredCodeException");
  }
  // A refused code must leave the old password working.
  EXPECT_TRUE(boto_signs_in(p("client"), p("client_password")));

  // This code lacks the prefix of the pool's own form, and the pool accepts it. From here on the
  // client user has a new password, so tests that sign in with client_password have to run before
  // this one.
  idp.confirm_forgot_password(p("client_id"), p("client"), "123456", "Reset-pass-3!");
  EXPECT_TRUE(boto_signs_in(p("client"), "Reset-pass-3!"));
}

}  // namespace
}  // namespace kestrovia::identity
