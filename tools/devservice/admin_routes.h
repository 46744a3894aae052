#pragma once

#include <httplib.h>

#include "service_state.h"

namespace pelmar::devservice {

// The admin routes under /__dev/ that act on the service's state: accounts, device
// links, tokens, upload links, handoff tokens, downloads, watch sessions, presigned
// URLs, settings and a listing of every transfer. fault_knobs.h documents them with
// the fault routes.
void register_admin_routes(httplib::Server& server, ServiceState& state);

}  // namespace pelmar::devservice
