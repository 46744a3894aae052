#pragma once

#include <cstdint>
#include <string>

#include "base/json_record.h"

namespace pelmar::app {

// How the Send screen lists one chosen path: counted by the upload's own scan of that
// path alone, so the figures are those of the upload that would follow.
struct PathSummary {
  std::string path;   // as the page gave it
  std::string label;  // the last name of the path, or the path itself when it has none
  bool is_dir = false;
  std::uint32_t file_count = 0;
  std::uint64_t total_bytes = 0;
};

constexpr auto json_schema(core::JsonTag<PathSummary>) {
  return core::json_record("struct PathSummary", core::json_required("path", &PathSummary::path),
                           core::json_required("label", &PathSummary::label),
                           core::json_required("isDir", &PathSummary::is_dir),
                           core::json_required("fileCount", &PathSummary::file_count),
                           core::json_required("totalBytes", &PathSummary::total_bytes));
}

}  // namespace pelmar::app
