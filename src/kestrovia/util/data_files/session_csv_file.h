// The session CSV file: a header row of the record's field names, then one row per record.
#pragma once

#include <filesystem>
#include <string>

#include "kestrovia/records/phys_data_dict.h"

namespace kestrovia {

// One session's file in the data folder. The first row claims the file exclusively: when
// another session already holds the usual name (two sessions started within one second),
// the rows go to the first free "<stem>_<n>.csv" (n = 2, 3, ...) instead of being appended
// to that session's rows. Every row opens, appends to and closes the file, so each row is
// on disk when the call returns. Errors (folder, open, write) are thrown to the caller.
class SessionCsvFile {
 public:
  // `file_name` is a plain file name (no folder part); throws std::invalid_argument otherwise.
  explicit SessionCsvFile(std::string file_name);

  // Appends the record as one row. The header row is written first when the file is new,
  // was emptied, or was removed (with its folder, which is made again) since the last row.
  void append_dict_to_csv(const phys_data_dict& data_dict);

  // The file the rows go to; empty before the first row has claimed one.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string file_name_;
  std::filesystem::path path_;
};

}  // namespace kestrovia
