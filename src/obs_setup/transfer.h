// The two transfers of the OBS Studio set-up: a JSON document and a file download.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace obs_setup {

struct TransferLimits {
  std::chrono::seconds connect{15};
  std::chrono::seconds document{60};  // whole request of the release document
  std::chrono::seconds stall{60};     // a download fails when no byte moves this long
};

// GET of `url` (http or https); throws std::runtime_error on a transport failure or an
// HTTP error status. Redirects are not followed.
std::string get_text(const std::string& url, const TransferLimits& limits);

// Downloads `url` into `destination` (replacing it), following redirects within http and
// https. Throws std::runtime_error on any failure; a partial file may remain.
void download_file(const std::string& url, const std::filesystem::path& destination, const TransferLimits& limits);

// Lower-case hexadecimal SHA-256 of a file's content.
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace obs_setup
