/*
 * Generates the values of a new client account. Every random choice goes through secure_index,
 * which turns OpenSSL random bytes into an unbiased index into a word list or alphabet. The other
 * values are computed without randomness and form a chain: the number gives the display name,
 * which gives the tag of the e-mail address.
 */
#include "main/client_account_values.h"

#include <openssl/rand.h>

#include <QRegularExpression>

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrovia::app {
namespace {

char secure_char(std::string_view alphabet) {
  return alphabet[secure_index(static_cast<std::uint32_t>(alphabet.size()))];
}

std::string printable_in(bool (*wanted)(char)) {
  std::string out;
  // Stopping at 0x7E lets c end at 0x7F, which still fits a signed char, so the loop terminates.
  for (char c = 0x21; c <= 0x7E; ++c) {
    if (wanted(c)) out.push_back(c);
  }
  return out;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Defined by exclusion, so it is right only for the printable non-blank characters that
// printable_in passes in.
bool is_punctuation(char c) { return !is_lower(c) && !is_upper(c) && !is_digit(c); }
bool is_any(char) { return true; }

}  // namespace

std::uint32_t secure_index(std::uint32_t bound) {
  if (bound == 0) throw std::invalid_argument("secure_index: empty range");
  // The largest multiple of bound that fits; draws at or above it are rejected.
  const std::uint64_t span = std::uint64_t{1} << 32;
  // For bound 10, 2^32 % 10 is 6, so the limit is 4294967290 and the top six draws are repeated;
  // otherwise the remainders 0 to 5 would come up slightly more often. For a power of two the
  // limit is 2^32 itself, which needs the 64-bit type.
  const std::uint64_t limit = span - span % bound;
  while (true) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random source failed");
    const std::uint64_t draw = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                               (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
    if (draw < limit) return static_cast<std::uint32_t>(draw % bound);
  }
}

long long next_client_number(const QStringList& texts) {
  static const QRegularExpression pattern(QStringLiteral("^Client\\s+(\\d+)"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  // Only numbers up to texts.size() + 1 can decide the answer.
  const auto candidates = static_cast<std::size_t>(texts.size()) + 1;
  // n texts can occupy at most n numbers, so one of 1 to n + 1 is free and the search below always
  // ends inside the vector. "Client 001" and "Client 3" mark 1 and 3, giving 2.
  std::vector<bool> used(candidates + 1, false);
  for (const QString& text : texts) {
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch()) continue;
    std::size_t value = 0;
    bool small = true;
    for (QChar digit : match.capturedView(1)) {
      value = value * 10 + static_cast<std::size_t>(digit.digitValue());
      // Leaving at the first value that is too large also keeps a long run of digits from
      // overflowing.
      if (value > candidates) {
        small = false;
        break;
      }
    }
    if (small) used[value] = true;
  }
  std::size_t number = 1;
  while (used[number]) ++number;
  return static_cast<long long>(number);
}

std::string client_display_name(long long number) {
  std::string digits = std::to_string(number);
  // 7 becomes "007", while 1234 stays as it is.
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "Client " + digits;
}

std::string client_email_address(const std::string& clinician_email, const std::string& display_name) {
  const std::size_t at = clinician_email.find('@');
  if (at == std::string::npos) throw std::invalid_argument("the clinician's e-mail address holds no \"@\"");
  std::string tag;
  for (char c : display_name) {
    if (c == ' ') continue;
    tag.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return clinician_email.substr(0, at) + "+" + tag + clinician_email.substr(at);
}

std::string _generate_client_username() {
  std::string username(CLIENT_ADJECTIVES[secure_index(CLIENT_ADJECTIVES.size())]);
  username += '_';
  username += CLIENT_ANIMALS[secure_index(CLIENT_ANIMALS.size())];
  username += '_';
  // Drawn digit by digit, so leading zeros are kept and the suffix always has four digits.
  for (int i = 0; i < 4; ++i) username.push_back(static_cast<char>('0' + secure_index(10)));
  return username;
}

std::string generate_password() {
  static const std::string lower = printable_in(is_lower);
  static const std::string upper = printable_in(is_upper);
  static const std::string digits = printable_in(is_digit);
  static const std::string punctuation = printable_in(is_punctuation);
  static const std::string any = printable_in(is_any);
  // One character of each class comes first, so that every password holds all four whatever the
  // later draws give.
  std::string password = {secure_char(lower), secure_char(upper), secure_char(digits), secure_char(punctuation)};
  for (int i = 0; i < 4; ++i) password.push_back(secure_char(any));
  // Fisher-Yates: every order equally likely.
  for (std::size_t i = password.size() - 1; i > 0; --i) {
    // The draw includes i itself, so a character may stay in place; leaving it out would make some
    // orders impossible.
    std::swap(password[i], password[secure_index(static_cast<std::uint32_t>(i + 1))]);
  }
  return password;
}

}  // namespace kestrovia::app
