// Named file mappings of the paging file, as the application's Windows code uses them, backed
// by POSIX shared memory on this build. A section "Name" lives at /dev/shm/<ns>Name, where <ns>
// is the value of KESTROVIA_STANDIN_SHM_NAMESPACE (empty when unset). Like a Windows section it
// is created by the first opener and sized once, later openers share it with its first size,
// and it goes away when the last handle of any process is closed (tracked with shared flocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace standin::win32 {

using HANDLE = void*;
using DWORD = std::uint32_t;
using BOOL = int;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;

// Only sections of the paging file (file == INVALID_HANDLE_VALUE) are supported. Returns null
// and sets the last error on failure; an existing section is opened with ERROR_ALREADY_EXISTS.
HANDLE CreateFileMappingW(HANDLE file, void* security_attributes, DWORD protect,
                          DWORD maximum_size_high, DWORD maximum_size_low, const wchar_t* name);

// Maps `bytes` (0: the whole section) from the offset; a view beyond the section's size fails
// with ERROR_ACCESS_DENIED.
void* MapViewOfFile(HANDLE mapping, DWORD desired_access, DWORD offset_high, DWORD offset_low,
                    std::size_t bytes);

BOOL UnmapViewOfFile(const void* base_address);
BOOL FlushViewOfFile(const void* base_address, std::size_t bytes);
BOOL CloseHandle(HANDLE object);
DWORD GetLastError();

// The POSIX shared-memory name of a section name, for readers on this build.
std::string shared_memory_name(const std::wstring& section_name);

}  // namespace standin::win32
