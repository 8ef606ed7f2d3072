// Reading the Windows registry, as the application does (read only, default values of keys
// under HKEY_CLASSES_ROOT). This build has no registry; the in-memory one stands in for it.
#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace standin::win32_shell {

// An operating-system error of a registry call (key or value missing, access refused).
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The default (unnamed) value of HKEY_CLASSES_ROOT\<subkey>; throws RegistryError when the
  // key or its value is missing. The key is opened and closed within the call.
  virtual std::wstring read_classes_root_default(const std::wstring& subkey) = 0;
};

// Keys are compared without regard to ASCII letter case, as the registry does. Safe to use
// from several threads.
class MemoryRegistry final : public Registry {
 public:
  void set_default(const std::wstring& subkey, const std::wstring& value);
  void erase(const std::wstring& subkey);
  std::wstring read_classes_root_default(const std::wstring& subkey) override;

 private:
  static std::wstring folded(const std::wstring& subkey);
  std::mutex mutex_;
  std::map<std::wstring, std::wstring> defaults_;
};

// The registry of this process. This build has none: a process-wide in-memory registry
// stands in.
Registry& system_registry();

}  // namespace standin::win32_shell
