#include "shell/selection_summaries.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "shell/command_args.h"
#include "shell/transfer_commands.h"
#include "upload/upload_scan.h"

namespace pelmar::app {
namespace {

// The path's last name, with "." pieces and trailing separators ignored ("a/b/" and
// "a/b/." are "b"); the path itself when it ends in no name ("/", "..", "", ".").
std::string path_label(const std::string& text) {
  std::filesystem::path last;
  for (const std::filesystem::path& piece : std::filesystem::path(text)) {
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  if (last.empty() || last == ".." || last == last.root_path()) return text;
  return core::utf8_lossy(last.native());
}

core::Result<PathSummary> summarize_path(const std::string& path) {
  std::error_code ignored;
  const bool is_dir = std::filesystem::is_directory(path, ignored);
  const std::vector<core::UploadEntry> entries = PELMAR_TRY(core::collect_upload_roots({path}));
  std::uint64_t total = 0;
  for (const core::UploadEntry& entry : entries) total += entry.size;
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(entries.size(), std::numeric_limits<std::uint32_t>::max()));
  return PathSummary{path, path_label(path), is_dir, count, total};
}

// One summary per path in order; the first path the scan refuses is the whole answer.
core::Result<std::vector<PathSummary>> stat_paths_task(const std::vector<std::string>& paths) {
  std::vector<PathSummary> summaries;
  summaries.reserve(paths.size());
  for (const std::string& path : paths) summaries.push_back(PELMAR_TRY(summarize_path(path)));
  return summaries;
}

}  // namespace

CommandAnswer stat_paths(AppState&, std::string_view args_json) {
  CommandArgs args("stat_paths", args_json);
  const std::vector<std::string> paths = args.strings("paths");
  if (auto failed = args.failure()) return *failed;
  try {
    auto summaries = stat_paths_task(paths);
    if (!summaries) return CommandAnswer::error(core::user_message(summaries.error()));
    return CommandAnswer::json_text(core::write_record(*summaries, core::JsonStyle::Compact));
  } catch (const std::exception& e) {
    // A walk that throws (memory, a file-system library fault) must not end the worker.
    return CommandAnswer::error(std::string("Read selected paths: ") + e.what());
  }
}

}  // namespace pelmar::app
