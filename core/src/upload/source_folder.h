#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/unique_fd.h"

namespace pelmar::core {

// A folder of an upload selection, held open for as long as any file found below it is
// to be read. Files are reached from this descriptor one name at a time, never through
// a symbolic link, so a folder swapped or renamed on the way after the scan is never
// read through: what is read is what the user selected, or nothing.
//
// Only the selected folders are held, never one descriptor per file or subfolder: each
// open walks down from the held folder again, which is a few cheap system calls.
class SourceFolder {
 public:
  // Opens `path` as a folder. With `follow_last` false a symbolic link as the last
  // component is refused (ELOOP or ENOTDIR); folders further up are followed, as they
  // are part of how the user named the selection. Null with errno set on failure.
  static std::shared_ptr<const SourceFolder> open(const std::filesystem::path& path,
                                                  bool follow_last);

  explicit SourceFolder(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  // Opens `below` ("a/b/name": ordinary names joined by "/"), each folder on the way
  // with O_DIRECTORY | O_NOFOLLOW and the last name with `flags` | O_NOFOLLOW |
  // O_CLOEXEC. An empty, "." or ".." name is EINVAL. Invalid with errno set on failure.
  UniqueFd open_below(std::string_view below, int flags) const;

 private:
  UniqueFd fd_;
};

}  // namespace pelmar::core
