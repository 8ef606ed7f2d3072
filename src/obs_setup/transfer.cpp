/*
 * Fetches a text document or a file over HTTP with libcurl, and hashes files with OpenSSL. Both
 * transfers take a prepared handle from new_handle, add their own time limits and write callback,
 * and run it through perform, which turns a libcurl error into an exception. The hash reads a file
 * already on disk and shares no state with the transfers.
 */
#include "obs_setup/transfer.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace obs_setup {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::unique_ptr<CURL, CurlDeleter> new_handle(const std::string& url, const TransferLimits& limits) {
  // Global set-up runs once per process and its result is kept, so after a failure each later call
  // throws too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw std::runtime_error("cannot initialise the HTTP client");
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw std::runtime_error("cannot create an HTTP request");
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Kestrovia");
  // Makes a status of 400 or above an error; otherwise the server's error page would arrive as the
  // document or file.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  return handle;
}

void perform(CURL* handle, const std::string& url) {
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    throw std::runtime_error("request to " + url + " failed: " + (error[0] ? error : curl_easy_strerror(code)));
  }
}

size_t append_to_string(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Returning 0 after a failed write makes libcurl abort the transfer, so perform throws.
size_t write_to_stream(char* data, size_t size, size_t count, void* sink) {
  auto* out = static_cast<std::ofstream*>(sink);
  out->write(data, static_cast<std::streamsize>(size * count));
  return *out ? size * count : 0;
}

}  // namespace

std::string get_text(const std::string& url, const TransferLimits& limits) {
  auto handle = new_handle(url, limits);
  std::string body;
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, static_cast<long>(limits.document.count()));
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
  perform(handle.get(), url);
  return body;
}

void download_file(const std::string& url, const std::filesystem::path& destination, const TransferLimits& limits) {
  // Opening truncates an existing file before the request is made, so a failed request still loses
  // the old content.
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + destination.string());
  auto handle = new_handle(url, limits);
  curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, 10L);
  // Less than one byte a second for the stall time ends the transfer. There is no total limit, so
  // a slow download can finish.
  curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_to_stream);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &out);
  perform(handle.get(), url);
  // Closing flushes the last buffered bytes, so a full disk may show only here.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + destination.string());
}

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute SHA-256");
  }
  char buffer[65536];
  // The last short read fails but still leaves bytes to hash: 100000 bytes come as 65536, then
  // 34464. An empty file hashes zero bytes.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string text;
  // Each byte gives two digits, high half first: 0xA7 becomes a7, so 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 0xF]);
  }
  return text;
}

}  // namespace obs_setup
