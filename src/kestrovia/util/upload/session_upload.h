// Upload of the session files to cloud storage at the end of a session.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrovia/util/upload/reachability_probe.h"

namespace kestrovia {

// The sign-in record held in memory; the upload reads `username`, `password`,
// `region_name` and `app_client_ID`.
using UserCredentials = std::map<std::string, std::string>;

// Deployment settings of the upload (values of the build).
struct UploadSettings {
  std::string probe_host;
  std::string identity_pool_id;  // "<region>:<uuid>"
  std::string login_provider;    // "cognito-idp.<region>.amazonaws.com/<user pool id>"
  std::string identity_region;   // identity pool and bucket region
  std::string bucket;

  static UploadSettings deployment();
};

// The session files of `data_dir` in name order: regular files (not links) named
// "kvData_*.csv". Hidden files, folders and other files are never uploaded or deleted.
std::vector<std::filesystem::path> session_files(const std::filesystem::path& data_dir);

// The identity token of a fresh password sign-in with the record's user name and password.
// Throws std::invalid_argument for a missing field and aws::ServiceError for a refusal.
std::string get_id_token(const UserCredentials& user_credentials);

enum class UploadOutcome { skipped_offline, nothing_to_upload, uploaded, failed };

struct UploadReport {
  UploadOutcome outcome = UploadOutcome::failed;
  std::size_t files_uploaded = 0;  // objects stored, also when a later one failed
  std::size_t files_deleted = 0;
  std::string error;  // for `failed`: what went wrong, with no secret in it
};

// Probe, sign-in, identity-pool credentials, then every session file of the data folder to
// "uploads/<name>" in the bucket, one after another; the local files are deleted only once
// all of them are stored. Never throws: a failure is returned and printed as one line
// ("uploadToAWS() - upload failed: ..."), and no file is deleted unless all uploads
// succeeded. A failed probe skips the upload with the line "uploadToAWS() - no network
// connection, upload skipped; session files kept in <folder>". Nothing is printed on
// success; no password, token or key is ever printed. `probe` defaults to the ping probe
// of the settings' probe host.
UploadReport uploadToAWS(const UserCredentials& user_credentials,
                         const UploadSettings& settings = UploadSettings::deployment(),
                         const std::optional<ProbeCommand>& probe = std::nullopt);

}  // namespace kestrovia
