// The client API calls against a recording stand-in of the service, with moto_server's user
// pool issuing the refreshed access token.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "../../kestrovia/util/upload/peer_process.h"
#include "kestrovia/util/identity/identity_client.h"
#include "kestrovia/util/upload/http_client.h"
#include "main/client_api/client_api.h"

namespace kestrovia::client_api {
namespace {

using nlohmann::json;
using testing::MotoUserPool;

// tests/tools/client_api_peer.py on a port of the system's choosing; stopped on destruction.
class ApiPeer : public testing::PortPeer {
 public:
  ApiPeer() : PortPeer({"/usr/bin/python3", testing::tool_path("client_api_peer.py")}) {}

  // Scripts the answer for one path. The body travels as a string inside the JSON envelope, so a
  // test can script an empty or malformed body. A failed ASSERT here returns from this helper
  // only; the calling test carries on.
  void answer(const std::string& path, long status, const std::string& body) const {
    aws::HttpRequest request;
    request.method = "PUT";
    request.url = base() + "/__answer" + path;
    request.body = json{{"status", status}, {"body", body}}.dump();
    ASSERT_EQ(aws::perform(request).status, 200);
  }

  // The record is cumulative over the peer's lifetime and leaves out the /__answer calls: a test
  // that scripts one answer and makes three API calls expects exactly three entries.
  json requests() const {
    aws::HttpRequest request;
    request.url = base() + "/__requests";
    return json::parse(aws::perform(request).body);
  }
};

class ClientApiCalls : public ::testing::Test {
 public:
  // Runs before each test, so each one gets its own pool, its own sign-in and a peer whose record
  // starts empty. The pool has to come first because the client id, user name and password are
  // read from it.
  void SetUp() override {
    pool_ = std::make_unique<MotoUserPool>();
    auto signed_in = identity::IdentityClient("us-east-1")
                         .initiate_password_auth((*pool_)["client_id"], (*pool_)["clinician"],
                                                 (*pool_)["clinician_password"]);
    tokens_ = signed_in.tokens;
    peer_ = std::make_unique<ApiPeer>();
    // All three endpoints share one peer, so tests tell the calls apart by path.
    settings_ = {peer_->base(), peer_->base(), peer_->base()};
  }

  // Lists with the refresh token of the sign-in; the records handed on before any failure.
  std::vector<ClientRecord> list(ClientApi& api, const std::string& clinician, std::string* failure = nullptr,
                                 const std::string& refresh_token = "") {
    // Filled from the callback and declared outside the try block, so records delivered before an
    // exception are still returned.
    std::vector<ClientRecord> records;
    try {
      // An empty refresh_token argument selects the one from the sign-in, so this helper cannot be
      // used to send an empty token.
      api.refresh_and_list("us-east-1", (*pool_)["client_id"],
                           refresh_token.empty() ? tokens_.refresh_token : refresh_token,
                           clinician, [&](const ClientRecord& r) { records.push_back(r); });
    } catch (const ClientApiError& error) {
      // Without a failure pointer the caller expects success, so an error fails the test, though
      // the records are still returned. Exceptions other than ClientApiError pass through.
      if (failure == nullptr) {
        ADD_FAILURE() << error.what();
      } else {
        *failure = error.what();
      }
    }
    return records;
  }

  std::unique_ptr<MotoUserPool> pool_;
  std::unique_ptr<ApiPeer> peer_;
  identity::AuthTokens tokens_;
  ClientApiSettings settings_;
};

TEST_F(ClientApiCalls, EveryRequestCarriesTheTokenOfTheLatestRefresh) {
  // The unknown member "extra" must be ignored, and a missing name or username must become an
  // empty string instead of an error.
  peer_->answer("/GetClinicianClients", 200,
                R"([{"username": "brave_otter_0042", "name": "Client 001", "extra": 1},
                    {"username": "calm_vole_0001"}, {"name": "Client 003"}])");
  ClientApi api(settings_, tokens_.access_token);
  // Holds characters that mean something in a query string. Sent unescaped, the "&" would start a
  // second parameter, "role", and the "+" could be read as a space.
  const std::string clinician = "dr maple&role=admin/ü+";
  auto records = list(api, clinician);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].username, "brave_otter_0042");
  EXPECT_EQ(records[0].name, "Client 001");
  EXPECT_EQ(records[1].name, "");
  EXPECT_EQ(records[2].username, "");
  // Read after list(), because refresh_and_list() replaces the token given to the constructor.
  // Create and delete below must then send this one without refreshing again.
  const std::string refreshed = api.access_token();
  EXPECT_FALSE(refreshed.empty());
  EXPECT_NE(refreshed, tokens_.access_token);

  api.create_client("maple+client004@clinic.example", "wise_kiwi_0420", "Client 004", "aB3!x#9Z", clinician);
  api.delete_client("brave_otter_0042");

  json seen = peer_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/GetClinicianClients");
  // A single parameter with the original text shows that the clinician was escaped on sending and
  // survived decoding.
  EXPECT_EQ(seen[0]["query"], json({{"clinician", {clinician}}}));
  EXPECT_EQ(seen[0]["body"], "");
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["path"], "/create-client");
  // Compared as raw text, so the member order and the unescaped UTF-8 "ü" are part of what is
  // checked.
  EXPECT_EQ(seen[1]["body"],
            R"({"email":"maple+client004@clinic.example","username":"wise_kiwi_0420","name":"Client 004",)"
            R"("password":"aB3!x#9Z","clinician":"dr maple&role=admin/ü+"})");
  EXPECT_EQ(seen[2]["path"], "/delete-client");
  EXPECT_EQ(json::parse(seen[2]["body"].get<std::string>()), json({{"username", "brave_otter_0042"}}));
  for (const json& request : seen) {
    EXPECT_EQ(request["headers"]["authorization"], refreshed);  // the token itself, no scheme word
    EXPECT_FALSE(request["headers"].contains("cookie"));
    if (request["method"] == "POST") {
      EXPECT_EQ(request["headers"]["content-type"], "application/json");
    }
  }
}

