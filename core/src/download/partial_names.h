#pragma once

#include <string>
#include <string_view>

namespace pelmar::core {

// The names of the hidden files that hold a file while it is downloaded, which the
// partials' scan and the run's listing of its folders both read. Every partial's name
// starts with the prefix and ends with the partial extension; its resume record's name
// is the partial's with the record extension instead.
inline constexpr std::string_view kPartialPrefix = ".pelmar-";
inline constexpr std::string_view kPartialExtension = ".part";
inline constexpr std::string_view kResumeRecordExtension = ".resume.json";

// "P.part" -> "P.resume.json": the partial's name with its extension replaced. The
// record lies in the partial's folder.
std::string download_resume_name(std::string_view partial_name);

// "P.resume.json" -> "P.part": the partial whose record `record_name` (which ends in the
// record extension) is.
std::string partial_of_resume_name(std::string_view record_name);

// Whether `name` is that of a partial of the file with `file_key`, whichever download,
// process or task made it: ".pelmar-" ... "-{file key}.part", or the older form
// ".pelmar-{file key}.part".
bool is_partial_of_file(std::string_view name, std::string_view file_key);

}  // namespace pelmar::core
