#pragma once

#include "base/json_source.h"
#include "base/result.h"

namespace pelmar::core {

// Hands an already parsed value to `read` token by token. Such a value holds each key
// once, so only a key together with one of its aliases can still be repeated; messages
// carry no position.
Status read_json_value(const Json& value, const JsonReadFn& read);

}  // namespace pelmar::core
