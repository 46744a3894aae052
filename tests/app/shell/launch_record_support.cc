#include "app/shell/launch_record_support.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/wait_until.h"

namespace pelmar::app::testing {
namespace {

// Written after the arguments, so a reader never takes a half-written record.
constexpr std::string_view kEndLine = "--end--";

}  // namespace

void StandInPath::clear() const {
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    std::filesystem::remove_all(entry.path());
  }
}

void put_recording_program(const std::filesystem::path& dir, std::string_view name,
                           const std::filesystem::path& record, int exit_code) {
  std::ostringstream script;
  script << "#!/bin/sh\nprintf '%s\\n' '" << name << "' \"$@\" '" << kEndLine << "' > '"
         << record.string() << "'\nexit " << exit_code << "\n";
  core::testing::put_file(dir / name, script.str(), 0755);
}

std::optional<std::vector<std::string>> wait_for_record(const std::filesystem::path& record) {
  std::vector<std::string> lines;
  const auto complete = [&] {
    lines.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return !lines.empty() && lines.back() == kEndLine;
  };
  if (!core::testing::wait_until(complete, std::chrono::seconds(30), "the launch record")) {
    return std::nullopt;
  }
  lines.pop_back();
  return lines;
}

}  // namespace pelmar::app::testing
