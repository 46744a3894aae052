#include "app/shell/launch_record_support.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!lines.empty() && lines.back() == kEndLine) {
      lines.pop_back();
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace pelmar::app::testing
