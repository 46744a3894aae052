#include "shell/desktop_openers.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "shell/child_process.h"
#include "shell/command_args.h"
#include "shell/transfer_commands.h"

namespace pelmar::app {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The answer of both openers: null once a launcher started, else the system's text of
// the chain's last failure, without the "io error: " of the core's display text.
CommandAnswer open_answer(std::string_view target) {
  const core::Status opened = open_with_default_application(target);
  if (!opened) return CommandAnswer::error(opened.error().text());
  return CommandAnswer::null();
}

// What show_in_folder hands to the launcher: the absolute path itself when it is a
// folder (or a link to one), otherwise the folder holding it. A launcher opens a file in
// the program associated with it, and for a desktop entry starts what that entry names:
// a file, or a link to one, must never be handed over. Absolute, so that a relative
// path such as "https://host/x" (folders "https:" and "host") is never read as an
// address.
std::string folder_to_show(const std::filesystem::path& path) {
  struct stat own {};
  struct stat target {};
  const bool folder =
      lstat(path.c_str(), &own) == 0 &&
      (S_ISDIR(own.st_mode) ||
       (S_ISLNK(own.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)));
  return folder ? path.string() : path.parent_path().string();
}

}  // namespace

core::Status open_with_default_application(std::string_view target) {
  // An argument list cannot carry a NUL: the launcher would open a shorter target.
  if (target.find('\0') != std::string_view::npos) {
    return core::error_from_io(std::string("the target to open contains NUL"));
  }
  const std::string argument =
      starts_with(target, "-") ? "./" + std::string(target) : std::string(target);
  const std::vector<std::vector<std::string>> launchers = {
      {"xdg-open", argument},
      {"gio", "open", argument},
      {"gnome-open", argument},
      {"kde-open", argument},
  };
  core::Status last = core::ok_status();
  for (const std::vector<std::string>& launcher : launchers) {
    last = start_detached_program(launcher);
    if (last) return last;
  }
  return last;
}

CommandAnswer show_in_folder(AppState&, std::string_view args_json) {
  CommandArgs args("show_in_folder", args_json);
  const std::string path = args.string("path");
  if (auto failed = args.failure()) return *failed;
  struct stat info {};
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &info) != 0) {
    return CommandAnswer::error("path does not exist");
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return CommandAnswer::error(core::error_from_io(error.value()).text());
  return open_answer(folder_to_show(absolute));
}

CommandAnswer open_url(AppState&, std::string_view args_json) {
  CommandArgs args("open_url", args_json);
  const std::string url = args.string("url");
  if (auto failed = args.failure()) return *failed;
  if (!starts_with(url, "https://") && !starts_with(url, "http://")) {
    return CommandAnswer::error("only http(s) URLs can be opened");
  }
  return open_answer(url);
}

}  // namespace pelmar::app
