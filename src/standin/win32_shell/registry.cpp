/*
 * Keeps default values in a map guarded by one mutex. Storing, erasing and reading all fold the
 * subkey first, so spellings that differ only in ASCII case reach the same entry. system_registry
 * returns one instance, created on first use.
 */
#include "standin/win32_shell/registry.h"

#include "standin/win32_shell/shell.h"

namespace standin::win32_shell {

std::wstring MemoryRegistry::folded(const std::wstring& subkey) {
  std::wstring key = subkey;
  for (auto& c : key) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return key;
}

void MemoryRegistry::set_default(const std::wstring& subkey, const std::wstring& value) {
  std::lock_guard lock(mutex_);
  defaults_[folded(subkey)] = value;
}

void MemoryRegistry::erase(const std::wstring& subkey) {
  std::lock_guard lock(mutex_);
  defaults_.erase(folded(subkey));
}

std::wstring MemoryRegistry::read_classes_root_default(const std::wstring& subkey) {
  std::lock_guard lock(mutex_);
  auto found = defaults_.find(folded(subkey));
  if (found == defaults_.end()) {
    // The message carries the subkey as the caller spelled it, not the folded key.
    throw RegistryError("[WinError 2] The system cannot find the file specified: " + narrow(subkey));
  }
  return found->second;
}

Registry& system_registry() {
  static MemoryRegistry registry;
  return registry;
}

}  // namespace standin::win32_shell
