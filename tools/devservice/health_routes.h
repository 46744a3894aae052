#pragma once

#include <httplib.h>

namespace pelmar::devservice {

// GET /api/desktop/v1/health: 200 {"ok":true}.
void register_health_routes(httplib::Server& server);

}  // namespace pelmar::devservice
