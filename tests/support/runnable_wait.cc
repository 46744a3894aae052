#include "support/runnable_wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace pelmar::core::testing {

RunnableWait::RunnableWait(pid_t pid, std::optional<pid_t> tid)
    : process_(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      only_(tid) {}

std::chrono::nanoseconds RunnableWait::sample() {
  std::uint64_t most = 0;
  if (!process_.valid()) return std::chrono::nanoseconds(0);
  if (only_) return std::chrono::nanoseconds(grown(*only_));
  const int tasks = openat(process_.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return std::chrono::nanoseconds(0);  // reaped
  DIR* listing = fdopendir(tasks);
  if (listing == nullptr) {
    close(tasks);
    return std::chrono::nanoseconds(0);
  }
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    most = std::max(most, grown(static_cast<pid_t>(std::stol(entry->d_name))));
  }
  closedir(listing);
  return std::chrono::nanoseconds(most);
}

std::uint64_t RunnableWait::grown(pid_t tid) {
  const UniqueFd file(openat(process_.get(), ("task/" + std::to_string(tid) + "/schedstat").c_str(),
                             O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return 0;  // ended, or no count kept
  char text[96];
  const ssize_t size = read(file.get(), text, sizeof text - 1);
  if (size <= 0) return 0;
  text[size] = '\0';
  unsigned long long running = 0;
  unsigned long long waiting = 0;
  if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return 0;
  std::uint64_t& count = counts_.try_emplace(tid, waiting).first->second;
  const std::uint64_t growth = waiting - count;
  count = waiting;
  return growth;
}

}  // namespace pelmar::core::testing
