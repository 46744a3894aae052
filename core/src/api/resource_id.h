#pragma once

#include <string_view>

#include "base/result.h"

namespace pelmar::core {

// Ids that go into a path or query as they are (cursors, package and transfer ids of
// the receiving and session requests): 1 to 128 ASCII letters, digits, "_" or "-", so
// nothing in them can need escaping or change which resource the request names.
// Otherwise Other "Invalid resource id." and nothing is sent.
Status check_resource_id(std::string_view id);

}  // namespace pelmar::core
