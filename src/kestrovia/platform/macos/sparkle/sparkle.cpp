/*
 * Starts the framework's updater through an Objective-C bridge and can separately fetch the update
 * feed as a diagnostic. Startup opens the bridge, finds the framework on disk, loads it, hooks
 * application quit and only then configures the shared updater, which the caller receives wrapped
 * as an Updater. Failures on that path become one console line and a null result, so the
 * application can run without updates. The feed download shares no state with the updater: it
 * pulls the body through libcurl, checks it as UTF-8 and prints the beginning.
 */
#include "kestrovia/platform/macos/sparkle/sparkle.h"

#include <curl/curl.h>

#include <QCoreApplication>
#include <QStringDecoder>

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "kestrovia/util/resource_paths/resource_paths.h"

namespace kestrovia::sparkle {

// Fixed at compile time by a macro, so pointing at another feed takes a rebuild.
const char* const APPCAST_URL = KESTROVIA_APPCAST_URL;

namespace {

// The framework's updater, as the application asks it for checks.
class SharedUpdaterHandle : public Updater {
 public:
  explicit SharedUpdaterHandle(std::shared_ptr<standin::objc::SharedUpdater> updater) : updater_(std::move(updater)) {}
  void checkForUpdatesInBackground() override { updater_->checkForUpdatesInBackground(); }

 private:
  // Shared ownership keeps the bridge's updater alive for as long as a caller holds the handle.
  std::shared_ptr<standin::objc::SharedUpdater> updater_;
};

// The error-code overload makes a failed link read return an empty path instead of throwing.
std::filesystem::path executable_path() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

// The lambda owns a share of the class table, because the quit signal arrives long after
// initialize_sparkle has returned. Exceptions are caught inside it since they must not travel
// through Qt's signal dispatch.
void connect_quit_hook(QCoreApplication& qt_app, std::shared_ptr<standin::objc::ClassTable> classes) {
  QObject::connect(&qt_app, &QCoreApplication::aboutToQuit, [classes = std::move(classes)] {
    try {
      classes->terminate_application();
    } catch (const std::exception& error) {
      std::cerr << "[Sparkle] Could not terminate the application: " << error.what() << std::endl;
    }
  });
}

}  // namespace

bool is_bundled_app() {
#ifdef KESTROVIA_PACKAGED_BUILD
  return true;
#else
  // For example, /Applications/X.app/Contents/MacOS/X matches, while /work/build/X does not.
  return std::filesystem::absolute(executable_path()).string().find(".app/Contents/MacOS/") != std::string::npos;
#endif
}

std::string get_sparkle_framework_path() {
  if (is_bundled_app()) {
    // From /Applications/X.app/Contents/MacOS/X the parent is the MacOS folder, and ".." climbs to
    // Contents, where Frameworks sits beside MacOS.
    const std::filesystem::path contents = std::filesystem::absolute(executable_path()).parent_path() / "..";
    return (std::filesystem::path(util::normalize_path(contents.string())) / "Frameworks" / "Sparkle.framework")
        .string();
  }
  return (std::filesystem::path(KESTROVIA_SPARKLE_MODULE_DIR) / "framework" / "Sparkle.framework").string();
}

std::shared_ptr<Updater> initialize_sparkle(QCoreApplication& qt_app) {
  return initialize_sparkle(qt_app, standin::objc::open_runtime, get_sparkle_framework_path, std::cout);
}

std::shared_ptr<Updater> initialize_sparkle(QCoreApplication& qt_app, const BridgeOpener& open_bridge,
                                            const std::function<std::string()>& framework_path,
                                            std::ostream& console) {
  try {
    // Opened before the path is looked up, so an unavailable bridge is reported ahead of a missing
    // framework.
    std::unique_ptr<standin::objc::Runtime> bridge = open_bridge();
    const std::string path = framework_path();
    if (!std::filesystem::exists(path)) {
      console << "[Sparkle] Warning: Sparkle.framework not found at " << path << std::endl;
      return nullptr;
    }
    const std::optional<std::string> location = bridge->resolve_framework(path);
    if (!location) {
      console << "[Sparkle] Warning: Could not load framework at " << path << std::endl;
      return nullptr;
    }
    std::shared_ptr<standin::objc::ClassTable> classes = bridge->load_bundle("Sparkle", *location);
    // Connected before the updater is requested: if a later step throws, null is returned but the
    // quit hook stays in place.
    connect_quit_hook(qt_app, classes);
    std::shared_ptr<standin::objc::SharedUpdater> updater = classes->shared_updater();
    updater->setAutomaticallyChecksForUpdates(true);
    updater->setAutomaticallyDownloadsUpdates(true);
    console << "[Sparkle] Auto-updater initialized successfully" << std::endl;
    return std::make_shared<SharedUpdaterHandle>(std::move(updater));
  } catch (const standin::objc::BridgeUnavailable& error) {
    console << "[Sparkle] Warning: " << error.bridge_name() << " not available - " << error.what() << std::endl;
  } catch (const std::exception& error) {
    console << "[Sparkle] Error initializing Sparkle: " << error.what() << std::endl;
  } catch (...) {
    console << "[Sparkle] Error initializing Sparkle: unknown error" << std::endl;
  }
  return nullptr;
}

namespace {

// Download failures: no connection, a refused certificate, an HTTP error status.
class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// libcurl may call this several times for one body, with data that is not null-terminated.
// Returning anything other than the size received would make it abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

std::string download(const std::string& url, const std::optional<std::filesystem::path>& ca_file) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) throw DownloadError("could not create a transfer");
  CURL* h = handle.get();
  // Zeroed so that an empty first byte after a failure shows libcurl left no detail, and the
  // generic text for the code is used instead.
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  const std::string ca = ca_file ? ca_file->string() : std::string();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Narrower than the line above: a plain http address may be redirected to https, but no redirect
  // may lead to http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  // Limits the whole transfer, including the connection phase with its own 15 second limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) throw DownloadError(error[0] != '\0' ? error : curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a completed 404 as a successful transfer, so the status needs its own check.
  // Redirects have been followed by then, making this the last response's status.
  if (status >= 400) throw DownloadError("HTTP Error " + std::to_string(status));
  return body;
}

