/*
 * Moves finished session files to the bucket and then removes the local copies. uploadToAWS owns
 * the report and turns exceptions into a failed outcome, while SessionUpload::run does the steps
 * in order and fills the report as it goes. The secrets met on the way stay in the SessionUpload
 * object, so the error text can be scrubbed after run has thrown.
 */
#include "kestrovia/util/upload/session_upload.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "kestrovia/util/data_files/data_folders.h"
#include "kestrovia/util/upload/aws_error.h"
#include "kestrovia/util/upload/cognito_client.h"
#include "kestrovia/util/upload/s3_client.h"

namespace kestrovia {
namespace {

// The reference points into the record and is valid as long as that entry is.
const std::string& field(const UserCredentials& record, const std::string& name) {
  auto it = record.find(name);
  if (it == record.end()) throw std::invalid_argument("user_credentials has no field " + name);
  return it->second;
}

// Replaces every occurrence of each secret in `text`.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    // An empty entry, such as a session token that was not issued, would match at each position
    // and keep this loop running forever; the length test above skips it. Secrets handled here
    // have at least four characters, so each replacement by "***" shortens the text and the loop
    // ends although the search resumes at the same position.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

bool is_session_file_name(const std::string& name) {
  static const std::string prefix = "kvData_";
  static const std::string suffix = ".csv";
  // The name needs something between prefix and suffix: 7 + 4 = 11, so "kvData_.csv" with 11
  // characters is refused and "kvData_1.csv" with 12 is accepted.
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// One upload call; keeps the secrets it meets so that an error text can be cleaned of them.
class SessionUpload {
 public:
  SessionUpload(const UserCredentials& credentials, const UploadSettings& settings)
      : credentials_(credentials), settings_(settings) {}

  void run(const ProbeCommand* probe, UploadReport& report) {
    const std::string& password = field(credentials_, "password");
    secrets_.push_back(password);
    // Called for the exception alone: an incomplete record fails here, before the probe spends its
    // time.
    for (const char* name : {"username", "region_name", "app_client_ID"}) field(credentials_, name);

    if (!check_internet_connection(probe != nullptr ? *probe : ping_probe(settings_.probe_host))) {
      report.outcome = UploadOutcome::skipped_offline;
      return;
    }
    std::string id_token = get_id_token(credentials_);
    // Recorded before the next call, so that an error text from that call can already be scrubbed
    // of it.
    secrets_.push_back(id_token);
    aws::Logins logins = {{settings_.login_provider, id_token}};
    std::string identity_id = aws::get_identity_id(settings_.identity_region, settings_.identity_pool_id, logins);
    aws::Credentials storage = aws::get_credentials_for_identity(settings_.identity_region, identity_id, logins);
    secrets_.push_back(storage.secret_key);
    secrets_.push_back(storage.session_token);

    // The list is taken once and serves both loops, so a file that appears during the upload is
    // neither sent nor deleted.
    std::vector<std::filesystem::path> files = session_files(get_data_directory());
    if (files.empty()) {
      report.outcome = UploadOutcome::nothing_to_upload;
      return;
    }
    // Uploading and deleting are separate loops because put_object throws on failure. If the
    // second of three files fails, files_uploaded is 1, files_deleted is 0 and the three local
    // files remain.
    for (const auto& file : files) {
      aws::put_object(settings_.identity_region, settings_.bucket, "uploads/" + file.filename().string(), file,
                      storage);
      ++report.files_uploaded;
    }
    for (const auto& file : files) {
      std::filesystem::remove(file);
      ++report.files_deleted;
    }
    report.outcome = UploadOutcome::uploaded;
  }

  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  const UserCredentials& credentials_;
  const UploadSettings& settings_;
  std::vector<std::string> secrets_;
};

}  // namespace

UploadSettings UploadSettings::deployment() {
  // The values follow the order of the struct's fields; all are strings, so a swapped pair would
  // still compile.
  return {KESTROVIA_UPLOAD_PROBE_HOST, KESTROVIA_UPLOAD_IDENTITY_POOL_ID, KESTROVIA_UPLOAD_LOGIN_PROVIDER,
          KESTROVIA_UPLOAD_REGION, KESTROVIA_UPLOAD_BUCKET};
}

std::vector<std::filesystem::path> session_files(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    // is_regular_file follows links, so a link to a regular file would pass without the first
    // test.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (is_session_file_name(entry.path().filename().string())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string get_id_token(const UserCredentials& user_credentials) {
  return aws::initiate_password_auth(field(user_credentials, "region_name"), field(user_credentials, "app_client_ID"),
                                     field(user_credentials, "username"), field(user_credentials, "password"));
}

UploadReport uploadToAWS(const UserCredentials& user_credentials, const UploadSettings& settings,
                         const std::optional<ProbeCommand>& probe) {
  UploadReport report;
  // Declared outside the try block so that the handler can still read the secrets collected up to
  // the failure.
  SessionUpload upload(user_credentials, settings);
  try {
    upload.run(probe ? &*probe : nullptr, report);
    if (report.outcome == UploadOutcome::skipped_offline) {
      std::cout << "uploadToAWS() - no network connection, upload skipped; session files kept in "
                << get_data_directory().string() << std::endl;
    }
  } catch (const std::exception& e) {
    report.outcome = UploadOutcome::failed;
    report.error = scrub(e.what(), upload.secrets());
  } catch (...) {
    report.outcome = UploadOutcome::failed;
    report.error = "unknown error";
  }
  if (report.outcome == UploadOutcome::failed) {
    try {
      std::cout << "uploadToAWS() - upload failed: " << report.error
                << (report.files_deleted == 0 ? "; no session file was deleted" : "") << std::endl;
    } catch (...) {
    }
  }
  return report;
}

}  // namespace kestrovia
