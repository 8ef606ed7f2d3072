/*
 * Runs one blocking HTTP transfer on a fresh libcurl handle for each call. perform sets the
 * options, builds the header list, picks one of three body modes and starts the transfer, during
 * which the callbacks collect the answer or feed the request from a file. Owning pointers hold the
 * handle, the header list and the file, so a throw at any step releases them. Calls share nothing
 * here but the one-time library set-up.
 */
#include "kestrovia/util/upload/http_client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "kestrovia/util/upload/aws_error.h"

namespace kestrovia::aws {
namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Keeps a peer that closes its connection from ending the process with SIGPIPE: the signal
// is blocked on this thread during the transfer and a pending one is taken before it is
// unblocked again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    const timespec no_wait{0, 0};
    // The zero time-out makes this a poll: it yields the signal number while one is pending and -1
    // once none is left.
    while (sigtimedwait(&pipe_, nullptr, &no_wait) > 0) {
    }
    // Restores the earlier mask instead of unblocking SIGPIPE, so a thread that already blocked it
    // keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

void global_init() {
  static std::once_flag once;
  // Threads that arrive together wait here until the first one has finished the set-up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl ends the transfer with a write error when the returned count differs from the one it
  // handed in.
  return size * count;
}

// Receives one header line at a time. Lines without a colon, such as "HTTP/1.1 200 OK" and the
// closing blank line, are passed over; a repeated name keeps its last value.
std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * count;
}

std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  std::size_t n = std::fread(buffer, size, count, file);
  // A plain 0 tells libcurl that the file has ended, so a read error needs the abort code to be
  // seen as a failure.
  if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return n;
}

[[noreturn]] void transport_failure(const std::string& what) { throw ServiceError("NetworkFailure", what, 0); }

}  // namespace

HttpResponse perform(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) transport_failure("cannot create an HTTP session");
  CURL* h = curl.get();

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which matters in a threaded program; libcurl then leaves
  // SIGPIPE to its caller, hence the SigpipeBlock around the transfer.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout->count()));
  // Together with the next option this ends a transfer that stays below 1 byte per second for
  // stall_limit seconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // A failed append leaves the old list intact and still owned by headers.
    if (grown == nullptr) transport_failure("cannot build the request headers");
    // Appending to a non-empty list returns the same head, so a reset without this release would
    // free the list just grown.
    headers.release();
    headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // send the body at once, without waiting for "100 Continue"

  std::unique_ptr<std::FILE, FileCloser> body_file;
  if (request.body_file) {
    body_file.reset(std::fopen(request.body_file->c_str(), "rb"));
    if (!body_file) transport_failure("cannot open " + request.body_file->string());
    std::error_code ec;
    auto size = std::filesystem::file_size(*request.body_file, ec);
    if (ec) transport_failure("cannot read the size of " + request.body_file->string());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // The upload option alone would send PUT; this puts the request's own method in its place.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(h, CURLOPT_READDATA, body_file.get());
    // With the size known, HTTP/1.1 can announce a Content-Length instead of sending the body in
    // chunks.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  } else if (request.method == "GET") {
    // A body set on a GET request is not sent.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps this pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // The list is not copied either and has to outlive the transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code;
  {
    SigpipeBlock no_sigpipe;
    code = curl_easy_perform(h);
  }
  // The error buffer has the more precise text, but libcurl may leave it empty, and then the
  // general text for the code is used.
  if (code != CURLE_OK) transport_failure(error[0] != '\0' ? error : curl_easy_strerror(code));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace kestrovia::aws
