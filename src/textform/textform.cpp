/*
 * Builds text forms that match Python's and reads decimal text back. Floating-point output starts
 * from std::to_chars, which ignores the locale; str then lays the shortest digits out again by
 * Python's rules, while fixed uses the result directly. repr walks its input one UTF-8 sequence at
 * a time and decides for each whether to copy or escape it. The functions share no state.
 */
#include "textform/textform.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace textform {

namespace {

std::string non_finite(double value) {
  // NaN must be tested first: it compares false with 0 and would otherwise come out as "inf".
  if (std::isnan(value)) return "nan";
  return value < 0 ? "-inf" : "inf";
}

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when the bytes there
// are not a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest code point that needs this length. It rejects overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, so it is not valid.
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut short never reads past the
  // view.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

// Python treats the Unicode categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (except the
// blank) as unprintable; these are the ones that occur in practice.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F)) return false;
  if (c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  return true;
}

void append_escape(std::string& out, char32_t c) {
  // The longest escape, a backslash, U and eight digits, takes 10 characters plus the terminator.
  char buffer[12];
  if (c <= 0xFF) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
  } else if (c <= 0xFFFF) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buffer;
}

}  // namespace

std::string str(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent, from the scientific form.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (result.ec != std::errc()) throw std::runtime_error("textform: cannot format a double");
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_pos = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  // Dropping the point leaves bare digits: 1234.5 arrives as "1.2345e+03" and gives digits "12345"
  // with exponent 3.
  for (char ch : text.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  // The plus sign is skipped because from_chars does not accept one.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);

  std::string out;
  if (negative) out += '-';
  const int count = static_cast<int>(digits.size());
  // Python's limits for positional notation: 0.0001 (exponent -4) and 1e15 stay positional, while
  // 1e-05 and 1e+16 take an exponent.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(std::abs(exponent));
    // The exponent has at least two digits, hence "1e-05" but "1e+100".
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
  } else if (exponent < 0) {
    out += "0.";
    // For 0.00123 the digits are "123" and the exponent is -3, so two zeros follow the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    out += digits;
    // For 1500 the digits are "15" and the exponent is 3, so two zeros are added, and ".0" marks
    // the value as a float.
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    out += ".0";
  } else {
    // With digits "12345" and exponent 3 the point falls after four digits: "1234.5".
    const auto point = static_cast<std::size_t>(exponent + 1);
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
  return out;
}

std::string str(long long value) { return std::to_string(value); }
std::string str(unsigned long long value) { return std::to_string(value); }
std::string str(bool value) { return value ? "True" : "False"; }

std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double one. With both
  // present, single quotes enclose it and the inner ones are escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8(text, pos, c);
    if (length == 0) {
      append_escape(out, static_cast<unsigned char>(text[pos]));
      // Only one byte is consumed, so a valid sequence right after a stray byte is still
      // recognised.
      ++pos;
      continue;
    }
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (!is_printable(c)) {
      append_escape(out, c);
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  out += quote;
  return out;
}

std::string tuple(const std::vector<std::string>& parts) {
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  if (parts.size() == 1) out += ",";
  return out + ")";
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite(value);
  if (decimals < 0) throw std::invalid_argument("textform::fixed: negative number of decimals");
  // to_chars with a precision rounds the exact binary value, ties to even, like printf.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) throw std::runtime_error("textform: cannot format a double");
  return std::string(buffer, result.ptr);
}

std::optional<double> to_double(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  // The end check refuses trailing text such as "1.5x"; an empty text or an out-of-range value
  // already fails through the error code.
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

}  // namespace textform
