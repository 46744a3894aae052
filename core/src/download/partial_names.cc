#include "download/partial_names.h"

#include <filesystem>

namespace pelmar::core {

std::string download_resume_name(std::string_view partial_name) {
  std::filesystem::path record{std::string(partial_name)};
  record.replace_extension("resume.json");
  return record.native();
}

std::string partial_of_resume_name(std::string_view record_name) {
  return std::string(record_name.substr(0, record_name.size() - kResumeRecordExtension.size())) +
         std::string(kPartialExtension);
}

bool is_partial_of_file(std::string_view name, std::string_view file_key) {
  // The older form ends like the others: the prefix's own "-" comes before the key.
  const std::string suffix = "-" + std::string(file_key) + std::string(kPartialExtension);
  return name.starts_with(kPartialPrefix) && name.ends_with(suffix);
}

}  // namespace pelmar::core
