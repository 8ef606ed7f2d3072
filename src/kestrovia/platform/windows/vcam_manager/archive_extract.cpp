/*
 * Unpacks a ZIP through libarchive in two passes over the file. The first pass only runs
 * contained_member_path over the names; the second opens the archive afresh, computes the same
 * relative paths and writes below the target folder. A libarchive reader moves forward only, hence
 * the second open. Failures leave as exceptions, and the Reader handle frees the archive on every
 * path.
 */
#include "kestrovia/platform/windows/vcam_manager/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace kestrovia::vcam_manager {
namespace fs = std::filesystem;
namespace {

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

// The message belongs to the reader, so it is copied into the exception while the caller's handle
// still keeps the reader alive.
[[noreturn]] void fail(archive* reader, const fs::path& zip_path) {
  const char* text = archive_error_string(reader);
  throw std::runtime_error("cannot read " + zip_path.string() + ": " + (text ? text : "unknown error"));
}

using Reader = std::unique_ptr<archive, ReaderDeleter>;

Reader open_zip(const fs::path& zip_path) {
  Reader reader(archive_read_new());
  if (!reader) throw std::runtime_error("cannot create an archive reader");
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), zip_path.c_str(), 65536) != ARCHIVE_OK) fail(reader.get(), zip_path);
  return reader;
}

// Windows opens a device for these names whatever the folder or extension ("a/nul.txt",
// "COM1 .dll"): the part before the first dot, trailing spaces trimmed, case-insensitive.
bool reserved_device_name(std::string_view name) {
  // With no dot, find gives npos and substr takes the whole name.
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // The cast to unsigned char matters: toupper is undefined for negative char values, which bytes
  // above 127 can be.
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == device) return true;
  }
  if (base.rfind("COM", 0) != 0 && base.rfind("LPT", 0) != 0) return false;
  // Exactly one digit must follow, so "COM1" is reserved while "COM10" and "COMMON" are ordinary
  // names. The superscripts are compared as strings because each takes more than one byte in
  // UTF-8.
  const std::string_view number = std::string_view(base).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
         number == "\u00b9" || number == "\u00b2" || number == "\u00b3";  // superscript 1, 2, 3
}

}  // namespace

// Splits the name at separators and checks one component at a time. ".." is dropped, not resolved,
// so the result cannot climb: "C:\a/../b.txt" becomes "a/b.txt".
fs::path contained_member_path(const std::string& member_name) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (member_name.size() >= 2 && separator(member_name[0]) && separator(member_name[1])) {
    throw UnsafeMemberName("UNC or device name: " + member_name);
  }
  fs::path result;
  std::string part;
  auto flush = [&] {
    std::string_view name = part;
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    // The drive goes before the other checks, so "C:NUL" is still seen as a device and "C:D:x" is
    // refused for its second colon.
    if (drive) name.remove_prefix(2);
    if (name.find(':') != std::string_view::npos) throw UnsafeMemberName("colon in name: " + member_name);
    if (reserved_device_name(name)) throw UnsafeMemberName("device name: " + member_name);
    if (name.find_first_not_of(". ") != std::string_view::npos) result /= std::string(name);
    part.clear();
  };
  for (char c : member_name) {
    if (separator(c)) {
      flush();
    } else {
      part.push_back(c);
    }
  }
  // The last component has no separator after it, so it needs its own flush.
  flush();
  return result;
}

void extract_all(const fs::path& zip_path, const fs::path& target_dir) {
  // First every name, so an unsafe one refuses the archive before anything is written.
  {
    auto reader = open_zip(zip_path);
    archive_entry* entry = nullptr;
    for (;;) {
      int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      // libarchive's codes grow more negative with severity: a warning still yields a usable
      // entry, while anything below ARCHIVE_WARN ends the extraction.
      if (status < ARCHIVE_WARN) fail(reader.get(), zip_path);
      const char* name = archive_entry_pathname(entry);
      try {
        contained_member_path(name ? name : "");
      } catch (const UnsafeMemberName& unsafe) {
        throw UnsafeMemberName("Unsafe member name in " + zip_path.filename().string() + ": " + unsafe.what());
      }
    }
  }
  auto reader = open_zip(zip_path);
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return;
    if (status < ARCHIVE_WARN) fail(reader.get(), zip_path);
    const char* name = archive_entry_pathname(entry);
    const fs::path relative = contained_member_path(name ? name : "");
    // Names such as "/" or ".." reduce to nothing and would otherwise denote the target folder
    // itself.
    if (relative.empty()) continue;
    const fs::path destination = target_dir / relative;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(destination);
      continue;
    }
    if (type != AE_IFREG) continue;
    // An archive need not list a folder before the files in it, or at all.
    fs::create_directories(destination.parent_path());
    // Replace whatever is there rather than write through a link planted at the name.
    if (fs::exists(fs::symlink_status(destination)) && !fs::is_directory(fs::symlink_status(destination))) {
      fs::remove(destination);
    }
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + destination.string());
    char buffer[65536];
    for (;;) {
      // Returns the bytes read, zero at the end of this member and a negative code on error.
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) fail(reader.get(), zip_path);
      out.write(buffer, n);
    }
    // Closing flushes the stream's buffer, so the test after it also catches a write that fails
    // only at that point, such as on a full disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + destination.string());
  }
}

}  // namespace kestrovia::vcam_manager
