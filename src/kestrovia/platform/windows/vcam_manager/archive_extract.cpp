#include "kestrovia/platform/windows/vcam_manager/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace kestrovia::vcam_manager {
namespace fs = std::filesystem;
namespace {

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

[[noreturn]] void fail(archive* reader, const fs::path& zip_path) {
  const char* text = archive_error_string(reader);
  throw std::runtime_error("cannot read " + zip_path.string() + ": " + (text ? text : "unknown error"));
}

}  // namespace

fs::path contained_member_path(const std::string& member_name) {
  fs::path result;
  std::string part;
  auto flush = [&] {
    const bool drive = part.size() == 2 && part[1] == ':' && result.empty();
    if (!part.empty() && part != "." && part != ".." && !drive) result /= part;
    part.clear();
  };
  for (char c : member_name) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      part.push_back(c);
    }
  }
  flush();
  return result;
}

void extract_all(const fs::path& zip_path, const fs::path& target_dir) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  if (!reader) throw std::runtime_error("cannot create an archive reader");
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), zip_path.c_str(), 65536) != ARCHIVE_OK) fail(reader.get(), zip_path);

  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return;
    if (status < ARCHIVE_WARN) fail(reader.get(), zip_path);
    const char* name = archive_entry_pathname(entry);
    const fs::path relative = contained_member_path(name ? name : "");
    if (relative.empty()) continue;
    const fs::path destination = target_dir / relative;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(destination);
      continue;
    }
    if (type != AE_IFREG) continue;
    fs::create_directories(destination.parent_path());
    // Replace whatever is there rather than write through a link planted at the name.
    if (fs::exists(fs::symlink_status(destination)) && !fs::is_directory(fs::symlink_status(destination))) {
      fs::remove(destination);
    }
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + destination.string());
    char buffer[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) fail(reader.get(), zip_path);
      out.write(buffer, n);
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + destination.string());
  }
}

}  // namespace kestrovia::vcam_manager
