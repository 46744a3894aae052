#include "update/update_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace pelmar::update {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

core::CoreError archive_error(std::string_view text) {
  return core::CoreError::other("update archive " + std::string(text));
}

bool has_parent_step(std::string_view name) {
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

core::Result<std::string> read_entry_data(archive* a, std::uint64_t cap) {
  std::string data;
  char buffer[64 * 1024];
  while (true) {
    const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
    if (got < 0) return archive_error(std::string("is unreadable: ") + archive_error_string(a));
    if (got == 0) return data;
    if (data.size() + static_cast<std::uint64_t>(got) > cap) {
      return archive_error("holds a file larger than " + std::to_string(cap) + " bytes");
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

bool is_gzip(std::string_view bytes) { return bytes.starts_with("\x1f\x8b"); }

core::Result<std::string> extract_single_file(std::string_view bytes, std::uint64_t cap) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return archive_error("reader could not be created");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return archive_error(std::string("is unreadable: ") + archive_error_string(a.get()));
  }
  std::optional<std::string> found;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      return archive_error(std::string("is unreadable: ") + archive_error_string(a.get()));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string_view name = raw_name != nullptr ? raw_name : "";
    if (name.starts_with('/') || has_parent_step(name)) {
      return archive_error("holds an unsafe name: " + std::string(name));
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return archive_error("holds an entry that is not a regular file: " + std::string(name));
    }
    if (found) return archive_error("holds more than one file");
    found = PELMAR_TRY(read_entry_data(a.get(), cap));
  }
  if (!found) {
    return core::CoreError::other("binary for the current target not found in the archive");
  }
  return std::move(*found);
}

}  // namespace pelmar::update
