// The generated values of a new client account: number, display name, e-mail address,
// user name and temporary password. Random choices come from OpenSSL's RAND_bytes.
#pragma once

#include <QStringList>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovia::app {

inline constexpr std::array<std::string_view, 27> CLIENT_ADJECTIVES = {
    "agile", "bold",   "brave",  "bright", "calm",  "cheery", "clever",   "crisp", "daring",
    "eager", "fierce", "gentle", "hopeful", "jolly", "keen",  "lively",   "merry", "nimble",
    "noble", "proud",  "quick",  "serene", "spirited", "swift", "vivid", "warm", "wise"};

inline constexpr std::array<std::string_view, 39> CLIENT_ANIMALS = {
    "aardvark", "axolotl", "badger", "beaver", "capybara", "corgi",  "dingo",    "dolphin",  "eagle",
    "falcon",   "ferret",  "flamingo", "gecko", "gopher",  "heron",  "ibis",     "jaguar",   "kiwi",
    "koala",    "lemur",   "lynx",   "manatee", "meerkat", "narwhal", "otter",   "panda",    "penguin",
    "platypus", "puffin",  "quokka", "raccoon", "salamander", "sloth", "tapir",  "toucan",   "vole",
    "walrus",   "weasel",  "zebra"};

// A uniform draw from [0, bound), bound >= 1, without modulo bias. Throws std::runtime_error
// when the random source fails.
std::uint32_t secure_index(std::uint32_t bound);

// The lowest number from 1 upwards that none of the texts uses; a text uses n when, stripped
// of surrounding white space, it begins with "Client", white space and the digits of n.
long long next_client_number(const QStringList& texts);

// "Client " and the number, zero-padded to three digits at least.
std::string client_display_name(long long number);

// The plus-address of the display name (lower case, spaces removed) in the clinician's
// mailbox, cut at the address's first "@". Throws std::invalid_argument without an "@".
std::string client_email_address(const std::string& clinician_email, const std::string& display_name);

// adjective_animal_dddd, every choice independent and uniform.
std::string _generate_client_username();

// 8 characters: a lower-case letter, an upper-case letter, a digit, an ASCII punctuation
// character and four of the 94 printable non-blank ASCII characters, in a uniformly random order.
std::string generate_password();

}  // namespace kestrovia::app
