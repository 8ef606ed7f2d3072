/*
 * Packs the current log, a shortened copy of it and two text reports on the machine and its
 * running applications into a zip file for a problem report. makeArchive drives the work: it gets
 * the log's path through the center's queue, gathers the files in a temporary folder beside the
 * log, and hands that folder to an external zip program. Exceptions raised by the helpers during
 * these steps end in its catch block, which logs them and returns an empty result.
 */
#include "camera_extension/VantrelKit/vantrel_archive.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "camera_extension/VantrelKit/vantrel_center.h"
#include "standin/system_programs/program_runner.h"

namespace kestrovia::vantrelkit {

namespace fs = std::filesystem;

// Counts user-perceived characters by stepping back over ICU boundaries from the end, so a cut
// does not split a UTF-8 sequence or a letter from its combining marks. If ICU fails, the whole
// text is returned.
std::string lastCharacters(std::string_view text, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return std::string(text);
  }
  ubrk_setUText(breaks, utext, &status);
  std::int32_t start = ubrk_last(breaks);
  // Positions are byte offsets into the UTF-8 text. For "aé" and count 1, start goes from 3 to 1
  // and the result is "é". A text shorter than count stops at 0 and is kept whole; count 0 gives
  // an empty result.
  for (std::size_t i = 0; i < count && start > 0; ++i) {
    const std::int32_t previous = ubrk_previous(breaks);
    if (previous == UBRK_DONE) break;
    start = previous;
  }
  ubrk_close(breaks);
  utext_close(utext);
  // A failure in ubrk_setUText is checked here, once both ICU handles are closed.
  return U_FAILURE(status) ? std::string(text) : std::string(text.substr(start));
}

std::string systemReport(const standin::ProcessInfo& info, const std::string& machine) {
  // Memory is divided by 1024 x 1024, so 8589934592 bytes are shown as 8192 MB.
  return "macOS: " + info.operatingSystemVersionString + "\nHost: " + info.hostName +
         "\nMemory: " + std::to_string(info.physicalMemory / 1048576) + " MB\nCPUs: " +
         std::to_string(info.processorCount) + "\nActive: " +
         std::to_string(info.activeProcessorCount) + "\nArch: " + machine + "\n";
}

std::string processReport(const std::vector<standin::RunningApplication>& apps) {
  std::string report = "Running Apps:\n";
  for (const auto& app : apps) {
    // Both optional fields are dereferenced below, so an application lacking either one is left
    // out.
    if (!app.localizedName || !app.bundleIdentifier) continue;
    report += *app.localizedName + " \u2014 " + *app.bundleIdentifier + " (pid " +
              std::to_string(app.processIdentifier) + ")\n";
  }
  return report;
}

namespace {

constexpr std::chrono::minutes ZIP_TIME_LIMIT{2};

// Writes through a temporary file that then replaces the target; false on failure.
bool write_atomically(const fs::path& target, const std::string& content) {
  // The temporary file sits beside its target, because a rename can replace a file in one step
  // only within the same file system.
  const fs::path temporary = target.string() + ".tmp";
  {
    // The inner block closes the stream, flushing its buffer, before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  return !ec;
}

void runZip(const fs::path& zipProgram, const fs::path& folder, const fs::path& archive) {
  // The execute check alone would also accept a searchable directory, so the path must be a
  // regular file too.
  if (::access(zipProgram.c_str(), X_OK) != 0 || !fs::is_regular_file(zipProgram)) {
    throw VantrelKitError::utilityNotFound(zipProgram.string());
  }
  // With -j zip stores bare file names, so the temporary folder's path does not appear in the
  // archive.
  standin::system_programs::Invocation zip{fs::absolute(zipProgram), {"-j", archive.string()}};
  for (const auto& entry : fs::directory_iterator(folder)) zip.args.push_back(entry.path().string());
  // zip writes to our own streams and gets no other descriptor of the extension.
  const auto completed = standin::system_programs::system_runner().run(
      zip, {.time_limit = ZIP_TIME_LIMIT, .output = standin::system_programs::Output::inherit});
  if (completed.exit_status != 0) throw VantrelKitError::executionFailed(completed.exit_status);
}

}  // namespace

std::optional<fs::path> VantrelCenter::writeShortLog(std::size_t count) {
  const auto current = currentFile();
  if (!current) return std::nullopt;
  std::ifstream in(*current, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  // The short log lies beside the full one and replaces that of an earlier call.
  const fs::path shortLog = current->parent_path() / "short_log.txt";
  write_atomically(shortLog, lastCharacters(content.str(), count));
  return shortLog;
}

std::optional<fs::path> VantrelCenter::makeArchive(const fs::path& zipProgram) {
  const auto current = currentFile();
  if (!current) return std::nullopt;
  try {
    const fs::path folder = current->parent_path();
    const fs::path temporary = folder / "report_temp";
    const fs::path archive = folder / "vantrel_report.zip";
    // Leftovers must go first: zip would add to an existing archive, and copy_file throws when its
    // target exists.
    if (fs::exists(archive)) fs::remove(archive);
    if (fs::exists(temporary)) fs::remove_all(temporary);
    fs::create_directories(temporary);
    fs::copy_file(*current, temporary / current->filename());
    // Without a short log the archive is still made from the remaining files.
    if (const auto shortLog = writeShortLog(SHORT_LOG_CHARACTERS)) {
      fs::copy_file(*shortLog, temporary / "short_log.txt");
    }
    write_atomically(temporary / "system.txt",
                     systemReport(standin::processInfo(), standin::hardwareMachine()));
    write_atomically(temporary / "processes.txt", processReport(standin::runningApplications()));
    runZip(zipProgram, temporary, archive);
    // Reached only after zip succeeds; after a failure the folder stays until the next call clears
    // it.
    fs::remove_all(temporary);
    return archive;
  } catch (const std::exception& error) {
    log_.log(standin::OSLogType::error,
             std::string("VantrelCenter.makeArchive() failed: ") + error.what());
    return std::nullopt;
  }
}

std::optional<fs::path> VantrelCenter::currentFile() {
  // Shared ownership keeps the result slot alive for the queued task as well as for this function.
  // Reading it relies on flush() returning after that task has run.
  auto answer = std::make_shared<std::optional<fs::path>>();
  enqueue([this, answer] { *answer = currentFileURL_; });
  flush();
  return *answer;
}

}  // namespace kestrovia::vantrelkit