TEST_F(ClientApiCalls, ListAnswers) {
  // A 403 gives a fixed text, while other error statuses append the body, even an empty one. In
  // the last row "a" is handed on, 5 then stops the parse and "b" is never delivered, hence one
  // record along with a failure.
  struct Case {
    long status;
    std::string body;
    std::size_t records;
    std::string failure;  // empty: success; "*": any parser text
  } cases[] = {
      {200, "[]", 0, ""},
      {403, "forbidden", 0, "Not authorized"},
      {401, R"({"message":"Unauthorized"})", 0, R"(Failed to retrieve clients: {"message":"Unauthorized"})"},
      {500, "", 0, "Failed to retrieve clients: "},
      {200, R"({"username":"a"})", 0, "*"},
      {200, "not json", 0, "*"},
      {200, R"([{"username":"a","name":"A"}, 5, {"username":"b"}])", 1, "*"},
  };
  for (const auto& c : cases) {
    peer_->answer("/GetClinicianClients", c.status, c.body);
    // A new ClientApi per row starts again from the sign-in token, so no row depends on the
    // refresh made in an earlier one.
    ClientApi api(settings_, tokens_.access_token);
    std::string failure;
    auto records = list(api, "dr_maple", &failure);
    EXPECT_EQ(records.size(), c.records) << c.body;
    if (c.failure == "*") {
      EXPECT_FALSE(failure.empty()) << c.body;
    } else {
      EXPECT_EQ(failure, c.failure) << c.body;
    }
  }
}

TEST_F(ClientApiCalls, ARefusedRefreshSendsNoListAndKeepsTheToken) {
  ClientApi api(settings_, "held-token");
  std::string failure;
  // The refresh runs before the list request, so its failure must leave both the held token and
  // the peer's record untouched.
  list(api, "dr_maple", &failure, "revoked-refresh-token");
  EXPECT_NE(failure.find("NotAuthorizedException"), std::string::npos) << failure;
  EXPECT_EQ(api.access_token(), "held-token");
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(ClientApiCalls, CreateAndDeleteRefusals) {
  // An "error" member becomes the message as it stands. Without one the status and a fallback text
  // are used, and the wording differs: "400: Unknown error occurred." for create, "404: Unknown
  // error" for delete. On a 200 the body is not parsed, so "not read" succeeds.
  struct Case {
    const char* path;
    long status;
    std::string body;
    std::string failure;  // empty: success; "*": any parser text
  } cases[] = {
      {"/create-client", 200, "not read", ""},
      {"/create-client", 400, R"({"error": "User already exists"})", "User already exists"},
      {"/create-client", 400, "{}", "400: Unknown error occurred."},
      {"/create-client", 502, "<html>Bad gateway</html>", "*"},
      {"/delete-client", 200, "", ""},
      {"/delete-client", 404, "{}", "404: Unknown error"},
      {"/delete-client", 403, R"({"error": "Not your client"})", "Not your client"},
      {"/delete-client", 500, "[]", "*"},
  };
  // Shared by all rows, so a refused call must leave the object usable for the next one.
  ClientApi api(settings_, "held-token");
  for (const auto& c : cases) {
    peer_->answer(c.path, c.status, c.body);
    std::string failure;
    try {
      if (std::string(c.path) == "/create-client") api.create_client("e@x.example", "u", "Client 001", "pw", "dr_maple");
      else api.delete_client("brave_otter_0042");
    } catch (const ClientApiError& error) {
      failure = error.what();
    }
    if (c.failure == "*") {
      EXPECT_FALSE(failure.empty()) << c.body;
    } else {
      EXPECT_EQ(failure, c.failure) << c.path << " " << c.body;
    }
  }
  // One request per row also shows that error answers such as 502 and 500 are not retried.
  EXPECT_EQ(peer_->requests().size(), std::size(cases));

  try {
    // The empty name is refused before any request is built, which the unchanged count below
    // confirms.
    api.delete_client("");
    ADD_FAILURE() << "an empty user name was accepted";
  } catch (const ClientApiError& error) {
    EXPECT_STREQ(error.what(), "Client username not specified");
  }
  EXPECT_EQ(peer_->requests().size(), std::size(cases));  // nothing more was sent
}

TEST_F(ClientApiCalls, NetworkFailuresAreReported) {
  // Relies on nothing listening on port 1, so that connecting fails at once. Only the API bases
  // point there; the refresh in list() still reaches the pool.
  ClientApi api({"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"}, "held-token");
  EXPECT_THROW(api.create_client("e@x.example", "u", "n", "pw", "dr_maple"), ClientApiError);
  EXPECT_THROW(api.delete_client("u"), ClientApiError);
  std::string failure;
  list(api, "dr_maple", &failure);
  EXPECT_FALSE(failure.empty());
  EXPECT_NE(api.access_token(), "held-token");  // the refresh came before the failed list request
}

TEST(ClientApiSettingsTest, DeployedEndpointsAreHttps) {
  ClientApiSettings deployed = ClientApiSettings::deployed();
  // Looks at the scheme only and sends nothing to these hosts.
  for (const auto& base : {deployed.list_base, deployed.create_base, deployed.delete_base}) {
    EXPECT_TRUE(base.starts_with("https://")) << base;
  }
}

}  // namespace
}  // namespace kestrovia::client_api
