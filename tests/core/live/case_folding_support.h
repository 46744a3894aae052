#pragma once

#include <filesystem>

namespace pelmar::core::testing {

// While alive, the folder at `dir` is looked up by fstatat as exFAT and vfat look names
// up: a name finds the entry spelled like it in any ASCII letter case; a listing still
// shows each entry as it was made. The C library's fstatat is replaced in this test
// binary for that (calls about other folders go through to it unchanged); nothing else
// is.
class ScopedCaseFoldingLookups {
 public:
  explicit ScopedCaseFoldingLookups(const std::filesystem::path& dir);
  ~ScopedCaseFoldingLookups();
  ScopedCaseFoldingLookups(const ScopedCaseFoldingLookups&) = delete;
  ScopedCaseFoldingLookups& operator=(const ScopedCaseFoldingLookups&) = delete;
};

}  // namespace pelmar::core::testing
