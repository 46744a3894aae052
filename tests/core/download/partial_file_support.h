#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/download_records.h"
#include "base/unique_fd.h"
#include "download/partial_file.h"

namespace pelmar::core::testing {

// One file of 25 bytes cut into chunks of 10 (10, 10, 5), as the partials' tests find
// its partials in a folder of their own.
inline constexpr std::string_view kDownloadId = "dl-1";
inline constexpr std::string_view kTaskId = "task-1";
inline constexpr std::uint64_t kChunk = 10;
inline constexpr std::uint64_t kSize = 25;

// The file, its id "f1" also its key; another checksum or size when given.
ManifestFile the_file(std::optional<std::string> crc32 = "0a1b2c3d", std::uint64_t size = kSize);

std::string record_bytes(const DownloadResumeState& state);
// A record of two of the file's chunks.
inline const DownloadResumeState kCompatible{2, "f1", kSize, kChunk, {{0, 7, 10}, {2, 9, 5}}};

// The pieces of the names this program gives partials.
std::string process_piece(std::string_view task_id);
std::string download_piece(std::string_view download_id);
// The name this process gives the file's partial in task `task_id` of kDownloadId.
std::string fresh_name(std::string_view task_id = kTaskId);

// A partial of `size` bytes with, unless `record` is absent, its resume record.
void put_partial(const std::filesystem::path& partial, std::optional<std::string> record,
                 std::uint64_t size = kSize);
void set_mtime(const std::filesystem::path& path, time_t seconds);

// An exclusive flock through an open file description of the test's own, as another
// process would hold it.
UniqueFd lock_elsewhere(const std::filesystem::path& path);
bool is_locked(const std::filesystem::path& path);

// Every entry of a folder with its content, or its link text for a symbolic link.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// `names` in ascending order, to compare listings whose order the file system picks.
std::vector<std::string> sorted(std::vector<std::string> names);

// prepare_download_partial in `dir` for `file` in a run of its own; a failure fails the
// test.
PartialClaim prepare_ok(const std::filesystem::path& dir, const ManifestFile& file = the_file(),
                        std::string_view task_id = kTaskId);

}  // namespace pelmar::core::testing
