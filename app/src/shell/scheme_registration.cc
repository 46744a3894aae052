#include "scheme_registration.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "app_identity.h"
#include "base/fs.h"
#include "child_process.h"
#include "glib_ptr.h"
#include "user_dirs.h"

namespace pelmar::app {
namespace {

constexpr const char* kEntryGroup = "Desktop Entry";

std::string mime_type() { return "x-scheme-handler/" + std::string(kUrlScheme); }

std::optional<std::string> key_value(GKeyFile* file, const char* key) {
  GText value(g_key_file_get_string(file, kEntryGroup, key, nullptr));
  if (!value) return std::nullopt;
  return std::string(value.get());
}

bool lists_item(std::string_view list, std::string_view item) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    if (list.substr(start, end - start) == item) return true;
    start = end + 1;
  }
  return false;
}

GKeyFilePtr fresh_entry(const std::string& exec) {
  GKeyFilePtr file(g_key_file_new());
  g_key_file_set_string(file.get(), kEntryGroup, "Type", "Application");
  g_key_file_set_string(file.get(), kEntryGroup, "Name", std::string(kProductName).c_str());
  g_key_file_set_string(file.get(), kEntryGroup, "Exec", exec.c_str());
  g_key_file_set_string(file.get(), kEntryGroup, "Terminal", "false");
  g_key_file_set_string(file.get(), kEntryGroup, "MimeType", mime_type().c_str());
  g_key_file_set_string(file.get(), kEntryGroup, "NoDisplay", "true");
  return file;
}

// Brings an existing entry up to date; answers whether anything changed.
bool update_entry(GKeyFile* file, const std::string& exec) {
  bool changed = false;
  const std::string old_types = key_value(file, "MimeType").value_or("");
  if (!lists_item(old_types, mime_type())) {
    g_key_file_set_string(file, kEntryGroup, "MimeType", (mime_type() + ";" + old_types).c_str());
    changed = true;
  }
  if (key_value(file, "Exec") != exec) {
    g_key_file_set_string(file, kEntryGroup, "Exec", exec.c_str());
    changed = true;
  }
  return changed;
}

// Whole or not at all: the registration runs beside the program's start, and a program
// ended meanwhile must not leave an empty entry, which later starts would leave alone.
core::Status write_entry(const std::filesystem::path& path, GKeyFile* file) {
  gsize length = 0;
  GText data(g_key_file_to_data(file, &length, nullptr));
  return core::write_file_atomically_task(path, std::string_view(data.get(), length));
}

// Writes the entry afresh when it is missing or unreadable, updates it when it needs it,
// and leaves a readable file without the entry group alone.
core::Status ensure_entry(const std::filesystem::path& path, const std::string& exec) {
  GKeyFilePtr existing(g_key_file_new());
  const bool readable =
      g_key_file_load_from_file(existing.get(), path.c_str(),
                                static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS |
                                                           G_KEY_FILE_KEEP_TRANSLATIONS),
                                nullptr);
  if (!readable) return write_entry(path, fresh_entry(exec).get());
  if (!g_key_file_has_group(existing.get(), kEntryGroup)) return core::ok_status();
  if (!update_entry(existing.get(), exec)) return core::ok_status();
  return write_entry(path, existing.get());
}

}  // namespace

core::Result<SchemeTarget> current_scheme_target() {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::error_from_io(ec.value());
  std::optional<std::filesystem::path> appimage;
  if (const char* value = std::getenv("APPIMAGE"); value != nullptr) {
    if (std::filesystem::path path(value); path.is_absolute()) appimage = std::move(path);
  }
  std::filesystem::path data_dir = PELMAR_TRY(user_base_dir("XDG_DATA_HOME", ".local/share"));
  return SchemeTarget{std::move(executable), std::move(appimage), data_dir / "applications"};
}

std::string scheme_exec_line(const std::filesystem::path& launch_target) {
  std::string exec = "\"";
  for (const char c : launch_target.string()) {
    // Inside a quoted argument these four take a backslash; a percent sign would start
    // a field code, so it is doubled.
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  return exec + "\" %u";
}

core::Status register_url_scheme(const SchemeTarget& target, std::chrono::milliseconds tool_bound) {
  const std::string entry_name = target.executable.filename().string() + "-handler.desktop";
  // The name is handed to xdg-mime as an argument, which must never read as an option.
  if (target.executable.filename().empty() || entry_name.starts_with('-')) {
    return core::CoreError::other("the executable's name cannot name a desktop entry");
  }
  if (!target.applications_dir.is_absolute()) {
    return core::CoreError::other("the applications folder is not an absolute path");
  }
  std::error_code ec;
  std::filesystem::create_directories(target.applications_dir, ec);
  if (ec) return core::error_from_io(ec.value());

  const std::string exec = scheme_exec_line(target.appimage.value_or(target.executable));
  PELMAR_CHECK(ensure_entry(target.applications_dir / entry_name, exec));

  PELMAR_TRY(run_program_and_wait({"update-desktop-database", target.applications_dir.string()},
                                  tool_bound));
  PELMAR_TRY(run_program_and_wait({"xdg-mime", "default", entry_name, mime_type()}, tool_bound));
  return core::ok_status();
}

}  // namespace pelmar::app
