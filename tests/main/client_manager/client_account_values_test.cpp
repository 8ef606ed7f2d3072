// Generated values of a new client account: numbering, names, addresses, user names and
// temporary passwords.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <string>

#include "main/client_account_values.h"

namespace kestrovia::app {
namespace {

// Checks the values generated for a new client account, from the number and the display name and
// address built on it to the random user name, password and index. The first group is compared
// with fixed tables. The random group draws many samples, checks the form of each and collects
// what it saw in sets, so its coverage checks rest on overwhelming odds and not on certainty. The
// character predicates are plain ASCII tests, so the locale has no influence on them.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Whatever is left of the 94 characters from 0x21 to 0x7E after 26 lower, 26 upper and 10 digits:
// 32 characters.
bool is_punctuation(char c) { return c >= 0x21 && c <= 0x7E && !is_lower(c) && !is_upper(c) && !is_digit(c); }

TEST(ClientNumber, LowestNumberNoRowUses) {
  QStringList thousand;
  // Carries the three-space indent that the window's table cells have.
  for (int i = 1; i <= 999; ++i) thousand << QStringLiteral("   ") + QString::fromStdString(client_display_name(i));
  // In the third row "Client 1 (old)" takes 1 and 2 is taken as well, while "Client3" has no space
  // and does not count, so 3 is free although 7 is used. In the fourth the oversized number is
  // passed over without overflowing, and the Arabic-Indic digit takes 3, which leaves 4.
  struct Case {
    QStringList texts;
    long long next;
  } cases[] = {
      {{}, 1},
      {{"   Client 001", "   Client 003"}, 2},
      {{"Client 7", "Client 1 (old)", "client 2", "Dr Who", "   Client\t002  ", "Client3"}, 3},
      {{"Client 1", "Client 0002", "Client 99999999999999999999999", "Client \u0663"}, 4},  // U+0663: Arabic-Indic 3
      {{"Clients 1", "Client  1"}, 2},
      {thousand, 1000},
  };
  for (const auto& c : cases) EXPECT_EQ(next_client_number(c.texts), c.next) << c.texts.join("|").toStdString();
}

TEST(ClientNumber, DisplayNamesAndAddresses) {
  EXPECT_EQ(client_display_name(1), "Client 001");
  EXPECT_EQ(client_display_name(42), "Client 042");
  EXPECT_EQ(client_display_name(1000), "Client 1000");
  struct Case {
    const char* clinician;
    const char* name;
    const char* address;
  } cases[] = {
      {"maple@clinic.example", "Client 002", "maple+client002@clinic.example"},
      {"maple@clinic.example", "Client 1000", "maple+client1000@clinic.example"},
      {"a@b@clinic.example", "Client 007", "a+client007@b@clinic.example"},
      {"@clinic.example", "Client 001", "+client001@clinic.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_email_address(c.clinician, c.name), c.address) << c.clinician;
  EXPECT_THROW(client_email_address("maple.clinic.example", "Client 001"), std::invalid_argument);
}

TEST(GeneratedUsername, WordsAndDigitsFromTheLists) {
  std::set<std::string> adjectives;
  std::set<std::string> animals;
  std::array<std::set<char>, 4> digits;
  // With 3000 draws a given digit stays unseen at a position with odds of 0.9 to the power 3000.
  for (int i = 0; i < 3000; ++i) {
    const std::string username = _generate_client_username();
    const std::size_t first = username.find('_');
    const std::size_t second = username.find('_', first + 1);
    ASSERT_NE(second, std::string::npos) << username;
    const std::string adjective = username.substr(0, first);
    const std::string animal = username.substr(first + 1, second - first - 1);
    const std::string number = username.substr(second + 1);
    ASSERT_NE(std::find(CLIENT_ADJECTIVES.begin(), CLIENT_ADJECTIVES.end(), adjective), CLIENT_ADJECTIVES.end()) << username;
    ASSERT_NE(std::find(CLIENT_ANIMALS.begin(), CLIENT_ANIMALS.end(), animal), CLIENT_ANIMALS.end()) << username;
    ASSERT_EQ(number.size(), 4u) << username;
    ASSERT_TRUE(std::all_of(number.begin(), number.end(), is_digit)) << username;
    // Two underscores and four digits take 6 characters, so the two words together have 8 to 18.
    ASSERT_GE(username.size(), 14u);
    ASSERT_LE(username.size(), 24u);
    adjectives.insert(adjective);
    animals.insert(animal);
    for (int p = 0; p < 4; ++p) digits[p].insert(number[p]);
  }
  EXPECT_EQ(adjectives.size(), CLIENT_ADJECTIVES.size());
  EXPECT_EQ(animals.size(), CLIENT_ANIMALS.size());
  for (const auto& seen : digits) EXPECT_EQ(seen.size(), 10u);  // leading zeros included
}

TEST(GeneratedPassword, EveryClassPresentAndEveryPositionReached) {
  using Class = bool (*)(char);
  // The order fixes the first index of reached and the class number in the failure message.
  const std::array<Class, 4> classes = {is_lower, is_upper, is_digit, is_punctuation};
  std::array<std::array<bool, 8>, 4> reached{};  // class x position
  std::set<char> characters;
  std::set<std::string> passwords;
  for (int i = 0; i < 1000; ++i) {
    const std::string password = generate_password();
    ASSERT_EQ(password.size(), 8u);
    for (std::size_t k = 0; k < classes.size(); ++k) {
      ASSERT_TRUE(std::any_of(password.begin(), password.end(), classes[k])) << password;
    }
    for (std::size_t p = 0; p < password.size(); ++p) {
      const char c = password[p];
      ASSERT_TRUE(c >= 0x21 && c <= 0x7E) << password;
      characters.insert(c);
      for (std::size_t k = 0; k < classes.size(); ++k) reached[k][p] = reached[k][p] || classes[k](c);
    }
    passwords.insert(password);
  }
  for (std::size_t k = 0; k < classes.size(); ++k) {
    for (std::size_t p = 0; p < 8; ++p) EXPECT_TRUE(reached[k][p]) << "class " << k << " never at position " << p;
  }
  EXPECT_EQ(characters.size(), 94u);
  // 1000 passwords form about 500,000 pairs against up to 94^8 combinations, so a repeat points to
  // a broken generator.
  EXPECT_EQ(passwords.size(), 1000u);
}

TEST(SecureIndex, StaysInRangeAndReachesEveryValue) {
  EXPECT_EQ(secure_index(1), 0u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t value = secure_index(94);
    ASSERT_LT(value, 94u);
    seen.insert(value);
  }
  // About 21 draws fall on each value, so an even generator misses one roughly once in twenty
  // million runs.
  EXPECT_EQ(seen.size(), 94u);
  EXPECT_THROW(secure_index(0), std::invalid_argument);
}

}  // namespace
}  // namespace kestrovia::app
