/*
 * Writes both JSON value types through one template, which maps the style to an indent of 2, or -1
 * for one line.
 */
#include "base/json.h"

namespace pelmar::core {
namespace {

template <class J>
std::string dump(const J& value, JsonStyle style) {
  const int indent = style == JsonStyle::Pretty ? 2 : -1;
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string write_json(const Json& value, JsonStyle style) { return dump(value, style); }
std::string write_json(const OrderedJson& value, JsonStyle style) { return dump(value, style); }

}  // namespace pelmar::core
