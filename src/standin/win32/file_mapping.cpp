/*
 * Turns section and view calls into operations on POSIX shared memory. CreateFileMappingW creates
 * or opens the object and returns a heap-allocated Section as the handle; MapViewOfFile maps part
 * of it and enters the base address in a table shared by the process. Flushing and unmapping work
 * only on addresses found in that table. A view does not depend on its handle: the handle may be
 * closed first, and the view still needs its own unmap.
 */
#include "standin/win32/file_mapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

namespace standin::win32 {
namespace {

// Kept per thread, so a failure on one thread does not disturb another. Creating and mapping reset
// it on success; unmapping, flushing and closing leave it as it was.
thread_local DWORD last_error = ERROR_SUCCESS;

// What a HANDLE points to: allocated by CreateFileMappingW and deleted by CloseHandle, after which
// the handle must not be used again.
struct Section {
  int fd = -1;
  std::string name;  // empty for an unnamed section (already unlinked)
};

// Held across munmap and msync as well as the lookup, so a view cannot be unmapped by another
// thread while it is being flushed.
std::mutex views_mutex;
std::map<const void*, std::size_t> views;  // base address -> mapped length

DWORD error_from_errno(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Each branch handles one encoded length; U+00E9, for example, becomes the two bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

HANDLE fail(DWORD error) {
  last_error = error;
  return nullptr;
}

}  // namespace

std::string shared_memory_name(const std::wstring& section_name) {
  std::string name = "/";
  if (const char* prefix = std::getenv("KESTROVIA_STANDIN_SHM_NAMESPACE")) name += prefix;
  for (wchar_t c : section_name) {
    // A '/' or '\' (as in "Local\Name") cannot appear inside a POSIX name.
    if (c == L'/' || c == L'\\') {
      name += '_';
    } else {
      append_utf8(name, static_cast<char32_t>(c));
    }
  }
  return name;
}

HANDLE CreateFileMappingW(HANDLE file, void* /*security_attributes*/, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, const wchar_t* name) {
  if (file != INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  if (protect != PAGE_READWRITE && protect != PAGE_READONLY) return fail(ERROR_INVALID_PARAMETER);
  // The two halves form one 64-bit size: high 1 and low 0 give 4 GiB.
  const std::uint64_t size = (static_cast<std::uint64_t>(maximum_size_high) << 32) | maximum_size_low;

  const bool named = name != nullptr && *name != L'\0';
  const std::string posix_name =
      named ? shared_memory_name(name) : "/kestrovia-unnamed-" + std::to_string(getpid());
  bool existed = false;
  // O_EXCL makes creation fail when the name is taken, which is how the creator, who must set the
  // size, is told from a later opener.
  int fd = shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST && named) {
    fd = shm_open(posix_name.c_str(), O_RDWR, 0600);
    existed = fd >= 0;
  }
  if (fd < 0) return fail(error_from_errno(errno));
  if (!existed) {
    // A new section needs a size; an existing one keeps the size its creator gave it.
    if (size == 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      // The error is read before the cleanup calls below, since they may overwrite errno.
      const DWORD error = size == 0 ? ERROR_INVALID_PARAMETER : error_from_errno(errno);
      shm_unlink(posix_name.c_str());
      close(fd);
      return fail(error);
    }
  }
  // Unlinking removes only the name; the memory lives on until the descriptor and its mappings are
  // gone.
  if (!named) shm_unlink(posix_name.c_str());
  // Marks this handle as a user of the section for as long as its descriptor stays open;
  // CloseHandle tests for such locks.
  flock(fd, LOCK_SH);
  last_error = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return new Section{fd, named ? posix_name : std::string()};
}

void* MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                    std::size_t bytes) {
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
    last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  const auto* section = static_cast<const Section*>(mapping);
  const std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  struct stat info {};
  if (fstat(section->fd, &info) != 0) {
    last_error = error_from_errno(errno);
    return nullptr;
  }
  const auto section_size = static_cast<std::uint64_t>(info.st_size);
  // Offsets go in steps of 64 KiB, so 4096 is refused even where it is a page boundary. Refusing
  // an offset at or past the end also keeps the subtractions below from wrapping around.
  if (offset % 65536 != 0 || offset >= section_size) {
    last_error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const std::uint64_t length = bytes == 0 ? section_size - offset : bytes;
  // Comparing with the remaining bytes, rather than adding offset and length, cannot overflow.
  if (length > section_size - offset) {
    last_error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const bool write = (desired_access & FILE_MAP_WRITE) != 0;
  const int protection = PROT_READ | (write ? PROT_WRITE : 0);
  void* base = mmap(nullptr, length, protection, MAP_SHARED, section->fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    last_error = error_from_errno(errno);
    return nullptr;
  }
  std::lock_guard lock(views_mutex);
  views[base] = length;
  last_error = ERROR_SUCCESS;
  return base;
}

BOOL UnmapViewOfFile(const void* base_address) {
  std::lock_guard lock(views_mutex);
  const auto view = views.find(base_address);
  if (view == views.end()) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  munmap(const_cast<void*>(view->first), view->second);
  views.erase(view);
  return 1;
}

BOOL FlushViewOfFile(const void* base_address, std::size_t bytes) {
  std::lock_guard lock(views_mutex);
  const auto view = views.find(base_address);
  if (view == views.end()) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  // Zero or an excessive length means the whole view, so msync never reaches past the mapping.
  const std::size_t length = bytes == 0 || bytes > view->second ? view->second : bytes;
  if (msync(const_cast<void*>(view->first), length, MS_SYNC) != 0) {
    last_error = error_from_errno(errno);
    return 0;
  }
  return 1;
}

BOOL CloseHandle(HANDLE object) {
  if (object == nullptr || object == INVALID_HANDLE_VALUE) {
    last_error = ERROR_INVALID_HANDLE;
    return 0;
  }
  auto* section = static_cast<Section*>(object);
  // No other holder left: the section goes away, as the last handle of a Windows section does.
  if (!section->name.empty() && flock(section->fd, LOCK_EX | LOCK_NB) == 0) {
    // The exclusive lock is granted only when no other open descriptor holds a shared one; this
    // handle's own shared lock is converted and does not block it.
    shm_unlink(section->name.c_str());
  }
  close(section->fd);
  delete section;
  return 1;
}

DWORD GetLastError() { return last_error; }

}  // namespace standin::win32
