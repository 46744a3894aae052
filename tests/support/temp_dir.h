#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::core::testing {

// A fresh directory under the test temp root, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Test-side file access, independent of the code under test.
std::string read_file(const std::filesystem::path& path);
// Creates or replaces a regular file with exactly `mode`, whatever the umask.
void put_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The permission bits of the entry itself (a symbolic link is not followed).
mode_t mode_of(const std::filesystem::path& path);
bool is_regular_file_entry(const std::filesystem::path& path);
// The names in a directory, sorted.
std::vector<std::string> dir_entries(const std::filesystem::path& dir);
// The entries of a directory by name: a regular file with its bytes, anything else with
// none.
std::map<std::string, std::string> dir_contents(const std::filesystem::path& dir);

}  // namespace pelmar::core::testing
