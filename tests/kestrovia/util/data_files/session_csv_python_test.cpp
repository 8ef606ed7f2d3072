// The session file read back by Python's csv module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestrovia/util/data_files/session_csv_file.h"
#include "temp_home.h"

namespace kestrovia {
namespace {

using testing::TempHome;

// Prints the rows as JSON with the counts of CRLF and LF bytes.
constexpr const char* kReader = R"PY(
import csv, json, sys
raw = open(sys.argv[1], 'rb').read()
with open(sys.argv[1], newline='') as f:
    rows = list(csv.reader(f))
print(json.dumps({'rows': rows, 'crlf': raw.count(b'\r\n'), 'lf': raw.count(b'\n'),
                  'ends_crlf': raw.endswith(b'\r\n')}))
)PY";

// Runs the script on the CSV file and parses the JSON it prints. A pipe that does not open gives a
// JSON null, which the caller's is_object check stops. A script that fails before printing is
// recorded as a failure, and parsing its empty output then throws.
nlohmann::json read_with_python(const std::filesystem::path& csv_path, const std::filesystem::path& script) {
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + csv_path.string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  std::string out;
  // fread returns the size of each block and 0 at the end, so no terminator is needed. The pipe is
  // drained before pclose waits for the child.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return nlohmann::json::parse(out);
}

class SessionCsvPython : public TempHome {};

TEST_F(SessionCsvPython, PythonReadsBackTheSameFieldsAndValues) {
  std::vector<phys_data_dict> records(3);
  records[0] = phys_data_dict::create(0.0, 15.0);
  records[1] = phys_data_dict::create(0.0667, 14.992503748125937);
  records[1].hr = 65.91796875;
  records[1].ibi = 910.2222222222222;
  // The sign of a negative zero, the exponent form and infinity must all survive as text.
  records[1].pulse_slope = -0.0;
  records[1].pulse_amplitude = 1e-05;
  records[1].rsa_mag = std::numeric_limits<double>::infinity();
  records[1].face_count = 2;
  records[1].skin_mask_px = Whole::none();
  records[1].color_red = 255;
  records[1].bad_face = true;
  records[1].pulse_quality_state = "insufficient";
  // The comma calls for quotes around the cell, and the inner quotes must be doubled.
  records[1].pulse_quality_cause = "noise, \"loud\"";
  records[2] = phys_data_dict::create(1e16, 1.5e-07);
  records[2].rsa_quality_cause = "line\nbreak";

  SessionCsvFile file("kvData_12_31_2025_23_59_59.csv");
  for (const auto& r : records) file.append_dict_to_csv(r);

  const auto script = root_ / "read.py";
  // The temporary stream closes here, so the whole script is on disk before Python starts.
  std::ofstream(script) << kReader;
  const nlohmann::json got = read_with_python(file.path(), script);
  ASSERT_TRUE(got.is_object());
  const auto& rows = got["rows"];
  // Stops the test on a wrong count, because the loop below indexes rows[i + 1].
  ASSERT_EQ(rows.size(), records.size() + 1) << "one header and one row per record";
  std::vector<std::string> header(phys_data_dict::field_names.begin(), phys_data_dict::field_names.end());
  EXPECT_EQ(rows[0].get<std::vector<std::string>>(), header);
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::vector<std::string> expected;
    for (const auto& f : fields(records[i])) {
      // csv.reader hands back each cell as a string, so the comparison is by text. A missing value
      // is an empty cell and is therefore kept away from python_str.
      expected.push_back(std::holds_alternative<std::monostate>(f.value) ? "" : python_str(f.value));
    }
    EXPECT_EQ(rows[i + 1].get<std::vector<std::string>>(), expected) << "row " << i;
  }
  // Every row ends in CRLF; the only other line feed is the one inside the quoted cause.
  EXPECT_EQ(got["crlf"].get<int>(), 4);
  // Each CRLF also holds a line feed: 4 from the header and three records, plus 1 inside the cell.
  EXPECT_EQ(got["lf"].get<int>(), 5);
  EXPECT_TRUE(got["ends_crlf"].get<bool>());
}

}  // namespace
}  // namespace kestrovia
