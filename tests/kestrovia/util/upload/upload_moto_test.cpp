// The session upload against moto_server's Cognito user pool, identity pool and S3, with
// boto3 reading the bucket back and botocore's signer as the oracle of the signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "kestrovia/util/upload/aws_error.h"
#include "kestrovia/util/upload/s3_client.h"
#include "kestrovia/util/upload/session_upload.h"
#include "kestrovia/util/upload/sigv4.h"
#include "peer_process.h"

namespace kestrovia {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::aws_peer_command;
using testing::MotoServer;
using testing::run_program;

constexpr const char* kPassword = "Correct-horse-9!";

// Gives each test its own temporary data folder and its own server with a freshly set-up account
// and bucket. The members are public because the case table below reaches them through a
// MotoUpload reference, which protected access would not allow from a derived test class.
class MotoUpload : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kv_upload_moto_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The upload is not handed a folder; it finds data_ through this variable, so the path built
    // below must match the one the upload derives.
    setenv("LOCALAPPDATA", root_.c_str(), 1);
    data_ = root_ / "Quillmere" / "Kestrovia" / "data";
    fs::create_directories(data_);

    moto_ = std::make_unique<MotoServer>();
    // The server must be running first, since its port is known only then. The variable sends the
    // upload's service calls to it.
    setenv("AWS_ENDPOINT_URL", moto_->endpoint().c_str(), 1);
    auto setup = run_program(aws_peer_command({"setup", moto_->endpoint(), "clinician1", kPassword}));
    ASSERT_EQ(setup.status, 0) << setup.out;
    json peer = json::parse(setup.out);
    settings_ = {"unused.invalid", peer["identity_pool_id"], peer["login_provider"], peer["region"], peer["bucket"]};
    record_ = {{"username", "clinician1"},
               {"password", kPassword},
               {"region_name", peer["region"]},
               {"app_client_ID", peer["client_id"]}};
  }
  void TearDown() override {
    moto_.reset();
    fs::remove_all(root_);
  }

  // Returns the hash of the bytes so that a test can compare it with what objects() reports.
  // Binary mode keeps line ends and null bytes as given, and the temporary stream is closed before
  // the return, so the file is complete.
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(data_ / name, std::ios::binary) << bytes;
    return aws::sha256_hex(bytes);
  }

  // {key: sha256} of every object in the bucket, as boto3 reads them.
  std::map<std::string, std::string> objects() {
    // Lists the bucket that settings_ names at the time of the call, so a test that changed the
    // bucket must restore it first.
    auto listed = run_program(aws_peer_command({"objects", moto_->endpoint(), settings_.bucket}));
    EXPECT_EQ(listed.status, 0) << listed.out;
    return json::parse(listed.out).get<std::map<std::string, std::string>>();
  }

  UploadReport upload(const UserCredentials& record) {
    ::testing::internal::CaptureStdout();
    // /bin/true exits with 0 at once, so the probe reports a working connection without touching
    // the network. What the upload prints is kept in printed_ for the tests to search.
    UploadReport report = uploadToAWS(record, settings_, ProbeCommand{"/bin/true", {}, std::chrono::seconds(60)});
    printed_ = ::testing::internal::GetCapturedStdout();
    return report;
  }

  fs::path root_;
  fs::path data_;
  std::unique_ptr<MotoServer> moto_;
  UploadSettings settings_;
  UserCredentials record_;
  std::string printed_;
};

