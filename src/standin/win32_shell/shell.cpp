/*
 * Records shell launches and converts text between UTF-8 and wide strings. A launch is stored
 * first, then shown to the callback, and only then is the result field read, so the callback can
 * still change what the caller receives.
 */
#include "standin/win32_shell/shell.h"

namespace standin::win32_shell {

std::intptr_t RecordingShell::ShellExecuteW(void* owner_window, const std::wstring& verb, const std::wstring& file,
                                            const std::wstring& parameters, const std::wstring& directory,
                                            int show_command) {
  launches.push_back({owner_window, verb, file, parameters, directory, show_command});
  if (on_launch) on_launch(launches.back());
  return launch_result;
}

Shell& system_shell() {
  static RecordingShell shell;
  return shell;
}

std::wstring widen(const std::string& utf8) {
  std::wstring wide;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte's high bits give the number of continuation bytes; -1 marks a byte that cannot
    // start a sequence.
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // A bad lead byte or a sequence cut off by the end of the text yields one U+FFFD, and decoding
    // resumes at the very next byte.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= utf8.size()) {
      wide.push_back(L'\xFFFD');
      ++i;
      continue;
    }
    // The shifted mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t code = extra == 0 ? c : (c & (0x3F >> extra));
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    wide.push_back(static_cast<wchar_t>(code));
    i += static_cast<std::size_t>(extra) + 1;
  }
  return wide;
}

std::string narrow(const std::wstring& wide) {
  std::string utf8;
  for (wchar_t w : wide) {
    auto code = static_cast<char32_t>(w);
    if (code < 0x80) {
      utf8.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (code >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | (code >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (code >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return utf8;
}

}  // namespace standin::win32_shell
