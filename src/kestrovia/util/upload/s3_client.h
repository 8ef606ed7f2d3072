// Amazon S3 PutObject of one local file, signed with SigV4.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "kestrovia/util/upload/http_client.h"
#include "kestrovia/util/upload/sigv4.h"

namespace kestrovia::aws {

struct PreparedPut {
  HttpRequest request;
  Signature signature;
};

// Builds the signed PutObject request for `file` under `key`. The default endpoint uses
// the bucket's virtual host; an endpoint from the environment (AWS_ENDPOINT_URL_S3 or
// AWS_ENDPOINT_URL) uses path style, "<endpoint>/<bucket>/<key>". The body's SHA-256 is
// signed, so the service rejects bytes altered on the way.
PreparedPut prepare_put_object(const std::string& region, const std::string& bucket, const std::string& key,
                               const std::filesystem::path& file, const Credentials& credentials,
                               std::chrono::system_clock::time_point now);

// Uploads the file and waits for the answer. Throws ServiceError with S3's error code and
// message on a refusal, "NetworkFailure" on a transport failure, "EntityTooLarge" for a
// file above the 5 GiB limit of one PutObject, and std::runtime_error for a file that
// cannot be read.
void put_object(const std::string& region, const std::string& bucket, const std::string& key,
                const std::filesystem::path& file, const Credentials& credentials);

}  // namespace kestrovia::aws