TEST_F(MotoUpload, SessionFilesArriveIntactAndAreDeletedLocally) {
  std::string rows = "time,fps,hr\r\n0.0,15.0,nan\r\n";
  std::string binary(70000, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once: i = 1 gives 131, i = 2 gives
  // 262 % 256 = 6. Null bytes and line ends are therefore among the data that must arrive
  // unchanged.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131) % 256);
  const std::string a = write("kvData_03_07_2025_14_05_09.csv", rows);
  const std::string b = write("kvData_03_07_2025_14_05_09_2.csv", binary);
  // Three things that must be left alone: two files whose names do not fit the session pattern,
  // and a directory whose name does.
  write(".DS_Store", "finder");
  write("notes.txt", "keep me");
  fs::create_directory(data_ / "kvData_folder.csv");

  UploadReport report = upload(record_);

  EXPECT_EQ(report.outcome, UploadOutcome::uploaded) << report.error;
  EXPECT_EQ(report.files_uploaded, 2u);
  std::map<std::string, std::string> expected = {{"uploads/kvData_03_07_2025_14_05_09.csv", a},
                                                 {"uploads/kvData_03_07_2025_14_05_09_2.csv", b}};
  // Comparing the whole map also proves that nothing else was uploaded. Each key is "uploads/"
  // followed by the file name.
  EXPECT_EQ(objects(), expected);
  EXPECT_FALSE(fs::exists(data_ / "kvData_03_07_2025_14_05_09.csv"));
  EXPECT_FALSE(fs::exists(data_ / "kvData_03_07_2025_14_05_09_2.csv"));
  EXPECT_TRUE(fs::exists(data_ / ".DS_Store"));
  EXPECT_TRUE(fs::exists(data_ / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(data_ / "kvData_folder.csv"));
  EXPECT_EQ(printed_, "") << "a successful upload is silent";
}

TEST_F(MotoUpload, EmptyFolderSignsInAndUploadsNothing) {
  UploadReport report = upload(record_);
  // An empty folder has an outcome of its own, distinct from both uploaded and failed.
  EXPECT_EQ(report.outcome, UploadOutcome::nothing_to_upload) << report.error;
  EXPECT_TRUE(objects().empty());
}

TEST_F(MotoUpload, FailuresKeepEveryLocalFileAndNameTheServiceError) {
  struct Case {
    const char* name;
    std::function<void(MotoUpload&, UserCredentials&)> arrange;
    const char* code;
    std::size_t objects_after;
  };
  // The bucket is shared by all cases, so the one that leaves an object behind comes last. Placed
  // earlier, it would raise the count that the following cases expect to be 0.
  const Case cases[] = {
      {"wrong password", [](MotoUpload&, UserCredentials& r) { r["password"] = "Wrong-pass-1!"; },
       "NotAuthorizedException", 0},
      {"unknown app client", [](MotoUpload&, UserCredentials& r) { r["app_client_ID"] = "nosuchclient"; },
       "ResourceNotFoundException", 0},
      {"missing bucket", [](MotoUpload& t, UserCredentials&) { t.settings_.bucket = "no-such-bucket"; },
       "NoSuchBucket", 0},
      // The middle one of three files is too large for one upload: the first object stays
      // in the bucket, and all three local files stay.
      {"second of three fails", [](MotoUpload& t, UserCredentials&) {
         // S3 accepts at most 5 GiB in a single PUT. 5ull << 30 is 5368709120, and the extra byte
         // goes over that limit. The ull suffix keeps the shift in 64 bits, where a 32-bit int
         // would overflow.
         fs::resize_file(t.data_ / "kvData_b.csv", (5ull << 30) + 1);  // sparse
       }, "EntityTooLarge", 1},
  };
  const UploadSettings original = settings_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_ = original;
    // The files are written anew for each case, before arrange runs, because arrange may resize
    // one of them.
    for (const char* name : {"kvData_a.csv", "kvData_b.csv", "kvData_c.csv"}) write(name, std::string(name) + "\r\n");
    UserCredentials record = record_;
    c.arrange(*this, record);

    UploadReport report = upload(record);

    EXPECT_EQ(report.outcome, UploadOutcome::failed);
    EXPECT_NE(report.error.find(c.code), std::string::npos) << report.error;
    EXPECT_NE(printed_.find("uploadToAWS() - upload failed: "), std::string::npos) << printed_;
    EXPECT_NE(printed_.find("no session file was deleted"), std::string::npos) << printed_;
    // The printed failure must not reveal the account's password.
    EXPECT_EQ(printed_.find(kPassword), std::string::npos);
    for (const char* name : {"kvData_a.csv", "kvData_b.csv", "kvData_c.csv"}) {
      EXPECT_TRUE(fs::exists(data_ / name)) << name;
    }
    // The missing-bucket case leaves settings_ pointing at a bucket that cannot be listed, so the
    // real one is put back before counting.
    settings_ = original;
    EXPECT_EQ(objects().size(), c.objects_after);
  }
}

// Signs the same request here and with botocore and compares the Authorization values. No server
// is started; the endpoints only shape the URL that gets signed.
TEST(SignatureOracle, PutObjectSignatureMatchesBotocore) {
  struct Case {
    const char* endpoint;
    const char* region;
    const char* key;
    const char* token;
    std::string body;
  };
  // The first case has a session token containing slashes and equals signs. The second has no
  // token, an empty body, and a key whose space and plus sign need encoding.
  const Case cases[] = {
      {"http://127.0.0.1:9", "us-east-1", "uploads/kvData_03_07_2025_14_05_09.csv", "FwoGZXIvYXdzEXAMPLE//token==",
       "time,fps\r\n0.0,15.0\r\n"},
      {"http://localhost:4566", "eu-central-1", "uploads/kvData x+y.csv", "", ""},
  };
  char pattern[] = "/tmp/kv_sigv4_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  using namespace std::chrono;
  // The same instant as the timestamp string sent to botocore below; the two must change together,
  // since the time is part of what is signed.
  const auto when = sys_days{year{2025} / 3 / 7} + hours{14} + minutes{5} + seconds{9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The S3 variable wins over the general AWS_ENDPOINT_URL, so a value left in the latter has no
    // effect here.
    setenv("AWS_ENDPOINT_URL_S3", c.endpoint, 1);
    const fs::path file = dir / "body";
    std::ofstream(file, std::ios::binary) << c.body;
    aws::Credentials creds{"ASIAEXAMPLEKEY", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", c.token};
    aws::PreparedPut put = aws::prepare_put_object(c.region, "kestrovia-bucket", c.key, file, creds, when);

    std::string hex;
    // The body travels as hex so that any byte survives the JSON text: 't' is 0x74 and becomes
    // "74". Reading it as unsigned char keeps ch >> 4 within 0 to 15.
    for (unsigned char ch : c.body) {
      static constexpr char digits[] = "0123456789abcdef";
      hex.push_back(digits[ch >> 4]);
      hex.push_back(digits[ch & 15]);
    }
    json request = {{"url", put.request.url},   {"region", c.region},     {"access_key", creds.access_key_id},
                    {"secret_key", creds.secret_key}, {"token", c.token}, {"timestamp", "20250307T140509Z"},
                    {"body_hex", hex}};
    auto signed_by_botocore = run_program(aws_peer_command({"sign"}), request.dump());
    ASSERT_EQ(signed_by_botocore.status, 0) << signed_by_botocore.out;
    // The script's output ends with a line break that is not part of the signature, so trailing
    // line ends are removed before comparing.
    std::string expected = signed_by_botocore.out;
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    EXPECT_EQ(put.signature.authorization, expected) << put.signature.canonical_request;
  }
  unsetenv("AWS_ENDPOINT_URL_S3");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrovia
