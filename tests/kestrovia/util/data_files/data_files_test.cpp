/*
 * Checks the CSV text helpers, the choice of data and credentials folders, and the session file
 * that takes one appended row per record. The folder and file tests build on TempHome, which
 * points HOME at a fresh scratch folder, so paths resolve below root_ unless a test changes the
 * environment itself. The session tests make records with row(), append them and then read the
 * bytes back from disk. Constructing a SessionCsvFile claims no file: the first append makes the
 * folder, settles the name and writes the header.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "kestrovia/util/data_files/csv_format.h"
#include "kestrovia/util/data_files/data_folders.h"
#include "kestrovia/util/data_files/session_csv_file.h"
#include "temp_home.h"

namespace kestrovia {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// Counts CRLF pairs, so a bare line feed inside a quoted cell adds nothing. Stepping by 2 moves
// past the pair just found, and text after the last pair is not counted.
int count_lines(const std::string& text) {
  int n = 0;
  for (std::size_t i = 0; (i = text.find("\r\n", i)) != std::string::npos; i += 2) ++n;
  return n;
}

TEST(CsvFormat, QuotesOnlyWhatTheDialectQuotes) {
  struct Case {
    std::vector<std::string> cells;
    const char* row;
  };
  // A row of one empty cell is written as a quoted empty string, since a bare CRLF would read back
  // as a row without cells. With two empty cells the comma already shows them, so no quotes are
  // needed. Outer spaces do not call for quotes; a comma, a quote, a CR or an LF does.
  const Case cases[] = {
      {{"a", "b", ""}, "a,b,\r\n"},
      {{"x,y", "plain"}, "\"x,y\",plain\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\r\n"},
      {{" spaced ", "1e-05", "nan"}, " spaced ,1e-05,nan\r\n"},
      {{""}, "\"\"\r\n"},
      {{"", ""}, ",\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_row(c.cells), c.row);
}

TEST(CsvFormat, CellTextForms) {
  struct Case {
    FieldValue value;
    const char* text;
  };
  // Doubles take Python's text form: 1.0 keeps its decimal point, -0.0 keeps its sign, and the
  // exponent form takes over between 0.0001 and 1e-05. The long long -12 has no decimal point, and
  // a missing value is an empty cell.
  const Case cases[] = {
      {std::monostate{}, ""},
      {true, "True"},
      {false, "False"},
      {-12LL, "-12"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e16, "1.5e+16"},
      {std::nan(""), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::string("marginal"), "marginal"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.value), c.text);
}

class DataFolders : public TempHome {};

TEST_F(DataFolders, BaseFolderChoice) {
  const fs::path local = root_ / "local";
  struct Case {
    const char* localappdata;  // nullptr: unset
    fs::path expected;
  };
  // LOCALAPPDATA counts only when it holds an absolute path; otherwise the base is HOME, which the
  // fixture set to root_. The test does not create local, so that case also needs missing parents
  // to be made.
  const Case cases[] = {
      {nullptr, root_},
      {local.c_str(), local},
      {"", root_},             // empty: not the working folder
      {"relative/dir", root_}, // relative: not below the working folder
  };
  for (const auto& c : cases) {
    // Each pass overwrites or clears the value left by the pass before. Null stands for unset and
    // cannot be handed to setenv.
    if (c.localappdata) {
      ::setenv("LOCALAPPDATA", c.localappdata, 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
    EXPECT_EQ(base_directory(), c.expected) << (c.localappdata ? c.localappdata : "(unset)");
    EXPECT_EQ(get_data_directory(), c.expected / "Quillmere" / "Kestrovia" / "data");
    EXPECT_TRUE(fs::is_directory(c.expected / "Quillmere" / "Kestrovia" / "data"));
  }
  // An empty base joined with "Quillmere" would be a relative path, and the folder would have
  // appeared here.
  EXPECT_FALSE(fs::exists(fs::current_path() / "Quillmere"));
}

TEST_F(DataFolders, RelativeHomeFallsBackToTheAccountHome) {
  ::setenv("HOME", "not/absolute", 1);
  // LOCALAPPDATA is unset too, so neither variable gives a base. The account's home differs
  // between machines, hence only absoluteness is checked.
  const fs::path base = base_directory();
  EXPECT_TRUE(base.is_absolute()) << base;
  ::setenv("HOME", "", 1);
  EXPECT_TRUE(base_directory().is_absolute());
}

TEST_F(DataFolders, CredentialsFolderIsMadeButNotTheFile) {
  const fs::path p = get_credentials_path();
  EXPECT_EQ(p, root_ / "Quillmere" / "Kestrovia" / "credentials" / ".kestrovia_credentials.json");
  EXPECT_TRUE(fs::is_directory(p.parent_path()));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(get_credentials_path(), p) << "an existing folder is no error";
}

TEST_F(DataFolders, AFileWhereTheFolderBelongsIsAnError) {
  fs::create_directories(root_ / "Quillmere" / "Kestrovia");
  // The temporary stream closes at the end of this statement, so a regular file holds the folder's
  // name before the next call.
  std::ofstream(root_ / "Quillmere" / "Kestrovia" / "data") << "x";
  EXPECT_THROW(get_data_directory(), fs::filesystem_error);
  // Construction succeeds although the folder is blocked; the error comes with the append.
  SessionCsvFile file("kvData_01_01_2025_00_00_00.csv");
  EXPECT_THROW(file.append_dict_to_csv(phys_data_dict{}), std::exception);
}

class SessionCsv : public TempHome {
 protected:
  static constexpr const char* kName = "kvData_03_07_2025_14_05_09.csv";
  // Only the time varies, and it is the first column, so a row can be found by searching for CRLF
  // followed by its time.
  static phys_data_dict row(double t) { return phys_data_dict::create(t, 15.0); }
};

TEST_F(SessionCsv, HeaderOnceThenOneLinePerRow) {
  SessionCsvFile file(kName);
  EXPECT_TRUE(file.path().empty());
  file.append_dict_to_csv(row(0.0));
  EXPECT_EQ(file.path(), data_dir() / kName);
  std::string text = read_all(file.path());
  EXPECT_EQ(count_lines(text), 2);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("time,fps,pulse_wave,", 0), 0u);
  file.append_dict_to_csv(row(0.5));
  file.append_dict_to_csv(row(1.0));
  text = read_all(file.path());
  EXPECT_EQ(count_lines(text), 4);
  // Starting at 1 skips the "time," of the header itself.
  EXPECT_EQ(text.find("time,", 1), std::string::npos) << "no second header";
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "rows end in CRLF";
}

TEST_F(SessionCsv, ASecondSessionInTheSameSecondGetsItsOwnFile) {
  SessionCsvFile first(kName);
  first.append_dict_to_csv(row(0.0));
  // All three objects ask for the same name. One that is already on disk gets _2, then _3, before
  // the extension, in the order of the first appends.
  SessionCsvFile second(kName);
  second.append_dict_to_csv(row(7.0));
  SessionCsvFile third(kName);
  third.append_dict_to_csv(row(9.0));
  // Later appends must stay with the file each object claimed and not pick a name again.
  first.append_dict_to_csv(row(0.5));
  second.append_dict_to_csv(row(7.5));

  EXPECT_EQ(first.path(), data_dir() / kName);
  EXPECT_EQ(second.path(), data_dir() / "kvData_03_07_2025_14_05_09_2.csv");
  EXPECT_EQ(third.path(), data_dir() / "kvData_03_07_2025_14_05_09_3.csv");
  const std::string a = read_all(first.path());
  const std::string b = read_all(second.path());
  EXPECT_EQ(count_lines(a), 3);
  EXPECT_EQ(count_lines(b), 3);
  EXPECT_EQ(a.find("\r\n7.0,"), std::string::npos) << "no row of the other session";
  EXPECT_EQ(b.rfind("time,", 0), 0u);
  EXPECT_NE(b.find("\r\n7.5,"), std::string::npos);
}

TEST_F(SessionCsv, AnEmptiedOrRemovedFileStartsAgainWithAHeader) {
  SessionCsvFile file(kName);
  file.append_dict_to_csv(row(0.0));
  // The object still holds its path, so the header must depend on the state of the file at each
  // append, not on a flag set once.
  fs::resize_file(file.path(), 0);
  file.append_dict_to_csv(row(1.0));
  EXPECT_EQ(count_lines(read_all(file.path())), 2);

  // The folder goes as well, so the next append has to make both folder and file again.
  fs::remove_all(data_dir());
  file.append_dict_to_csv(row(2.0));
  const std::string text = read_all(file.path());
  EXPECT_EQ(count_lines(text), 2);
  EXPECT_EQ(text.rfind("time,", 0), 0u);
  EXPECT_NE(text.find("\r\n2.0,15.0,"), std::string::npos);
}

TEST_F(SessionCsv, RowHoldsEveryFieldsTextForm) {
  phys_data_dict r = row(12.25);
  r.face_count = 1;
  r.skin_mask_px = 0;
  r.color_red = 255;
  r.bad_face = true;
  r.rsa_quality_state = "reliable";
  SessionCsvFile file(kName);
  file.append_dict_to_csv(r);
  const std::string text = read_all(file.path());
  // The header ends at the first CRLF; adding 2 leaves just the data row.
  const std::string data = text.substr(text.find("\r\n") + 2);
  // Fields left alone show their defaults: nan, False, "warmup" or empty text. A count of 0 is
  // written as 0, not as a missing value, and whole numbers such as 255 have no decimal point,
  // unlike 15.0.
  EXPECT_EQ(data,
            "12.25,15.0,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,nan,255,nan,True,False,False,nan,1,"
            "nan,0,nan,warmup,,nan,reliable,,nan,nan,nan\r\n");
}

TEST_F(SessionCsv, NameMustStayInsideTheDataFolder) {
  for (const char* bad : {"", "../escape.csv", "/tmp/abs.csv", "sub/x.csv", ".", ".."}) {
    // The braces matter: with parentheses this statement would declare a new variable called bad
    // instead of passing the name to the constructor.
    EXPECT_THROW(SessionCsvFile{bad}, std::invalid_argument) << bad;
  }
}

TEST_F(SessionCsv, UnwritableFolderIsReportedNotSwallowed) {
  // The data folder is there but takes no new file, for root either.
  fs::create_directories(data_dir().parent_path());
  // The link takes the place of data_dir() itself, so only the parent may exist before this line.
  fs::create_directory_symlink("/proc", data_dir());
  ASSERT_TRUE(fs::is_directory(data_dir()));
  SessionCsvFile file(kName);
  EXPECT_THROW(file.append_dict_to_csv(row(0.0)), std::system_error);
  // The path is recorded only once a file has been created, so a failed append leaves it empty.
  EXPECT_TRUE(file.path().empty()) << "no file was claimed";
}

}  // namespace
}  // namespace kestrovia
