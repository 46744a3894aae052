// Stands in for the new AppImage of an update: reports on standard output how it was
// started (its arguments, the descriptors it holds, the environment) and exits.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::printf("[restarted] program: %s\n", argv[0]);
  for (int i = 1; i < argc; ++i) std::printf("[restarted] argument: %s\n", argv[i]);
  // Listed before anything else is opened, apart from the listing's own descriptor.
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd"); dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
      fds += std::string(fds.empty() ? "" : " ") + entry->d_name;
    }
    closedir(dir);
  }
  std::printf("[restarted] descriptors: %s\n", fds.c_str());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::printf("[restarted] environment: %s\n", *entry);
  }
  std::printf("[restarted] end\n");
  return 0;
}
