#pragma once

#include <nlohmann/json.hpp>

#include "answer.h"
#include "service_state.h"

namespace pelmar::devservice {

// Gives an account many incoming packages at once, for benchmarks of the receiving
// side: POST /__dev/incoming/seed {email, count} makes `count` closed live packages
// without files, sent into the account's upload link and titled "Seed N" (so each gets
// a folder of its own), and answers {"created": count}. At most ten million a request.
Answer admin_seed_incoming(ServiceState& state, const nlohmann::json& body);

}  // namespace pelmar::devservice
