// Endpoint choice, the session-file filter, the reachability probe and the signer's form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kestrovia/util/upload/aws_endpoint.h"
#include "kestrovia/util/upload/aws_error.h"
#include "kestrovia/util/upload/reachability_probe.h"
#include "kestrovia/util/upload/session_upload.h"
#include "kestrovia/util/upload/sigv4.h"

namespace kestrovia {
namespace {

namespace fs = std::filesystem;

// Sets or removes one environment variable for the length of a scope. The destructor puts back the
// earlier value, or removes the variable if there was none, so tests do not influence each other.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid after setenv or unsetenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    // A null value removes the variable, while "" sets it to empty. The endpoint cases depend on
    // that difference.
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Endpoints, ServiceVariableThenGlobalVariableThenRegionalDefault) {
  struct Case {
    const char* service_url;
    const char* global_url;
    const char* expected;
    bool custom;
  };
  // An empty variable counts as unset: the second row falls through to the regional address and
  // the last row to the global variable. The third row shows that a trailing slash is dropped.
  const Case cases[] = {
      {nullptr, nullptr, "https://cognito-idp.eu-west-1.amazonaws.com", false},
      {"", "", "https://cognito-idp.eu-west-1.amazonaws.com", false},
      {nullptr, "http://127.0.0.1:5000/", "http://127.0.0.1:5000", true},
      {"http://localhost:9000", "http://127.0.0.1:5000", "http://localhost:9000", true},
      {"", "https://proxy.example:8443", "https://proxy.example:8443", true},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each pass, so no row sees the values of the one
    // before.
    ScopedEnv service("AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER", c.service_url);
    ScopedEnv global("AWS_ENDPOINT_URL", c.global_url);
    aws::Endpoint e = aws::resolve_endpoint("COGNITO_IDENTITY_PROVIDER", "cognito-idp", "eu-west-1");
    EXPECT_EQ(e.base_url, c.expected) << (c.service_url ? c.service_url : "unset");
    EXPECT_EQ(e.custom, c.custom);
  }
  ScopedEnv other("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1");
  ScopedEnv global("AWS_ENDPOINT_URL", nullptr);
  EXPECT_FALSE(aws::resolve_endpoint("COGNITO_IDENTITY", "cognito-identity", "us-east-1").custom)
      << "another service's variable does not apply";
  // The port stays in the result, as a Host header needs it when it is not the scheme's default.
  EXPECT_EQ(aws::host_of("http://127.0.0.1:5000"), "127.0.0.1:5000");
}

TEST(Endpoints, OverrideThatIsNotHttpIsRefused) {
  // Two foreign schemes, an address with no scheme, and a scheme with no host.
  for (const char* bad : {"file:///etc/passwd", "ftp://host", "127.0.0.1:5000", "http://"}) {
    ScopedEnv global("AWS_ENDPOINT_URL", bad);
    EXPECT_THROW(aws::resolve_endpoint("S3", "s3", "us-east-1"), std::invalid_argument) << bad;
  }
}

TEST(Endpoints, ConnectionFailureIsAServiceErrorWithCodeAndMessage) {
  // Nothing is expected to listen on port 1, so the connection fails before any HTTP response
  // exists. That is why the status checked below is 0, while the code and message are still filled
  // in.
  ScopedEnv global("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
  try {
    UserCredentials record = {
        {"username", "u"}, {"password", "p"}, {"region_name", "us-east-1"}, {"app_client_ID", "c"}};
    get_id_token(record);
    FAIL() << "no server listens on port 1";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "NetworkFailure");
    EXPECT_FALSE(e.message().empty());
    EXPECT_EQ(e.http_status(), 0);
  }
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv_upload_unit_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root_;
};

TEST_F(DataFolder, OnlyRegularSessionFilesAreTaken) {
  // Only the first two names qualify. The others start with a dot, lack the prefix, have nothing
  // between "kvData_" and ".csv", or do not end in ".csv".
  for (const char* name : {"kvData_03_07_2025_14_05_09.csv", "kvData_03_07_2025_14_05_09_2.csv", ".DS_Store",
                           ".kvData_hidden.csv", "notes.txt", "kvData_.csv", "kvData_x.csv.tmp", "README"}) {
    touch(root_ / name);
  }
  fs::create_directory(root_ / "kvData_folder.csv");
  touch(root_ / "outside.txt");
  // The link has a fitting name and points to an existing regular file, so it can only be left out
  // for being a link.
  fs::create_symlink(root_ / "outside.txt", root_ / "kvData_link.csv");
  std::vector<fs::path> expected = {root_ / "kvData_03_07_2025_14_05_09.csv",
                                    root_ / "kvData_03_07_2025_14_05_09_2.csv"};
  // Comparing vectors checks the order as well. The name without a suffix comes first because '.'
  // sorts before '_'.
  EXPECT_EQ(session_files(root_), expected);
}

TEST_F(DataFolder, ProbeReportsExitStatusTimeLimitAndStartFailure) {
  // The probe's answer is the exit status: true exits with 0, false with a nonzero status. Both
  // end at once, so the 60 seconds are only an upper bound.
  EXPECT_TRUE(check_internet_connection({"/bin/true", {}, std::chrono::seconds(60)}));
  EXPECT_FALSE(check_internet_connection({"/bin/false", {}, std::chrono::seconds(60)}));
  // The arguments are passed as they are, never through a shell.
  const fs::path marker = root_ / "marker";
  // ls receives the whole text as one file name, finds no such file and exits with an error. A
  // shell would have split it at the semicolon and created the marker.
  EXPECT_FALSE(check_internet_connection({"/bin/ls", {"; touch " + marker.string()}, std::chrono::seconds(60)}));
  EXPECT_FALSE(fs::exists(marker));
  // A probe still running at its limit is killed and counts as unreachable.
  EXPECT_FALSE(check_internet_connection({"/bin/sleep", {"600"}, std::chrono::milliseconds(200)}));
  // A probe that cannot start throws instead of returning false, so a broken setup is not mistaken
  // for a missing connection.
  EXPECT_THROW(check_internet_connection({root_ / "no-such-ping", {}, std::chrono::seconds(5)}), std::runtime_error);
  // A bare program name is refused even though a search of PATH would find it.
  EXPECT_THROW(check_internet_connection({"true", {}, std::chrono::seconds(5)}), std::runtime_error);
  // ping would read a host that begins with a dash as an option, so such a host is rejected when
  // the command is built. An empty host is rejected too.
  EXPECT_THROW(ping_probe("-f"), std::invalid_argument);
  EXPECT_THROW(ping_probe(""), std::invalid_argument);
}

// Three uploads that must each end in a report and not an exception: the probe says offline, the
// probe cannot start, and the record lacks an entry. One capture covers all three, so the searches
// below look through their combined output.
TEST_F(DataFolder, UploadNeverThrowsAndKeepsFilesWhenOffline) {
  ScopedEnv local("LOCALAPPDATA", root_.c_str());
  const fs::path data = root_ / "Quillmere" / "Kestrovia" / "data";
  fs::create_directories(data);
  touch(data / "kvData_a.csv");
  UserCredentials record = {
      {"username", "u"}, {"password", "hunter2-secret"}, {"region_name", "us-east-1"}, {"app_client_ID", "c"}};

  ::testing::internal::CaptureStdout();
  UploadReport offline = uploadToAWS(record, UploadSettings::deployment(),
                                     ProbeCommand{"/bin/false", {}, std::chrono::seconds(60)});
  UploadReport no_probe = uploadToAWS(record, UploadSettings::deployment(),
                                      ProbeCommand{root_ / "missing", {}, std::chrono::seconds(5)});
  UserCredentials incomplete = record;
  incomplete.erase("app_client_ID");
  // The probe succeeds here, so the missing entry is what makes this upload fail, and the error
  // has to name it.
  UploadReport missing = uploadToAWS(incomplete, UploadSettings::deployment(),
                                     ProbeCommand{"/bin/true", {}, std::chrono::seconds(60)});
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Being offline is a skip, whereas a probe that does not start is a failure.
  EXPECT_EQ(offline.outcome, UploadOutcome::skipped_offline);
  EXPECT_NE(out.find("uploadToAWS() - no network connection, upload skipped; session files kept in " + data.string()),
            std::string::npos) << out;
  EXPECT_EQ(no_probe.outcome, UploadOutcome::failed);
  EXPECT_EQ(missing.outcome, UploadOutcome::failed);
  EXPECT_NE(missing.error.find("app_client_ID"), std::string::npos);
  EXPECT_NE(out.find("uploadToAWS() - upload failed: "), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2-secret"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "kvData_a.csv"));
}

TEST(Signer, CanonicalFormOfHeadersAndScope) {
  aws::SigningRequest r;
  r.method = "PUT";
  r.canonical_path = "/bucket/uploads/kvData_a.csv";
  // Mixed-case names and padded values exercise the normalising: names become lower case, outer
  // spaces go and inner runs shrink to one, so "  a   b  " is signed as "a b".
  r.headers = {{"Host", "127.0.0.1:5000"}, {"X-Amz-Date", "20250307T140509Z"}, {"x-amz-meta-note", "  a   b  "}};
  r.payload_sha256 = aws::sha256_hex("");
  using namespace std::chrono;
  const auto t = sys_days{year{2025} / 3 / 7} + hours{14} + minutes{5} + seconds{9};
  aws::Signature s = aws::sign_v4(r, {"AKID", "SECRET", ""}, "eu-west-1", "s3", t);
  // The empty line after the path is the query string, which this request lacks. The last line is
  // the SHA-256 of an empty payload, matching the hash set above.
  EXPECT_EQ(s.canonical_request,
            "PUT\n/bucket/uploads/kvData_a.csv\n\nhost:127.0.0.1:5000\nx-amz-date:20250307T140509Z\n"
            "x-amz-meta-note:a b\n\nhost;x-amz-date;x-amz-meta-note\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only the beginning is compared, up to the scope of date, region and service; what follows it
  // is a hash of the canonical request.
  EXPECT_TRUE(s.string_to_sign.starts_with("AWS4-HMAC-SHA256\n20250307T140509Z\n20250307/eu-west-1/s3/aws4_request\n"));
  EXPECT_TRUE(s.authorization.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKID/20250307/eu-west-1/s3/aws4_request, SignedHeaders=host;x-amz-date;"));
  // The flag decides about slashes: true keeps them, false turns them into %2F. A space becomes
  // %20, a plus sign %2B, and the tilde stays.
  EXPECT_EQ(aws::uri_encode("uploads/kv Data+1~.csv", true), "uploads/kv%20Data%2B1~.csv");
  EXPECT_EQ(aws::uri_encode("a/b", false), "a%2Fb");
}

}  // namespace
}  // namespace kestrovia
