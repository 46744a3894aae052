#pragma once

#include <httplib.h>

#include "service_state.h"

namespace pelmar::devservice {

// Every endpoint the program's service client calls (sign-in, account, transfers,
// uploads, watch sessions, upload links, incoming packages, downloads and manifests),
// the browser page that approves device links, and the admin routes under /__dev/
// that act on the state (see fault_knobs.h for the whole admin API).
void register_service_routes(httplib::Server& server, ServiceState& state);

}  // namespace pelmar::devservice
