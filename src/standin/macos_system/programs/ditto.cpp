// ditto of this host: "ditto -x -k <archive> <folder>" unpacks a ZIP archive (members kept
// inside the folder, modes kept), "ditto <source> <destination>" copies a folder tree.
#include <archive.h>
#include <archive_entry.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing the disk writer also closes it, and that is when libarchive applies directory modes and
// times it had held back. This happens on the exception path too.
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// libarchive may have no text for an error, hence the fallback. The message is copied into the
// exception before unwinding frees the archive that owns it.
[[noreturn]] void fail(archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  throw std::runtime_error(what + ": " + (text ? text : "unknown error"));
}

void unpack(const fs::path& given_zip, const fs::path& folder) {
  // Messages name the archive by this absolute path, which still means the same after the working
  // directory has moved.
  const fs::path zip = fs::absolute(given_zip);
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  archive_read_support_format_zip(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  // Opening comes before the folder is created, so a missing archive leaves no empty folder
  // behind.
  if (archive_read_open_filename(reader.get(), zip.c_str(), 65536) != ARCHIVE_OK) fail(reader.get(), zip.string());
  fs::create_directories(folder);
  // Member names are taken relative to the folder; the secure options refuse any that
  // would leave it.
  fs::current_path(folder);
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's failure codes lie below ARCHIVE_WARN, so this test lets warnings pass and stops
    // on real failures. The checks below follow the same rule.
    if (status < ARCHIVE_WARN) fail(reader.get(), zip.string());
    // Used for error messages alone; the writer takes the member's own name from `entry`, relative
    // to the working directory.
    const fs::path target = folder / archive_entry_pathname(entry);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) fail(writer.get(), target.string());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int data = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (data == ARCHIVE_EOF) break;
      if (data < ARCHIVE_WARN) fail(reader.get(), zip.string());
      // Blocks carry their own offset, so gaps in a sparse member keep their place.
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        fail(writer.get(), target.string());
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) fail(writer.get(), target.string());
  }
}

void copy_tree(const fs::path& source, const fs::path& destination) {
  // symlink_status looks at the link itself: a dangling link counts as present, and a link to a
  // folder is copied as a link in the other branch.
  if (!fs::exists(fs::symlink_status(source))) throw std::runtime_error(source.string() + ": No such file or directory");
  if (fs::is_directory(fs::symlink_status(source))) {
    fs::create_directories(destination);
    // The contents of `source` are merged into `destination`: source/x becomes destination/x, and
    // files there that have no counterpart stay.
    fs::copy(source, destination,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
  } else {
    fs::copy(source, destination, fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "-x" && args[1] == "-k") {
      unpack(args[2], args[3]);
    } else if (args.size() == 2) {
      copy_tree(args[0], args[1]);
    } else {
      std::cerr << "usage: ditto [-x -k] source destination\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "ditto: " << error.what() << '\n';
    return 1;
  }
}
