#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "glib_ptr.h"

namespace pelmar::app {

// The session bus's address, found as GIO finds it but never by starting a bus: the
// entries of DBUS_SESSION_BUS_ADDRESS, or, when that is unset, the "bus" socket in
// $XDG_RUNTIME_DIR if it is this user's. GIO's last resort, and an entry of the
// "autolaunch:" transport, would start a bus of the program's own (dbus-launch), which
// outlives the need and whose start the caller would wait on: they are left out.
// nullopt when no bus is left to reach.
std::optional<std::string> session_bus_address();

// A connection of its own to the session bus at session_bus_address(), ready for calls;
// nullptr when there is no bus to reach or it cannot be reached.
GObjectPtr<GDBusConnection> connect_session_bus();

}  // namespace pelmar::app
