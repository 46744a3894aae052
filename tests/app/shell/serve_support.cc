#include "app/shell/serve_support.h"

#include <fstream>
#include <utility>

namespace pelmar::app::testing {

std::int64_t proc_status_figure(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

std::vector<core::Json> lines_to_end(core::testing::PelmarDevProcess& serve,
                                     core::testing::PelmarDevProcess::Clock::time_point deadline) {
  std::vector<core::Json> lines;
  while (auto line = serve.next_line(deadline)) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace pelmar::app::testing
