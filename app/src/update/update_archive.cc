/*
 * Recognises gzip data and streams the single regular file of a gzip-compressed tar archive from
 * one open descriptor to another. Each entry's header is checked before its content is copied, and
 * no path from the archive is ever created on disk. The walk goes on to the end of the archive
 * after the copy, so a bad later entry still fails the whole extraction.
 */
#include "update/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/fs.h"

namespace pelmar::update {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

constexpr std::size_t kBlockBytes = 64 * 1024;

core::CoreError archive_error(std::string_view text) {
  return core::CoreError::other("update archive " + std::string(text));
}

// The reader's reason for its last failure; it does not always give one.
core::CoreError unreadable(archive* a) {
  // libarchive may return null here, which must not reach the std::string concatenation.
  const char* reason = archive_error_string(a);
  return archive_error(std::string("is unreadable: ") +
                       (reason != nullptr ? reason : "no reason given"));
}

// Compares whole path components: "a/../b" is caught, while "..a/b" passes.
bool has_parent_step(std::string_view name) {
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

core::Status copy_entry_data(archive* a, int out_fd, std::uint64_t cap) {
  std::string buffer(kBlockBytes, '\0');
  for (std::uint64_t written = 0;;) {
    const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
    if (got < 0) return unreadable(a);
    if (got == 0) return core::ok_status();
    // The limit counts unpacked bytes and is tested before the write, so `out_fd` never receives
    // more than `cap`. With a cap of 100000, a first piece of 65536 is written and a second of the
    // same size fails; content of exactly `cap` bytes passes.
    if (written + static_cast<std::uint64_t>(got) > cap) {
      return archive_error("holds a file larger than " + std::to_string(cap) + " bytes");
    }
    written += static_cast<std::uint64_t>(got);
    PELMAR_CHECK(core::write_all(out_fd, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
}

}  // namespace

core::Result<bool> is_gzip(int fd) {
  unsigned char magic[2] = {};
  ssize_t got = 0;
  do {
    // pread leaves the descriptor's offset alone. A file shorter than two bytes gives a short
    // count and so answers false, not an error.
    got = ::pread(fd, magic, sizeof magic, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return core::error_from_io("failed to read the update: " + core::os_error_text(errno));
  return got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

core::Status extract_single_file(int archive_fd, int out_fd, std::uint64_t cap) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return archive_error("reader could not be created");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads from the current offset, which stands at the end if the caller has just
  // written the file.
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) {
    return core::error_from_io("failed to read the update: " + core::os_error_text(errno));
  }
  if (archive_read_open_fd(a.get(), archive_fd, kBlockBytes) != ARCHIVE_OK) return unreadable(a.get());
  bool found = false;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings count as failures too, since anything but ARCHIVE_OK stops the extraction.
    if (status != ARCHIVE_OK) return unreadable(a.get());
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    if (name.starts_with('/') || has_parent_step(name)) {
      return archive_error("holds an unsafe name: " + std::string(name));
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    // A hard link can carry the regular file type, so the link target has to be tested separately.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return archive_error("holds an entry that is not a regular file: " + std::string(name));
    }
    if (found) return archive_error("holds more than one file");
    found = true;
    PELMAR_CHECK(copy_entry_data(a.get(), out_fd, cap));
  }
  if (!found) {
    return core::CoreError::other("binary for the current target not found in the archive");
  }
  return core::ok_status();
}

}  // namespace pelmar::update
