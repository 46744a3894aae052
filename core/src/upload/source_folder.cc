/*
 * Opens a folder by path once, then reaches files below it name by name from the held descriptor,
 * so later changes to the path above it do not matter.
 */
#include "upload/source_folder.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

namespace pelmar::core {
namespace {

// O_NOFOLLOW does not stop "..", which would climb out of the held folder. Empty names come from a
// doubled, leading or trailing slash.
bool is_ordinary_name(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

std::shared_ptr<const SourceFolder> SourceFolder::open(const std::filesystem::path& path,
                                                       bool follow_last) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW);
  UniqueFd fd{::open(path.c_str(), flags)};
  if (!fd.valid()) return nullptr;
  return std::make_shared<const SourceFolder>(std::move(fd));
}

UniqueFd SourceFolder::open_below(std::string_view below, int flags) const {
  UniqueFd walked;  // the folder reached so far, when below the held one
  for (;;) {
    const std::size_t slash = below.find('/');
    const std::string name(below.substr(0, slash));
    if (!is_ordinary_name(name)) {
      errno = EINVAL;
      return UniqueFd{};
    }
    const int at = walked.valid() ? walked.get() : fd_.get();
    if (slash == std::string_view::npos) {
      return UniqueFd{::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)};
    }
    UniqueFd next{::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!next.valid()) return next;
    // Replaced only now, because `next` had to be opened relative to the previous folder.
    walked = std::move(next);
    below.remove_prefix(slash + 1);
  }
}

}  // namespace pelmar::core
