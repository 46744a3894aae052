/*
 * Puts its own fstatat in front of the C library's and, for one chosen folder, swaps the name
 * asked for with the matching entry's real spelling before passing the call on. The scoped object
 * chooses the folder through two atomics, so one folder at a time can fold.
 */
#include "core/live/case_folding_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "base/text.h"

namespace {

// The folding folder's inode, 0 when none folds.
std::atomic<ino_t> folding_inode{0};
// Inode numbers are unique only within a device, so both are compared.
std::atomic<dev_t> folding_device{0};

using Fstatat = int (*)(int, const char*, struct stat*, int);

// RTLD_NEXT skips the definition in this binary; calling fstatat by name would recurse.
Fstatat real_fstatat() {
  static const Fstatat real = reinterpret_cast<Fstatat>(::dlsym(RTLD_NEXT, "fstatat"));
  return real;
}

// The name of the entry in the folder open at `dir_fd` that is spelled like `name` in
// any letter case, or `name` itself when there is none.
std::string folded_lookup(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(fd < 0 ? nullptr : ::fdopendir(fd),
                                                    &::closedir);
  if (!listing) {
    // fdopendir takes over the descriptor only when it succeeds.
    if (fd >= 0) ::close(fd);
    return name;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    if (pelmar::core::ascii_iequals(entry->d_name, name)) return entry->d_name;
  }
  return name;
}

}  // namespace

extern "C" int fstatat(int dir_fd, const char* name, struct stat* status, int flags) {
  struct stat dir {};
  const ino_t inode = folding_inode.load();
  if (inode != 0 && std::strchr(name, '/') == nullptr && ::fstat(dir_fd, &dir) == 0 &&
      dir.st_ino == inode && dir.st_dev == folding_device.load()) {
    return real_fstatat()(dir_fd, folded_lookup(dir_fd, name).c_str(), status, flags);
  }
  return real_fstatat()(dir_fd, name, status, flags);
}

namespace pelmar::core::testing {

ScopedCaseFoldingLookups::ScopedCaseFoldingLookups(const std::filesystem::path& dir) {
  struct stat status {};
  EXPECT_EQ(::stat(dir.c_str(), &status), 0);
  folding_device = status.st_dev;
  // Set last, because a nonzero inode is what switches the folding on.
  folding_inode = status.st_ino;
}

ScopedCaseFoldingLookups::~ScopedCaseFoldingLookups() { folding_inode = 0; }

}  // namespace pelmar::core::testing
