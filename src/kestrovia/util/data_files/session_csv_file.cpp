/*
 * Appends records to a session's CSV file, opening and closing it for each row. The first append
 * claims a new file name and remembers it in path_; later ones reopen that name in the current
 * data folder. Whether a header is needed follows from the claim or from the file's size, not from
 * a stored flag.
 */
#include "kestrovia/util/data_files/session_csv_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kestrovia/util/data_files/csv_format.h"
#include "kestrovia/util/data_files/data_folders.h"

namespace kestrovia {
namespace {

constexpr int kMaxSuffix = 1000;

// Owns one descriptor, so it is closed when fstat or a write throws. Copying is disabled because
// two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close is reported.
  void close(const std::filesystem::path& path) {
    const int fd = fd_;
    // Cleared before the call, so the destructor does not close the number again if this close
    // fails and throws.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path.string());
  }

 private:
  int fd_;
};

// Reads errno, so it has to be called directly after the failed system call.
[[noreturn]] void throw_errno(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, const std::string& text, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from the bytes already done; a
    // call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string header_row() {
  return csv_row(std::vector<std::string>(phys_data_dict::field_names.begin(), phys_data_dict::field_names.end()));
}

std::string data_row(const phys_data_dict& record) {
  std::vector<std::string> cells;
  cells.reserve(phys_data_dict::field_names.size());
  // Columns line up with the header only while fields() yields the values in the order of
  // field_names.
  for (const auto& f : fields(record)) cells.push_back(csv_cell(f.value));
  return csv_row(cells);
}

std::filesystem::path suffixed(const std::string& file_name, int n) {
  const std::filesystem::path name(file_name);
  // For "run.csv" and 2 this gives "run_2.csv".
  return name.stem().string() + "_" + std::to_string(n) + name.extension().string();
}

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
constexpr mode_t kFileMode = 0666;  // narrowed by the process umask, as for any new file

}  // namespace

SessionCsvFile::SessionCsvFile(std::string file_name) : file_name_(std::move(file_name)) {
  const std::filesystem::path name(file_name_);
  if (file_name_.empty() || name.has_parent_path() || name.is_absolute() || name == "." || name == "..") {
    throw std::invalid_argument("session file name must be a plain file name: " + file_name_);
  }
}

void SessionCsvFile::append_dict_to_csv(const phys_data_dict& data_dict) {
  const std::filesystem::path dir = get_data_directory();
  bool write_header = false;
  int fd = -1;
  if (path_.empty()) {
    // Claim a file no other session holds.
    for (int n = 1; fd < 0; ++n) {
      if (n > kMaxSuffix) throw std::runtime_error("no free session file name for " + file_name_);
      const std::filesystem::path candidate = dir / (n == 1 ? std::filesystem::path(file_name_) : suffixed(file_name_, n));
      // O_CREAT with O_EXCL tests and creates in one step, so two sessions cannot both claim a
      // name. Only EEXIST moves on to the next candidate; any other error ends the search.
      fd = ::open(candidate.c_str(), kAppendFlags | O_CREAT | O_EXCL, kFileMode);
      if (fd < 0 && errno != EEXIST) throw_errno("create", candidate);
      if (fd >= 0) path_ = candidate;
    }
    write_header = true;
  } else {
    // Keeps the claimed name but takes the folder afresh. O_EXCL is left out, since the file
    // normally exists and belongs to this session.
    path_ = dir / path_.filename();
    fd = ::open(path_.c_str(), kAppendFlags | O_CREAT, kFileMode);
    if (fd < 0) throw_errno("open", path_);
  }
  FileDescriptor file(fd);
  if (!write_header) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_errno("stat", path_);
    // Also covers a first append that claimed the file but failed before writing anything: the
    // next call finds it empty and writes the header.
    write_header = st.st_size == 0;
  }
  write_all(file.get(), (write_header ? header_row() : std::string()) + data_row(data_dict), path_);
  file.close(path_);
}

}  // namespace kestrovia
