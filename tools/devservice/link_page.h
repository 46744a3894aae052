#pragma once

#include <httplib.h>

#include "service_state.h"

namespace pelmar::devservice {

// GET /link/{code}: the approval address a device link hands out, a form asking for
// the account's e-mail and password; POST /link/{code} with that form approves the
// link, so a person can sign the program in by hand (`make run`).
void register_link_page(httplib::Server& server, ServiceState& state);

}  // namespace pelmar::devservice
