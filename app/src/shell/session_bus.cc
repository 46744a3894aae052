/*
 * Works out which session bus address may be used and opens a private connection to it. A set
 * DBUS_SESSION_BUS_ADDRESS is filtered; otherwise the runtime folder's socket is tried.
 */
#include "session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace pelmar::app {
namespace {

constexpr std::string_view kAutolaunch = "autolaunch:";

// The runtime folder's bus socket, under the conditions GIO puts on it.
std::optional<std::string> runtime_dir_bus() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || runtime_dir[0] != '/') return std::nullopt;
  const std::string socket = std::string(runtime_dir) + "/bus";
  struct stat status {};
  // A missing path, another user's file or a non-socket all count as no bus.
  if (stat(socket.c_str(), &status) != 0 || status.st_uid != geteuid() ||
      !S_ISSOCK(status.st_mode)) {
    return std::nullopt;
  }
  // Escaping keeps special characters in the path, such as a comma, from being read as address
  // syntax.
  const GText escaped(g_dbus_address_escape_value(socket.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

}  // namespace

std::optional<std::string> session_bus_address() {
  const char* listed = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Only an unset variable leads to the runtime folder; an empty one ends in nullopt.
  if (listed == nullptr) return runtime_dir_bus();
  std::string kept;
  std::string_view rest = listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    // For example, "autolaunch:;;unix:path=/a;unix:path=/b" becomes "unix:path=/a;unix:path=/b".
    if (!entry.empty() && !entry.starts_with(kAutolaunch)) {
      if (!kept.empty()) kept += ';';
      kept += entry;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

GObjectPtr<GDBusConnection> connect_session_bus() {
  const std::optional<std::string> address = session_bus_address();
  if (!address) return nullptr;
  // A message bus needs both flags: one authenticates as the client, the other sends the Hello
  // call that must precede other calls.
  return GObjectPtr<GDBusConnection>(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
}

}  // namespace pelmar::app
