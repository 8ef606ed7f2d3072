#include "standin/avfoundation/quoted_prefix.h"

namespace standin {
namespace {

// Longest piece of a value that an error message quotes.
constexpr std::size_t kQuotedPrefixLength = 40;

}  // namespace

std::string quoted_prefix(const std::string& text) {
  std::size_t end = text.size();
  if (end > kQuotedPrefixLength) {
    end = kQuotedPrefixLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string shown = "'";
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    shown += c < 0x20 || c == 0x7F ? '?' : text[i];
  }
  if (end < text.size()) shown += "...";
  return shown + "'";
}

}  // namespace standin
