// A scratch folder used as HOME (with LOCALAPPDATA unset) for the life of a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrovia::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "kv_data_files_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and templ then
    // holds the real name.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Builds the path without creating it.
  std::filesystem::path data_dir() const { return root_ / "Quillmere" / "Kestrovia" / "data"; }

  static std::string read_all(const std::filesystem::path& p) {
    // Binary mode keeps CRLF as it is on disk.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Stays empty if mkdtemp fails, and TearDown then removes nothing.
  std::filesystem::path root_;
};

}  // namespace kestrovia::testing
