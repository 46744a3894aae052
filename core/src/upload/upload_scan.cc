#include "upload/upload_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/unique_fd.h"

namespace pelmar::core {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kExactMetadataNames = {
    "__MACOSX",        ".Trashes",        ".fseventsd",       ".directory",
    ".Spotlight-V100", ".TemporaryItems", ".VolumeIcon.icns", ".com.apple.timemachine.donotpresent",
};
constexpr std::array<std::string_view, 3> kCaselessMetadataNames = {".DS_Store", "Thumbs.db",
                                                                    "desktop.ini"};

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

CoreError io_at(const fs::path& path, int err) {
  return CoreError::io(path_text(path) + ": " + os_error_text(err));
}

CoreError not_unicode(const fs::path& path) {
  return CoreError::other("upload path is not valid Unicode: " + path_text(path));
}

bool is_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

// The path's last ordinary name, trailing "/" and "." pieces ignored; none when it
// ends in "/", "." or "..".
std::optional<std::string> last_ordinary_name(const fs::path& path) {
  fs::path last;
  for (const fs::path& piece : path) {
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  if (last.empty() || last == "/" || last == "..") return std::nullopt;
  return last.native();
}

struct PendingFolder {
  fs::path path;       // for the entries' paths and the messages
  std::string below;   // below the held root folder; empty for the root itself
  std::string prefix;  // the folder's upload name
};

std::string joined_below(const std::string& below, std::string_view name) {
  return below.empty() ? std::string(name) : below + "/" + std::string(name);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The selected folders held open during one scan, one descriptor per distinct folder
// however often it was selected (many files chosen in one folder share it).
class HeldFolders {
 public:
  Result<std::shared_ptr<const PinnedDir>> hold(const fs::path& path, bool follow_last) {
    Result<PinnedDir> opened = PinnedDir::open(path, follow_last);
    if (!opened) return CoreError::io(utf8_lossy(path.native()) + ": " + opened.error().text());
    struct stat st {};
    if (::fstat(opened->fd(), &st) != 0) return io_at(path, errno);
    auto folder = std::make_shared<const PinnedDir>(std::move(opened).value());
    return held_.try_emplace({st.st_dev, st.st_ino}, std::move(folder)).first->second;
  }

 private:
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<const PinnedDir>> held_;
};

// Lists one folder completely, reached from the held root without following a link:
// files go into `list`, subfolders onto `stack`.
Status list_folder(const std::shared_ptr<const PinnedDir>& root, const PendingFolder& folder,
                   std::vector<PendingFolder>& stack, UploadEntryList& list) {
  // A descriptor of its own even for the root, so reading it moves no offset of the
  // held one.
  UniqueFd fd = folder.below.empty()
                    ? UniqueFd{::openat(root->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}
                    : root->open_below(folder.below, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) return io_at(folder.path, errno);
  std::unique_ptr<DIR, DirCloser> dir{::fdopendir(fd.get())};
  if (!dir) return io_at(folder.path, errno);
  fd.release();  // owned by `dir` now

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return io_at(folder.path, errno);
      return ok_status();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path entry_path = folder.path / name;
    if (!is_utf8(name)) return not_unicode(entry_path);

    struct stat st {};
    bool have_stat = false;
    unsigned char kind = entry->d_type;
    const auto status_here = [&] {
      return ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    if (kind == DT_UNKNOWN) {
      if (!status_here()) return io_at(entry_path, errno);
      kind = IFTODT(st.st_mode);
      have_stat = true;
    }
    std::string upload_name = folder.prefix + "/" + std::string(name);
    if (kind == DT_DIR) {
      if (!is_os_metadata_name(name)) {
        stack.push_back({entry_path, joined_below(folder.below, name), std::move(upload_name)});
      }
    } else if (kind == DT_REG && !is_os_metadata_name(name)) {
      if (!have_stat && !status_here()) return io_at(entry_path, errno);
      PELMAR_CHECK(list.add_upload_entry({entry_path, std::move(upload_name),
                                          static_cast<std::uint64_t>(st.st_size), root,
                                          joined_below(folder.below, name)}));
    }
    // Symbolic links (never followed) and special files are left out.
  }
}

// Depth first: a folder is listed whole, then its subfolders, the last found first.
Status walk_folder(const std::shared_ptr<const PinnedDir>& root, const fs::path& root_path,
                   std::string name, UploadEntryList& list) {
  std::vector<PendingFolder> stack;
  stack.push_back({root_path, "", std::move(name)});
  while (!stack.empty()) {
    const PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    PELMAR_CHECK(list_folder(root, folder, stack, list));
  }
  return ok_status();
}

Status collect_root(const std::string& root_text, HeldFolders& held, UploadEntryList& list) {
  const fs::path root(root_text);
  // The system call would stop at the NUL and look at another path.
  if (root_text.find('\0') != std::string::npos) {
    return CoreError::io(path_text(root) + ": path contains a NUL byte");
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return io_at(root, errno);
  if (S_ISLNK(st.st_mode)) {
    return CoreError::other("selected upload roots cannot be symlinks: " + path_text(root));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && !S_ISREG(st.st_mode)) {
    return CoreError::other("upload source must be a regular file or directory: " +
                            path_text(root));
  }
  std::string name = last_ordinary_name(root).value_or(is_dir ? "folder" : "file");
  if (!is_utf8(name)) return not_unicode(root);
  if (is_os_metadata_name(name)) return ok_status();
  if (is_dir) {
    // No-follow: a link swapped in since the status read is refused, not walked.
    return walk_folder(PELMAR_TRY(held.hold(root, /*follow_last=*/false)), root, std::move(name),
                       list);
  }
  // A selected file is reached from its folder, by its own name and never through a
  // link; the folders above it are part of how the user named it.
  const fs::path parent = root.has_parent_path() ? root.parent_path() : fs::path(".");
  return list.add_upload_entry({root, std::move(name), static_cast<std::uint64_t>(st.st_size),
                                PELMAR_TRY(held.hold(parent, /*follow_last=*/true)),
                                root.filename().native()});
}

}  // namespace

bool is_os_metadata_name(std::string_view name) {
  if (name.size() < 2) return false;
  if (name.starts_with("._")) return true;
  if (std::find(kExactMetadataNames.begin(), kExactMetadataNames.end(), name) !=
      kExactMetadataNames.end()) {
    return true;
  }
  return std::any_of(kCaselessMetadataNames.begin(), kCaselessMetadataNames.end(),
                     [name](std::string_view skipped) { return ascii_iequals(name, skipped); });
}

Status UploadEntryList::add_upload_entry(UploadEntry entry) {
  const std::unique_ptr<char, decltype(&std::free)> canonical{
      ::realpath(entry.path.c_str(), nullptr), &std::free};
  if (!canonical) return io_at(entry.path, errno);
  if (!canonical_paths_.insert(canonical.get()).second) return ok_status();
  if (entry.name.size() > kMaxUploadNameBytes) {
    return CoreError::other("upload path is longer than the server's 32768-byte limit: " +
                            entry.name);
  }
  entries_.push_back(std::move(entry));
  return ok_status();
}

std::vector<UploadEntry> UploadEntryList::take_sorted() && {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const UploadEntry& a, const UploadEntry& b) { return a.name < b.name; });
  return std::move(entries_);
}

Result<std::vector<UploadEntry>> collect_upload_roots(const std::vector<std::string>& paths) {
  HeldFolders held;
  UploadEntryList list;
  for (const std::string& root : paths) PELMAR_CHECK(collect_root(root, held, list));
  std::vector<UploadEntry> entries = std::move(list).take_sorted();
  if (entries.empty()) return CoreError::other("no files selected");
  return entries;
}

}  // namespace pelmar::core