// The first `count` characters of UTF-8 `text`; throws when it is not UTF-8.
std::string utf8_prefix(const std::string& text, qsizetype count) {
  // Stateless decoding treats the input as complete, so a multi-byte sequence cut off at the end
  // counts as an error.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (decoder.hasError()) throw std::runtime_error("the feed is not valid UTF-8 text");
  // Counting in UCS-4 keeps characters whole: an emoji of four UTF-8 bytes, or two QString units,
  // counts as one. Text shorter than the limit comes back entire.
  const QList<uint> characters = decoded.toUcs4();
  const QList<uint> prefix = characters.mid(0, count);
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(prefix.constData()), prefix.size()).toStdString();
}

}  // namespace

void test_download_appcast() { test_download_appcast(APPCAST_URL, std::nullopt, std::cout); }

void test_download_appcast(const std::string& url, const std::optional<std::filesystem::path>& ca_file,
                           std::ostream& console) {
  try {
    console << "\nAttempting to download appcast from: " << url << std::endl;
    // The whole feed is downloaded and validated before the cut, so a bad byte beyond character
    // 500 still fails, and no content heading is printed in that case.
    const std::string head = utf8_prefix(download(url, ca_file), 500);
    console << "\n--- Appcast Content (first 500 chars) ---\n"
            << head << "\n------------------------------------------" << std::endl;
  } catch (const DownloadError& error) {
    console << "Error downloading appcast: " << error.what() << std::endl;
  } catch (const std::exception& error) {
    console << "An unexpected error occurred: " << error.what() << std::endl;
  }
}

}  // namespace kestrovia::sparkle
